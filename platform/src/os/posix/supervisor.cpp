// The process supervisor on Linux. A small process forked from the shell first thing,
// before the shell starts a thread of its own and before it opens a display connection,
// lock file or socket (so none of them is inherited). The one other thread that may
// exist by then is WebKit's memory scavenger, started by a library constructor before
// main; the copy runs only C and C++ library code (malloc, /proc, posix_spawn), whose
// locks fork leaves usable, and never the allocator that thread serves. It starts the
// children the shell asks it to start, so it is their parent, and it is a child
// subreaper: every process they start, at any depth, stays below it, even one that
// left the process group or the session, because an orphan is reparented to it rather
// than to init. The shell talks to it over a socket pair; when the shell's end closes
// (the shell ended, however: exit, SIGKILL, crash, out of memory), or its parent-death
// signal or a SIGTERM arrives, it ends every process below it (SIGTERM, up to 2 s of
// grace, SIGKILL, all reaped) and exits. Nothing here relies on the children's
// cooperation.
#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../common/os_internal.h"
#include "platform/os.h"
#include "proc_tree.h"

namespace platform::os {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// ---- wire format ------------------------------------------------------------------
// Request: a head, then `payload` bytes; a spawn request carries its stdio descriptors
// (SCM_RIGHTS) with the head. Reply: one fixed record.

enum Op : std::uint32_t { kSpawn = 1, kStatus = 2, kKill = 3, kStop = 4 };

// Spawn flags in RequestHead::arg.
constexpr std::uint32_t kNewGroup = 1;
constexpr std::uint32_t kStdioShift = 1;  // bits 1..3: descriptor i is attached

struct RequestHead {
    std::uint32_t op = 0;
    std::int32_t pid = 0;
    std::uint32_t arg = 0;  // spawn: flags; stop: grace in milliseconds
    std::uint32_t payload = 0;  // bytes that follow
};

struct Reply {
    std::int32_t error = 0;  // an errno value; 0 on success
    std::int32_t pid = 0;
    std::int32_t ended = 0;  // 1: the child has ended and `wait_status` holds its status
    std::int32_t wait_status = 0;
};

constexpr std::uint32_t kMaxPayload = 16u << 20;
constexpr int kKillRoundsMs = 3000;  // after the grace: how long SIGKILL rounds may take

bool write_fully(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_fully(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- the supervisor process ------------------------------------------------------

class Supervisor {
public:
    Supervisor(int sock, int sigfd) : sock_(sock), sigfd_(sigfd), self_(::getpid()) {}

    [[noreturn]] void serve() {
        for (;;) {
            pollfd fds[2] = {{sock_, POLLIN, 0}, {sigfd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) {
                if (take_signals()) break;
                reap();
            }
            if (fds[0].revents != 0 && !handle_request()) break;
        }
        // The shell is gone (or asked to be obeyed by SIGTERM): nothing below may outlive it.
        end_everything(2000);
        ::_exit(0);
    }

private:
    // Reads the pending signals; true when one of them asks the supervisor to end.
    bool take_signals() {
        bool end = false;
        signalfd_siginfo info{};
        while (::read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            if (info.ssi_signo == SIGTERM) end = true;
        return end;
    }

    void reap() {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return;
            const auto it = children_.find(pid);
            if (it != children_.end()) it->second = status;
        }
    }

    // True while some child (running or ended) is not reaped.
    bool has_children() {
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    }

    // SIGTERM to everything below, then, once all of it has ended or the grace is
    // over, SIGKILL in rounds until nothing is left: a process killed in one round
    // hands its children to this one for the next.
    void end_everything(int grace_ms) {
        const auto kill_at = Clock::now() + std::chrono::milliseconds(grace_ms);
        const auto give_up = kill_at + std::chrono::milliseconds(kKillRoundsMs);
        std::unordered_set<pid_t> asked;
        bool stop_request = false;
        for (;;) {
            reap();
            const bool killing = Clock::now() >= kill_at;
            bool any_running = false;
            for (const ProcEntry& p : processes_below(self_)) {
                if (p.zombie) continue;
                any_running = true;
                if (killing)
                    signal_if_unchanged(p, SIGKILL);
                else if (asked.insert(p.pid).second)
                    signal_if_unchanged(p, SIGTERM);
            }
            if (!any_running && !has_children()) break;
            if (Clock::now() >= give_up) break;  // a process stuck in the kernel; nothing more to do
            pollfd fd{sigfd_, POLLIN, 0};
            (void)::poll(&fd, 1, 10);
            stop_request = take_signals() || stop_request;
        }
        reap();
        if (stop_request) ended_by_signal_ = true;
    }

    bool reply(const Reply& r) { return write_fully(sock_, &r, sizeof r); }

    // False when the shell's end is closed or the stream cannot be read any more.
    bool handle_request() {
        RequestHead head;
        int fds[3] = {-1, -1, -1};
        int nfds = 0;
        {
            iovec iov{&head, sizeof head};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n;
            do {
                n = ::recvmsg(sock_, &msg, MSG_CMSG_CLOEXEC);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                nfds = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                if (nfds > 3) nfds = 3;
                std::memcpy(fds, CMSG_DATA(c), static_cast<std::size_t>(nfds) * sizeof(int));
            }
            if (static_cast<std::size_t>(n) < sizeof head &&
                !read_fully(sock_, reinterpret_cast<char*>(&head) + n, sizeof head - static_cast<std::size_t>(n)))
                return false;
        }
        if (head.payload > kMaxPayload) return false;
        std::string payload(head.payload, '\0');
        if (!read_fully(sock_, payload.data(), payload.size())) return false;

        bool ok = true;
        switch (head.op) {
            case kSpawn: ok = reply(spawn(head.arg, payload, fds, nfds)); break;
            case kStatus:
                reap();
                ok = reply(status_of(head.pid));
                break;
            case kKill: ok = reply(kill_child(head.pid)); break;
            case kStop:
                end_everything(static_cast<int>(head.arg));
                ok = reply(status_of(head.pid));
                break;
            default: ok = false;
        }
        for (int i = 0; i < nfds; ++i) ::close(fds[i]);
        return ok && !ended_by_signal_;
    }

    Reply status_of(pid_t pid) {
        Reply r;
        r.pid = pid;
        const auto it = children_.find(pid);
        if (it == children_.end()) {
            r.error = ECHILD;
        } else if (it->second) {
            r.ended = 1;
            r.wait_status = *it->second;
        }
        return r;
    }

    Reply kill_child(pid_t pid) {
        Reply r = status_of(pid);
        // A reaped child's pid may belong to someone else by now.
        if (r.error == 0 && !r.ended && ::kill(pid, SIGKILL) != 0) r.error = errno;
        if (r.error == 0 && r.ended) r.error = ESRCH;
        return r;
    }

    Reply spawn(std::uint32_t flags, const std::string& payload, const int* fds, int nfds) {
        Reply r;
        // Payload: argc and envc (two 32-bit counts), then NUL-ended texts: program,
        // cwd, the arguments, the environment.
        std::uint32_t counts[2] = {0, 0};
        if (payload.size() < sizeof counts) return r.error = EINVAL, r;
        std::memcpy(counts, payload.data(), sizeof counts);
        std::vector<const char*> texts;
        for (std::size_t at = sizeof counts; at < payload.size();) {
            const std::size_t end = payload.find('\0', at);
            if (end == std::string::npos) return r.error = EINVAL, r;
            texts.push_back(payload.c_str() + at);
            at = end + 1;
        }
        if (texts.size() != 2 + static_cast<std::size_t>(counts[0]) + counts[1] || counts[0] == 0)
            return r.error = EINVAL, r;
        std::vector<char*> argv, envp;
        for (std::uint32_t i = 0; i < counts[0]; ++i) argv.push_back(const_cast<char*>(texts[2 + i]));
        argv.push_back(nullptr);
        for (std::uint32_t i = 0; i < counts[1]; ++i) envp.push_back(const_cast<char*>(texts[2 + counts[0] + i]));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        int rc = 0;
        int next = 0;
        for (int target = 0; target < 3 && rc == 0; ++target) {
            if (flags & (1u << (kStdioShift + target))) {
                rc = next < nfds ? posix_spawn_file_actions_adddup2(&actions, fds[next++], target) : EBADF;
            } else {
                rc = posix_spawn_file_actions_addclose(&actions, target);
            }
        }
        if (rc == 0 && texts[1][0] != '\0') rc = posix_spawn_file_actions_addchdir_np(&actions, texts[1]);
        short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (flags & kNewGroup) {
            spawn_flags |= POSIX_SPAWN_SETPGROUP;
            if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
        }
        // The child starts with no signal blocked and the defaults of what is ignored here.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGCHLD})
            sigaddset(&defaults, sig);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
        if (rc == 0) rc = posix_spawnattr_setflags(&attr, spawn_flags);
        pid_t pid = -1;
        if (rc == 0) rc = ::posix_spawn(&pid, texts[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        r.error = rc;
        if (rc == 0) {
            r.pid = pid;
            children_[pid] = std::nullopt;
        }
        return r;
    }

    int sock_;
    int sigfd_;
    pid_t self_;
    bool ended_by_signal_ = false;
    // The children started here; a wait status once reaped.
    std::unordered_map<pid_t, std::optional<int>> children_;
};

// The body of the forked supervisor; never returns.
[[noreturn]] void run_supervisor(int sock, pid_t shell) {
    // Terminal signals are the shell's to act on; SIGTERM (also the parent-death
    // signal) and SIGCHLD are read from a signalfd.
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGALRM}) ::signal(sig, SIG_DFL);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &watched, nullptr);
    const int sigfd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

    ::prctl(PR_SET_NAME, "ovelo-reaper", 0, 0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);

    // No terminal, pipe or other descriptor of the shell's launcher is held here.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
    int keep[3] = {sock, sigfd, null};
    std::sort(std::begin(keep), std::end(keep));
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 3) continue;
        if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0u, 0);
    if (null >= 3) ::close(null);

    // The shell may have ended before the parent-death signal was asked for.
    if (sigfd < 0 || ::getppid() != shell) ::_exit(0);
    Supervisor(sock, sigfd).serve();
}

// ---- the shell's side ------------------------------------------------------------

std::mutex g_lock;
int g_sock = -1;
bool g_gone = false;
pid_t g_pid = -1;

Error gone_error() { return make_error("the process supervisor has ended"); }

// One request and its reply, under the lock: the supervisor serves one at a time.
Result<Reply> exchange(const RequestHead& head, const std::string& payload, const int* fds, int nfds) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_sock < 0 || g_gone) return gone_error();
    iovec iov[2] = {{const_cast<RequestHead*>(&head), sizeof head},
                    {const_cast<char*>(payload.data()), payload.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    if (nfds > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(nfds) * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(nfds) * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(nfds) * sizeof(int));
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(g_sock, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    bool ok = sent > 0;
    // A long request may go out in pieces; the descriptors went with the first.
    if (ok) {
        std::size_t done = static_cast<std::size_t>(sent);
        if (done < sizeof head) {
            ok = write_fully(g_sock, reinterpret_cast<const char*>(&head) + done, sizeof head - done);
            done = sizeof head;
        }
        const std::size_t payload_done = done - sizeof head;
        if (ok && payload_done < payload.size())
            ok = write_fully(g_sock, payload.data() + payload_done, payload.size() - payload_done);
    }
    Reply reply;
    if (ok) ok = read_fully(g_sock, &reply, sizeof reply);
    if (!ok) {
        g_gone = true;
        return gone_error();
    }
    return reply;
}

}  // namespace

bool supervisor_running() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_sock >= 0 && !g_gone;
}

