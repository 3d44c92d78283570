// The operating system as the shell uses it: environment, arguments, randomness,
// child processes and whole process trees, loopback TCP, files. One interface,
// a POSIX and a Windows implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::os {

// ---- Environment and process ------------------------------------------------

// The variable's value; nothing when it is absent or not valid Unicode.
std::optional<std::string> env_var(const char* name);
// Every argument of this process, the program path first (lossy for invalid text).
std::vector<std::string> process_args();
std::uint32_t current_process_id();
Status os_random_bytes(std::span<std::uint8_t> out);
// The path of this program's executable. On Linux it stays the installed path after the
// file was replaced while the program ran (an upgrade renames a new file over it): the
// kernel's " (deleted)" mark of the old, unlinked file is not part of it.
std::filesystem::path current_exe();
// The kind of package that installed the program at `exe`, named as the documented
// BundleType names it: "appimage" when it runs from an AppImage (`appimage_env`, the
// $APPIMAGE its runtime sets, is not empty); "deb" when dpkg's record of the package named
// like the executable lists it; "rpm" when it lies under /usr, dpkg has no record of it
// and there is an rpm database. None otherwise: a build folder, /usr/local, /opt, and
// Windows, whose installers leave nothing to tell them apart. The package databases are
// looked for under `root`.
std::optional<std::string> bundle_type(const std::filesystem::path& exe, const std::optional<std::string>& appimage_env,
                                       const std::filesystem::path& root = "/");
// Succeeds when `program` is a regular file that this process may start; otherwise the
// reason, with the operating system's text ("{path}: No such file or directory").
Status check_program_file(const std::filesystem::path& program);
// Whether this process's standard error is a terminal.
bool stderr_is_terminal();

// ---- Files -------------------------------------------------------------------

// An owned OS file handle (fd or HANDLE); closed by the destructor.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(std::intptr_t native) : native_(native) {}
    FileHandle(FileHandle&& o) noexcept : native_(std::exchange(o.native_, -1)) {}
    FileHandle& operator=(FileHandle&& o) noexcept;
    ~FileHandle();
    bool valid() const { return native_ != -1; }
    std::intptr_t native() const { return native_; }
    Result<FileHandle> duplicate() const;
    void close();

private:
    std::intptr_t native_ = -1;
};

// Opens for appending, creating when missing; others may read, write and delete it meanwhile.
// Refuses anything but a regular file (a FIFO or a device in its place is never waited on).
Result<FileHandle> open_append(const std::filesystem::path& path);

// A pipe: its read end and its write end, neither inherited by a child unless handed
// to it as a Stdio.
Result<std::pair<FileHandle, FileHandle>> make_pipe();
// Reads what is there, blocking until something is: the number of bytes, 0 at the end
// (every write end closed).
Result<std::size_t> read_some(const FileHandle& file, std::span<std::uint8_t> buf);

// Writes `bytes` to a temporary file beside `path` (`path` + `temp_suffix`), then renames
// it over `path`: readers see the old file or the whole new one, never a part. The parent
// folder is created when missing. `permissions`, when given, is set on the file before the
// rename (POSIX mode bits; Windows keeps only the read-only bit). On failure the temporary
// file is removed and `path` is left as it was.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<std::filesystem::perms> permissions = std::nullopt,
                             std::string_view temp_suffix = ".tmp");

// The whole content of a regular file. Anything else in its place (a FIFO, a device, a
// folder) is refused without blocking, and so is a file longer than `max_bytes`.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes = 64u * 1024 * 1024);
// The last `count` bytes of a regular file (all of it when shorter), refused like
// read_regular_file. When the size cannot be read, reading starts at the beginning.
Result<std::string> read_regular_file_tail(const std::filesystem::path& path, std::uintmax_t count);
// Writes `text` as the whole content of the file, in place, creating it when missing;
// refuses, without blocking, when something other than a regular file is in its place.
Status write_regular_file(const std::filesystem::path& path, std::string_view text);

// ---- Child processes -----------------------------------------------------------

inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

struct ExitStatus {
    enum class Kind { Code, Signal };
    Kind kind = Kind::Code;
    std::uint32_t code = 0;  // exit code (the 32-bit value on Windows)
    int signal = 0;  // POSIX: the terminating signal
    bool success() const { return kind == Kind::Code && code == 0; }
    // "exit code: 1", "exit code: 0xc0000005" (top bit set), "signal: 9 (SIGKILL)"
    std::string to_string() const;
};

