// Environment, arguments, randomness, error texts and files on POSIX.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "../common/os_internal.h"
#include "platform/os.h"

namespace platform::os {

namespace detail {

// Builds the text as the library's message followed by the number, so a code without a known
// message still shows its value, for example "... (os error 2)".
std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r returns the text, the XSI one fills the buffer.
    const auto text = [&](auto r) -> const char* {
        // The branch is chosen at compile time by the return type of strerror_r, so only the form
        // that matches the library's declaration is compiled; a nonzero XSI result falls back to a
        // fixed text.
        if constexpr (std::is_same_v<decltype(r), char*>)
            return r;
        else
            return r == 0 ? buf : "Unknown error";
    }(strerror_r(code, buf, sizeof buf));
    return fmt::format("{} (os error {})", text, code);
}

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
Error last_os_error() { return make_error(os_error_text(errno)); }

// Maps the usual signal numbers to their names; any other number, realtime signals included, gives
// nullptr, which callers must handle.
const char* signal_abbrev(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGSYS: return "SIGSYS";
        default: return nullptr;
    }
}

}  // namespace detail

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and a value that is not valid UTF-8 both give nullopt, so callers cannot
    // tell the two apart.
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> process_args() {
    // Each argument is ended by a NUL; if the file cannot be read the result is empty.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    // Empty arguments are kept: "a\0\0b\0" gives "a", "", "b"; a last argument without a NUL still
    // ends at the end of the text.
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(utf8_lossy(std::string_view(raw).substr(start, end - start)));
        start = end + 1;
    }
    return args;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Status os_random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues from `done` until the
        // span is full; an empty span returns at once.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return detail::last_os_error();
        }
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

std::string path_to_arg(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path current_exe() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Any failure to read the link gives an empty path.
    if (ec) return {};
    // A running file that was unlinked (replaced by a rename) reads "{path} (deleted)". The
    // mark goes unless the file of that whole name is the running one.
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string& text = exe.native();
    if (!text.ends_with(kDeleted)) return exe;
    struct stat running {
    }, named{};
    // stat on /proc/self/exe follows the link to the running file itself, so equal device and
    // inode mean the name with the suffix really names the running file.
    if (::stat("/proc/self/exe", &running) == 0 && ::stat(text.c_str(), &named) == 0 &&
        running.st_dev == named.st_dev && running.st_ino == named.st_ino)
        return exe;
    // For example "/opt/app/bin (deleted)" becomes "/opt/app/bin".
    return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
}

// A path stat cannot reach gives stat's errno, a folder EISDIR, any other non-regular file EACCES,
// and a regular file without execute permission gives access's errno; the message starts with the
// path.
Status check_program_file(const std::filesystem::path& program) {
    struct stat st {};
    int err = 0;
    if (::stat(program.c_str(), &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    else if (::access(program.c_str(), X_OK) != 0)
        err = errno;
    if (err == 0) return ok_status();
    return make_error(fmt::format("{}: {}", program.string(), detail::os_error_text(err)));
}

// ---- Files -------------------------------------------------------------------

void FileHandle::close() {
    // The handle is set to -1 before the descriptor is closed, so a second close does nothing.
    if (native_ != -1) ::close(static_cast<int>(std::exchange(native_, -1)));
}

Result<FileHandle> FileHandle::duplicate() const {
    // A lowest number of 3 keeps the copy off the standard descriptors 0 to 2, and close-on-exec
    // keeps it out of started programs.
    const int fd = ::fcntl(static_cast<int>(native_), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return detail::last_os_error();
    return FileHandle(fd);
}

Result<std::pair<FileHandle, FileHandle>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return detail::last_os_error();
    return std::pair<FileHandle, FileHandle>(FileHandle(fds[0]), FileHandle(fds[1]));
}

Result<std::size_t> read_some(const FileHandle& file, std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(file.native()), buf.data(), buf.size());
        // 0 means end of file; only EINTR is retried.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return detail::last_os_error();
    }
}

Result<FileHandle> open_append(const std::filesystem::path& path) {
    // The mode applies only when the file is created.
    auto fd = detail::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return std::move(fd).take_error();
    return FileHandle(*fd);
}

std::optional<std::string> bundle_type(const std::filesystem::path& exe, const std::optional<std::string>& appimage_env,
                                       const std::filesystem::path& root) {
    // A non-empty AppImage variable decides first; only executables under /usr but outside
    // /usr/local are then looked up, with every database path taken relative to `root`.
    if (appimage_env && !appimage_env->empty()) return "appimage";
    const std::string path = exe.lexically_normal().generic_string();
    if (!path.starts_with("/usr/") || path.starts_with("/usr/local/")) return std::nullopt;
    // dpkg keeps the files of each package, one a line, in info/<package>.list.
    std::ifstream list(root / "var/lib/dpkg/info" / (exe.filename().string() + ".list"));
    for (std::string line; std::getline(list, line);)
        if (line == path) return "deb";
    std::error_code ec;
    for (const char* db : {"var/lib/rpm", "usr/lib/sysimage/rpm"})
        if (std::filesystem::is_directory(root / db, ec)) return "rpm";
    return std::nullopt;
}

}  // namespace platform::os
