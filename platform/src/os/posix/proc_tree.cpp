// Process trees from /proc.
#include "proc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace platform::os::detail {
namespace {

// Parent and state from /proc/<pid>/stat ("pid (comm) S ppid ..."; comm may hold
// blanks and parentheses, so the fields are read after the last ')').
bool read_stat(pid_t pid, pid_t& ppid, bool& zombie) {
    // The path is built without allocation. "/proc/" (6 bytes), at most 10 digits and "/stat" with
    // its NUL (6 bytes) fit in 32.
    char path[32];
    std::memcpy(path, "/proc/", 6);
    char* end = path + 6;
    char digits[16];
    int n = 0;
    // The digits come out lowest first, and the n == 0 test still writes one digit for pid 0. For
    // pid 427 the buffer holds '7','2','4', and the next loop copies them back as "427".
    for (unsigned v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) *end++ = digits[--n];
    // Copies six bytes, so the terminating NUL comes along with "/stat".
    std::memcpy(end, "/stat", 6);

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t got;
    do {
        // One read of at most 1023 bytes leaves room for the NUL written below.
        got = ::read(fd, buf, sizeof buf - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return false;
    buf[got] = '\0';
    // The last ')' is taken because comm itself may contain ')'.
    const char* close = std::strrchr(buf, ')');
    // Requires the layout ") S " after comm: a blank, one state letter, then a blank before ppid.
    if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return false;
    // Both Z and X count as ended but not reaped.
    zombie = close[2] == 'Z' || close[2] == 'X';
    ppid = static_cast<pid_t>(std::strtol(close + 4, nullptr, 10));
    return true;
}

// Whether /proc/<pid>/environ holds `entry` as one whole entry (NUL-separated).
bool environ_holds(pid_t pid, std::string_view entry) {
    // An empty entry never matches.
    if (entry.empty()) return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        // Stops collecting past 8 MiB (8 << 20 bytes).
        if (text.size() > (8u << 20)) break;  // larger than any environment execve accepts
    }
    ::close(fd);
    // Entries are split on NUL, and the last one may lack a trailing NUL. "A=1\0B=2" yields "A=1"
    // and "B=2".
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        if (std::string_view(text).substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::vector<ProcEntry> processes_with_env_entry(std::string_view entry) {
    std::vector<ProcEntry> found;
    // Only processes whose /proc directory is owned by this effective uid are examined.
    const uid_t me = ::geteuid();
    const pid_t self = ::getpid();
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips non-numeric names such as "self", and skips this process.
        if (pid <= 0 || end == e->d_name || *end != '\0' || pid == self) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
        ProcEntry p;
        p.pid = static_cast<pid_t>(pid);
        // A process whose stat can no longer be read has ended and is left out.
        if (!read_stat(p.pid, p.ppid, p.zombie)) continue;
        if (environ_holds(p.pid, entry)) found.push_back(p);
    }
    ::closedir(dir);
    return found;
}

void signal_if_marked(pid_t pid, std::string_view entry, int sig) {
    // The pidfd is opened before the environment check, so the check and the signal concern the
    // same process.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // ESRCH means the process is gone. On other failures, such as a kernel without pidfds, the
        // entry is checked and the signal is sent by pid.
        if (errno != ESRCH && environ_holds(pid, entry)) ::kill(pid, sig);
        return;
    }
    if (environ_holds(pid, entry)) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    ::close(pidfd);
}

std::vector<ProcEntry> processes_below(pid_t root) {
    // One pass over /proc groups every readable process under its parent. The walk below then
    // needs no further reads.
    std::unordered_map<pid_t, std::vector<ProcEntry>> by_parent;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || end == e->d_name || *end != '\0') continue;
            ProcEntry entry;
            entry.pid = static_cast<pid_t>(pid);
            if (read_stat(entry.pid, entry.ppid, entry.zombie)) by_parent[entry.ppid].push_back(entry);
        }
        ::closedir(dir);
    }
    std::vector<ProcEntry> found;
    // A stack-based walk: each child is recorded when its parent is popped, so parents precede
    // children, and root itself is never included.
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        const auto it = by_parent.find(parent);
        // The process has no recorded children, or it ended before the scan.
        if (it == by_parent.end()) continue;
        for (const ProcEntry& child : it->second) {
            found.push_back(child);
            todo.push_back(child.pid);
        }
    }
    return found;
}

pid_t parent_of(pid_t pid) {
    pid_t ppid = 0;
    bool zombie = false;
    // Returns 0 when stat cannot be read, which the header documents as "gone".
    return read_stat(pid, ppid, zombie) ? ppid : 0;
}

void signal_if_unchanged(const ProcEntry& entry, int sig) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
    if (pidfd < 0) {
        // No pidfd: a direct child's pid cannot be reused before it is reaped; for
        // deeper processes the check narrows the window to the moment of the kill.
        if (errno != ESRCH && (entry.ppid == ::getpid() || parent_of(entry.pid) == entry.ppid)) ::kill(entry.pid, sig);
        return;
    }
    // The parent is compared only after the pidfd is held, so a reused pid cannot receive the
    // signal.
    if (parent_of(entry.pid) == entry.ppid) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    ::close(pidfd);
}

}  // namespace platform::os::detail