int supervisor_hangup_fd() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_sock < 0 || g_gone) return -1;
    return ::fcntl(g_sock, F_DUPFD_CLOEXEC, 0);
}

void supervisor_forget() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_gone = true;
    // Its socket closes as it exits, a moment before it can be reaped.
    for (int round = 0; g_pid > 0 && round < 40; ++round) {
        const pid_t r = ::waitpid(g_pid, nullptr, WNOHANG);
        if (r == g_pid || (r < 0 && errno != EINTR))
            g_pid = -1;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Result<pid_t> supervisor_spawn(const SupervisedSpawn& spawn) {
    RequestHead head;
    head.op = kSpawn;
    if (spawn.new_process_group) head.arg |= kNewGroup;
    int fds[3];
    int nfds = 0;
    for (int i = 0; i < 3; ++i) {
        if (spawn.stdio[i] < 0) continue;
        head.arg |= 1u << (kStdioShift + i);
        fds[nfds++] = spawn.stdio[i];
    }
    std::string payload(2 * sizeof(std::uint32_t), '\0');
    const std::uint32_t counts[2] = {static_cast<std::uint32_t>(spawn.argv.size()),
                                     static_cast<std::uint32_t>(spawn.envp.size())};
    std::memcpy(payload.data(), counts, sizeof counts);
    auto add = [&payload](const std::string& text) {
        payload += text;
        payload += '\0';
    };
    add(spawn.program);
    add(spawn.cwd);
    for (const auto& a : spawn.argv) add(a);
    for (const auto& e : spawn.envp) add(e);
    if (payload.size() > kMaxPayload) return make_error(os_error_text(E2BIG));
    head.payload = static_cast<std::uint32_t>(payload.size());

    auto reply = exchange(head, payload, fds, nfds);
    if (!reply) return std::move(reply).take_error();
    if (reply->error != 0) return make_error(os_error_text(reply->error));
    return static_cast<pid_t>(reply->pid);
}

Result<std::optional<int>> supervisor_status(pid_t pid) {
    RequestHead head;
    head.op = kStatus;
    head.pid = pid;
    auto reply = exchange(head, {}, nullptr, 0);
    if (!reply) return std::move(reply).take_error();
    if (reply->error != 0) return make_error(os_error_text(reply->error));
    if (!reply->ended) return std::optional<int>();
    return std::optional<int>(reply->wait_status);
}

Status supervisor_kill(pid_t pid) {
    RequestHead head;
    head.op = kKill;
    head.pid = pid;
    auto reply = exchange(head, {}, nullptr, 0);
    if (!reply) return std::move(reply).take_error();
    if (reply->error != 0) return make_error(os_error_text(reply->error));
    return ok_status();
}

Result<int> supervisor_stop_tree(pid_t pid, int grace_ms) {
    RequestHead head;
    head.op = kStop;
    head.pid = pid;
    head.arg = static_cast<std::uint32_t>(grace_ms);
    auto reply = exchange(head, {}, nullptr, 0);
    if (!reply) return std::move(reply).take_error();
    if (reply->error != 0) return make_error(os_error_text(reply->error));
    if (!reply->ended) return make_error(os_error_text(EBUSY));
    return static_cast<int>(reply->wait_status);
}

}  // namespace detail

bool start_process_supervisor() {
    {
        std::lock_guard<std::mutex> hold(detail::g_lock);
        if (detail::g_sock >= 0) return true;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t shell = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (pid == 0) {
        ::close(pair[0]);
        detail::run_supervisor(pair[1], shell);
    }
    ::close(pair[1]);
    std::lock_guard<std::mutex> hold(detail::g_lock);
    detail::g_sock = pair[0];
    detail::g_gone = false;
    detail::g_pid = pid;
    return true;
}

}  // namespace platform::os
