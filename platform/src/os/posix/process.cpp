// Child processes on POSIX: posix_spawn with an explicit argument vector and
// environment, never a shell; whole process groups for tree stops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "../common/os_internal.h"
#include "platform/os.h"
#include "proc_tree.h"
#include "supervisor.h"

extern char** environ;

namespace platform::os {

struct Child::Impl {
    pid_t pid = -1;
    bool leads_group = false;  // started with a process group of its own
    std::optional<ExitStatus> status;  // set once the child is known to have ended
    // An ended child stays a zombie until wait(): while it does, its pid and group id
    // cannot be given to another process, so signals to them stay safe.
    bool reaped = false;
    // Started by the process supervisor: its parent is the supervisor, which answers
    // for it (status, kill, the stop of its tree).
    bool supervised = false;
    // A pidfd of the child, opened before it could have been reaped; -1 when none.
    int pidfd = -1;
    // "NAME=value": the environment entry that only the child's tree carries; empty: none.
    std::string marker;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (pidfd >= 0) ::close(pidfd);
    }
};

struct ExitWatch::Impl {
    int pidfd = -1;  // readable once the process has ended
    int supervisor = -1;  // hangs up once the supervisor has ended
    bool ended = false;  // known to have ended when the watch was made
    bool lost = false;  // the supervisor was already gone when the watch was made

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (pidfd >= 0) ::close(pidfd);
        if (supervisor >= 0) ::close(supervisor);
    }
};

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Without blocking: whether the process of `pidfd` has ended.
bool pidfd_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// The marker entry ("NAME=value") of `name` among the child's environment.
std::string marker_entry(const detail::EnvList& env, const std::string& name) {
    if (name.empty()) return {};
    for (const auto& [k, v] : env)
        if (k == name && !v.empty()) return k + "=" + v;
    return {};
}

ExitStatus decode_siginfo(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = static_cast<std::uint32_t>(info.si_status);
    } else {
        s.kind = ExitStatus::Kind::Signal;
        s.signal = info.si_status;
    }
    return s;
}

ExitStatus decode_wait_status(int raw) {
    ExitStatus s;
    if (WIFSIGNALED(raw)) {
        s.kind = ExitStatus::Kind::Signal;
        s.signal = WTERMSIG(raw);
    } else {
        s.code = static_cast<std::uint32_t>(WEXITSTATUS(raw));
    }
    return s;
}