struct Stdio {
    enum class Kind { Inherit, Null, Handle };
    Kind kind = Kind::Inherit;
    FileHandle handle;  // Kind::Handle; the child gets its own copy
    static Stdio inherit() { return {}; }
    static Stdio null() {
        Stdio s;
        s.kind = Kind::Null;
        return s;
    }
    static Stdio from(FileHandle h) {
        Stdio s;
        s.kind = Kind::Handle;
        s.handle = std::move(h);
        return s;
    }
};

struct Command {
    std::filesystem::path program;  // a bare name is looked up in PATH (never the current folder)
    std::vector<std::string> args;  // one argument per item; never passed through a shell
    // Set on top of the inherited environment, in order; a later entry replaces an
    // earlier one of the same name (ignoring case on Windows).
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    Stdio stdin_ = Stdio::inherit();
    Stdio stdout_ = Stdio::inherit();
    Stdio stderr_ = Stdio::inherit();
    std::uint32_t creation_flags = 0;  // Windows only
    bool new_process_group = false;  // POSIX: the child leads a process group of its own
    // The child's whole tree ends with this process, however this process ends. Linux:
    // the child is started by the process supervisor (start_process_supervisor), which
    // ends every process below it once this process is gone; without a supervisor the
    // child is started directly. Windows: the child runs in a kill-on-close job object.
    bool supervised = false;
    // POSIX: the name of a variable among `env` whose value only this child's tree carries
    // (a fresh random text). When the tree cannot be reached through its parents (no
    // supervisor, or the supervisor was lost), the stop also ends this user's processes
    // whose environment holds that entry: descendants that were orphaned or detached.
    std::string tree_marker_var;
};

// Spec-named helpers for building a command.
inline Command new_process(std::filesystem::path program) {
    Command c;
    c.program = std::move(program);
    return c;
}
inline Command& process_arg(Command& c, std::string arg) {
    c.args.push_back(std::move(arg));
    return c;
}

// Learns that a process ended the moment it ends, from any thread, independently of the
// Child it was taken from (which may be stopped and released meanwhile).
class ExitWatch {
public:
    enum class Event {
        Exited,  // the process has ended
        SupervisorLost,  // Linux: the process supervisor that started it has ended
    };
    ExitWatch();
    ExitWatch(ExitWatch&&) noexcept;
    ExitWatch& operator=(ExitWatch&&) noexcept;
    ~ExitWatch();
    // Blocks until the process has ended or, for a child started by the process
    // supervisor, until the supervisor is gone (its socket hung up): its children then
    // have no one who answers for them. When both hold, SupervisorLost.
    Result<Event> wait();

    struct Impl;
    explicit ExitWatch(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();  // releases the handle; does not stop or wait for the process

    std::uint32_t id() const;
    // Without blocking: the status when the child has ended.
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();
    Status kill();  // terminate the child itself (SIGKILL / TerminateProcess)
    // A watch on the child's end. Linux: a pidfd opened when the child was started,
    // before it could be reaped (for a supervised child, confirmed by the supervisor's
    // answer that it had not ended yet), so it names this child even if its pid is later
    // reused; with the supervisor's socket for a supervised child. Windows: a copy of the
    // process handle. An error where pidfds are not available (Linux before 5.3).
    Result<ExitWatch> exit_watch() const;

    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

Result<Child> spawn_process(Command command);

// Starts the process supervisor. Call it first thing, before this process starts a
// thread or opens anything it must not share: on Linux it forks a small process that becomes the parent of every
// supervised child and a child subreaper of everything they start (so a descendant
// that moved to another process group or session stays below it), and that ends
// all of them (SIGTERM, up to 2 s of grace, SIGKILL, reaped) when this process ends
// for any reason. False when it could not be started; supervised children are then
// started directly. Windows: nothing to start (the job object is made on first use).
bool start_process_supervisor();

// Ends the child's whole process tree and waits for the child: on Windows
// "taskkill.exe" "/PID" n "/T" "/F" (no console window), then terminate and wait;
// on POSIX every process below the child and its process group get SIGTERM, then,
// after the child has ended or 2 s have passed, SIGKILL, and the child is reaped; a
// supervised child's stop is done by the supervisor, which also ends the processes
// that the child's tree left behind as orphans. When the supervisor is gone, or there
// never was one, the stop reaches the child through its pidfd, what is below it, and
// the processes that carry the command's tree marker (with what is below them), SIGTERM
// first and SIGKILL after the grace. Every error is ignored.
void kill_process_tree(Child& child);

// ---- Loopback TCP ----------------------------------------------------------------

struct SocketAddr {
    std::string ip = "127.0.0.1";
    std::uint16_t port = 0;
    std::string str() const;  // "127.0.0.1:38471"
};

class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&&) noexcept;
    TcpListener& operator=(TcpListener&&) noexcept;
    ~TcpListener();
    // Binds without any address-reuse option.
    static Result<TcpListener> bind(const SocketAddr& addr);
    // Binds the way a server on this system binds its port: on POSIX with SO_REUSEADDR,
    // so a port held only by connections of an earlier run (TIME_WAIT) counts as free,
    // while a port with a live listener is still refused; on Windows like bind().
    static Result<TcpListener> bind_like_server(const SocketAddr& addr);
    Result<SocketAddr> local_addr() const;
    void close();
    std::intptr_t native() const { return fd_; }

private:
    static Result<TcpListener> bind_with(const SocketAddr& addr, bool reuse_address);
    std::intptr_t fd_ = -1;
};