detail::EnvList inherited_environment() {
    detail::EnvList env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::size_t eq = entry.find('=', 1);
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare program name is looked up in the child's PATH; entries that are empty or
// relative (the current folder, in effect) are never searched.
Result<std::string> resolve_program(const std::filesystem::path& program, const detail::EnvList& env) {
    const std::string name = program.string();
    if (name.empty()) return make_error(detail::os_error_text(ENOENT));
    if (name.find('/') != std::string::npos) return name;
    std::string path_list;
    for (const auto& [k, v] : env)
        if (k == "PATH") path_list = v;
    for (const std::string& dir : split_paths(path_list, false)) {
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir;
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (is_executable_file(candidate)) return candidate;
    }
    return make_error(detail::os_error_text(ENOENT));
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

int add_stdio(posix_spawn_file_actions_t& actions, const Stdio& stdio, int target) {
    switch (stdio.kind) {
        case Stdio::Kind::Inherit: return 0;
        case Stdio::Kind::Null:
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                    0);
        case Stdio::Kind::Handle:
            if (!stdio.handle.valid()) return EBADF;
            return posix_spawn_file_actions_adddup2(&actions, static_cast<int>(stdio.handle.native()), target);
    }
    return 0;
}

// The child's descriptor for `target` (0, 1, 2) as the supervisor is to give it;
// -1 when the child is to have it closed. `opened` keeps what had to be opened here.
int supervised_stdio(const Stdio& stdio, int target, FileHandle& opened) {
    switch (stdio.kind) {
        case Stdio::Kind::Inherit: return ::fcntl(target, F_GETFD) >= 0 ? target : -1;
        case Stdio::Kind::Null:
            opened = FileHandle(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            return static_cast<int>(opened.native());
        case Stdio::Kind::Handle: return static_cast<int>(stdio.handle.native());
    }
    return -1;
}

Result<Child> spawn_supervised(const Command& command, const std::string& program, const std::vector<char*>& argv,
                               const std::vector<char*>& envp) {
    detail::SupervisedSpawn spawn;
    spawn.program = program;
    for (char* a : argv)
        if (a != nullptr) spawn.argv.emplace_back(a);
    for (char* e : envp)
        if (e != nullptr) spawn.envp.emplace_back(e);
    if (command.cwd) spawn.cwd = command.cwd->string();
    spawn.new_process_group = command.new_process_group;
    FileHandle opened[3];
    const Stdio* streams[3] = {&command.stdin_, &command.stdout_, &command.stderr_};
    for (int i = 0; i < 3; ++i) {
        if (streams[i]->kind == Stdio::Kind::Handle && !streams[i]->handle.valid())
            return make_error(detail::os_error_text(EBADF));
        spawn.stdio[i] = supervised_stdio(*streams[i], i, opened[i]);
        if (streams[i]->kind == Stdio::Kind::Null && spawn.stdio[i] < 0) return detail::last_os_error();
    }
    auto pid = detail::supervisor_spawn(spawn);
    if (!pid) return std::move(pid).take_error();
    auto impl = std::make_unique<Child::Impl>();
    impl->pid = *pid;
    impl->leads_group = command.new_process_group;
    impl->supervised = true;
    // The supervisor may reap the child at any time, after which its pid may be reused:
    // the pidfd names this child only if the supervisor still has it unreaped after the
    // pidfd was opened.
    impl->pidfd = open_pidfd(*pid);
    if (impl->pidfd >= 0) {
        auto status = detail::supervisor_status(*pid);
        if (!status || *status) {
            ::close(impl->pidfd);
            impl->pidfd = -1;
        }
        if (status && *status) {
            impl->status = decode_wait_status(**status);
            impl->reaped = true;
        }
    }
    return Child(std::move(impl));
}

}  // namespace

ExitWatch::ExitWatch() = default;
ExitWatch::ExitWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

Result<ExitWatch::Event> ExitWatch::wait() {
    if (!impl_) return make_error(detail::os_error_text(EBADF));
    if (impl_->lost) return Event::SupervisorLost;
    if (impl_->ended) return Event::Exited;
    pollfd fds[2] = {{impl_->pidfd, POLLIN, 0}, {impl_->supervisor, 0, 0}};
    const nfds_t count = impl_->supervisor >= 0 ? 2 : 1;
    for (;;) {
        const int r = ::poll(fds, count, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return detail::last_os_error();
        if (count == 2 && fds[1].revents != 0) {
            impl_->lost = true;
            return Event::SupervisorLost;
        }
        if (fds[0].revents != 0) {
            impl_->ended = true;
            return Event::Exited;
        }
    }
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::uint32_t Child::id() const { return impl_ ? static_cast<std::uint32_t>(impl_->pid) : 0; }

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (!impl_) return make_error(detail::os_error_text(ECHILD));
    if (impl_->status) return std::optional<ExitStatus>(impl_->status);
    if (impl_->supervised) {
        auto raw = detail::supervisor_status(impl_->pid);
        if (!raw) return std::move(raw).take_error();
        if (!*raw) return std::optional<ExitStatus>();
        impl_->status = decode_wait_status(**raw);
        impl_->reaped = true;
        return std::optional<ExitStatus>(impl_->status);
    }
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return detail::last_os_error();
    if (info.si_pid != impl_->pid) return std::optional<ExitStatus>();
    impl_->status = decode_siginfo(info);
    return std::optional<ExitStatus>(impl_->status);
}

Result<ExitStatus> Child::wait() {
    if (!impl_) return make_error(detail::os_error_text(ECHILD));
    if (impl_->reaped) return *impl_->status;
    if (impl_->supervised) {
        for (;;) {
            auto status = try_wait();
            if (!status) return std::move(status).take_error();
            if (*status) return **status;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(impl_->pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return detail::last_os_error();
    impl_->reaped = true;
    if (!impl_->status) impl_->status = decode_wait_status(raw);
    return *impl_->status;
}

Result<ExitWatch> Child::exit_watch() const {
    if (!impl_) return make_error(detail::os_error_text(ECHILD));
    auto watch = std::make_unique<ExitWatch::Impl>();
    if (impl_->status) {
        watch->ended = true;
        return ExitWatch(std::move(watch));
    }
    if (impl_->pidfd < 0) return make_error(detail::os_error_text(ENOSYS));
    watch->pidfd = ::fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 0);
    if (watch->pidfd < 0) return detail::last_os_error();
    if (impl_->supervised) {
        watch->supervisor = detail::supervisor_hangup_fd();
        watch->lost = watch->supervisor < 0;
    }
    return ExitWatch(std::move(watch));
}

Status Child::kill() {
    if (!impl_) return make_error(detail::os_error_text(ECHILD));
    // A reaped child's pid may belong to someone else by now.
    if (impl_->reaped) return make_error(detail::os_error_text(ESRCH));
    if (impl_->supervised) return detail::supervisor_kill(impl_->pid);
    if (::kill(impl_->pid, SIGKILL) != 0) return detail::last_os_error();
    return ok_status();
}

Result<Child> spawn_process(Command command) {
    const detail::EnvList env = detail::merge_environment(
        inherited_environment(), command.env, [](std::string_view a, std::string_view b) { return a == b; });
    auto program = resolve_program(command.program, env);
    if (!program) return std::move(program).take_error();

    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string arg0 = command.program.string();
    std::vector<char*> argv{arg0.data()};
    for (auto& a : command.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string marker = marker_entry(env, command.tree_marker_var);
    if (command.supervised && detail::supervisor_running()) {
        auto child = spawn_supervised(command, *program, argv, envp);
        if (child) child->impl()->marker = marker;
        return child;
    }

    SpawnSetup setup;
    int rc = 0;
    rc = rc ? rc : add_stdio(setup.actions, command.stdin_, 0);
    rc = rc ? rc : add_stdio(setup.actions, command.stdout_, 1);
    rc = rc ? rc : add_stdio(setup.actions, command.stderr_, 2);
    if (!rc && command.cwd) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (!rc) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (!rc) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
    if (!rc) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (!rc) rc = posix_spawnattr_setflags(&setup.attr, flags);
    if (rc) return make_error(detail::os_error_text(rc));

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc) return make_error(detail::os_error_text(rc));

    auto impl = std::make_unique<Child::Impl>();
    impl->pid = pid;
    impl->leads_group = command.new_process_group;
    impl->marker = marker;
    // Not reaped before this, so the pid is still this child's.
    impl->pidfd = open_pidfd(pid);
    return Child(std::move(impl));
}

namespace {

// The stop of a tree that no supervisor answers for: an unsupervised child (this
// process is its parent), or a supervised one whose supervisor is gone (its parent is
// now the nearest subreaper or init, and only its pidfd still names it safely).
void stop_tree_directly(Child& child) {
    Child::Impl* impl = child.impl();
    const pid_t pid = impl->pid;
    const bool own = !impl->supervised && !impl->reaped;
    // Whether the child itself may still be signalled and its descendants found by pid:
    // an unreaped own child's pid cannot be reused; otherwise only its pidfd tells.
    const auto child_reachable = [&] {
        if (own) return true;
        return impl->pidfd >= 0 && !impl->reaped && !pidfd_ended(impl->pidfd);
    };
    const auto child_ended = [&] {
        if (!own) return !child_reachable();
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        return r < 0 || info.si_pid == pid;
    };

    // Everything below the child as it stands now (a process that left the group is
    // still found through its parent), then the group, then the child, then whatever
    // carries the tree's marker with what is below it. True when something ran.
    const auto signal_tree = [&](int sig) {
        bool any = false;
        if (child_reachable()) {
            for (const detail::ProcEntry& p : detail::processes_below(pid)) {
                if (p.zombie) continue;
                detail::signal_if_unchanged(p, sig);
                any = true;
            }
            if (own) {
                if (impl->leads_group) ::kill(-pid, sig);
                ::kill(pid, sig);
            } else {
                ::syscall(SYS_pidfd_send_signal, impl->pidfd, sig, nullptr, 0);
            }
            if (!own || !child_ended()) any = true;
        }
        if (!impl->marker.empty()) {
            for (const detail::ProcEntry& m : detail::processes_with_env_entry(impl->marker)) {
                for (const detail::ProcEntry& p : detail::processes_below(m.pid)) {
                    if (p.zombie) continue;
                    detail::signal_if_unchanged(p, sig);
                    any = true;
                }
                if (m.zombie) continue;
                detail::signal_if_marked(m.pid, impl->marker, sig);
                any = true;
            }
        }
        return any;
    };
    if (!impl->status) {
        // Ask politely first and give the child a moment. The child is not reaped while
        // waiting, so its pid and group id stay reserved for the signals that follow.
        signal_tree(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline && !child_ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever is left of the tree (members of the group outlive an ended child), and
    // the child itself, ends now: in rounds, since a process may start another while it
    // is being ended, until nothing is left or a process is stuck in the kernel.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (signal_tree(SIGKILL) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (own) (void)child.wait();
}

}  // namespace

void kill_process_tree(Child& child) {
    Child::Impl* impl = child.impl();
    if (!impl) return;
    if (impl->supervised) {
        // The supervisor stops the whole tree, orphans included, and reaps the child.
        if (auto raw = detail::supervisor_stop_tree(impl->pid, 2000)) {
            impl->status = decode_wait_status(*raw);
            impl->reaped = true;
            return;
        }
        // The supervisor is gone: what is left is ended from here.
        detail::supervisor_forget();
    }
    stop_tree_directly(child);
}

}  // namespace platform::os