class TcpStream {
public:
    TcpStream() = default;
    TcpStream(TcpStream&&) noexcept;
    TcpStream& operator=(TcpStream&&) noexcept;
    ~TcpStream();
    static Result<TcpStream> connect_timeout(const SocketAddr& addr, std::chrono::milliseconds timeout);
    Status set_read_timeout(std::chrono::milliseconds t);
    Status set_write_timeout(std::chrono::milliseconds t);
    Status write_all(std::span<const std::uint8_t> data);
    // Bytes read; 0 at the end of the stream.
    Result<std::size_t> read(std::span<std::uint8_t> buf);
    // Waits at most `timeout` until a read would not block (data, the end of the
    // stream or an error is pending): true then, false when the time ran out.
    Result<bool> wait_readable(std::chrono::milliseconds timeout);
    void close();

private:
    std::intptr_t fd_ = -1;
};

// True when every socket listening on TCP 127.0.0.1:`port` (IPv4, bound to 127.0.0.1 or
// to 0.0.0.0, which takes connections to 127.0.0.1 too) is held open by the process
// `root_pid` or one of its descendants, and at least one such socket exists. A listener
// of another address or address family with the same port number is not looked at: it
// does not receive what connects to 127.0.0.1:`port`. Read from /proc on Linux; on
// Windows nothing is checked and the answer is true.
Result<bool> loopback_listener_in_tree(std::uint32_t root_pid, std::uint16_t port);

// ---- Desktop hand-offs -----------------------------------------------------------

// Opens a URL (http, https, mailto) or a file/folder with the desktop's default handler,
// without a shell: "rundll32.exe" "url.dll,FileProtocolHandler" on Windows, the
// freedesktop default handler (gio / xdg-open) on Linux. Does not wait.
Status open_with_default_handler(const std::string& url_or_path);
// Opens a folder (or a file with its program): "explorer.exe" path on Windows.
Status open_in_file_manager(const std::filesystem::path& path);
// Shows a file selected in its folder: "explorer.exe" "/select,{path}" on Windows,
// org.freedesktop.FileManager1.ShowItems on Linux with the parent folder as fallback.
Status reveal_in_file_manager(const std::filesystem::path& path);
// Where the hand-offs above report what goes wrong after they returned (the handler
// program's exit status with its error output) and handler programs that cannot be
// started; one text per failure, from any thread. Nothing is reported until it is set;
// an empty function stops the reports.
void set_desktop_handoff_reporter(std::function<void(const std::string&)> reporter);

// ---- Text rules shared by both implementations ----------------------------------

bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The code point of UTF-8 text that starts at `i`; moves `i` past it. An invalid sequence
// gives U+FFFD and is passed over as utf8_lossy replaces it (its longest valid start, at
// least one byte). `i` must be below text.size().
char32_t next_code_point(std::string_view text, std::size_t& i);
// The first `count` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);
// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Paths cross IPC, logs and the environment as UTF-8 text, on every system.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);
// A path as a child's argument or environment value: its bytes as they stand on POSIX
// (where a name need not be UTF-8, and a lossy form would name another file), UTF-8 on
// Windows (which Command turns into UTF-16).
std::string path_to_arg(const std::filesystem::path& path);
// ASCII letters only; every other byte stays as it is.
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix);

// Splits a search-path list. Windows rules: ";" separates entries, a double quote
// switches quoting on or off and is dropped, a ";" inside quotes belongs to the entry.
// POSIX rules: ":" separates entries. Empty entries are kept; the empty text is one
// empty entry.
std::vector<std::string> split_paths(std::string_view list, bool windows_rules);
// Joins entries into a search-path list; nothing when an entry cannot be written
// (Windows: it holds a double quote, and an entry holding ";" is written in quotes;
// POSIX: it holds ":").
std::optional<std::string> join_paths(const std::vector<std::string>& entries, bool windows_rules);

// The command line CreateProcessW is given for a program and its arguments, each
// written so that the C runtime's parser reads it back unchanged; nothing when a text
// holds a NUL or the program a double quote.
std::optional<std::string> windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::os
