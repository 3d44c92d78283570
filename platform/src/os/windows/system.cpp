// Environment, arguments, randomness, error texts and files on Windows.
#include "win_text.h"

#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>

#include <fmt/format.h>

#include "../common/os_internal.h"
#include "platform/os.h"

namespace platform::os {

namespace detail {

// Makes two passes: the first call measures the length, the second fills the string. When the
// conversion fails, n is 0 and the result is empty.
std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

namespace {
// Makes the same two passes as to_wide. Empty input gives an empty string rather than nothing. A
// failed measure gives nothing, for example an unpaired surrogate under WC_ERR_INVALID_CHARS.
std::optional<std::string> utf8_from(std::wstring_view wide, DWORD flags) {
    if (wide.empty()) return std::string();
    const int n =
        ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}
}  // namespace

// Turns a failed conversion into an empty string.
std::string to_utf8(std::wstring_view wide) { return utf8_from(wide, 0).value_or(std::string()); }
std::optional<std::string> to_utf8_strict(std::wstring_view wide) { return utf8_from(wide, WC_ERR_INVALID_CHARS); }
std::string path_utf8(const std::filesystem::path& p) { return to_utf8(p.native()); }

std::string os_error_text(int code) {
    wchar_t* buf = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = to_utf8(std::wstring_view(buf, n));
    // FORMAT_MESSAGE_ALLOCATE_BUFFER allocates the buffer with LocalAlloc, so it must be freed
    // with LocalFree.
    if (buf) ::LocalFree(buf);
    // Trims the system text's trailing line breaks, spaces and full stops. For example, "Access is
    // denied.\r\n" with code 5 becomes "Access is denied (os error 5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = fmt::format("Unknown error {:#x}", static_cast<std::uint32_t>(code));
    return fmt::format("{} (os error {})", text, code);
}

// Must run right after the failing call, before anything else can change the thread's last error.
Error last_os_error() { return make_error(os_error_text(static_cast<int>(::GetLastError()))); }

const char* signal_abbrev(int) { return nullptr; }

}  // namespace detail

std::optional<std::string> env_var(const char* name) {
    const std::wstring wname = detail::to_wide(name);
    std::wstring value(256, L'\0');
    // The last error is cleared first so that a result of 0 can tell an empty variable (empty
    // string) from a missing one or a failure (nothing).
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::string();
        }
        // When the buffer is too small, the call returns the size it needs, counting the
        // terminator. For example, a 300-character value first returns 301, the buffer grows to
        // 301, and the retry returns 300, which is then kept.
        if (n < value.size()) {
            value.resize(n);
            // A value holding an unpaired surrogate reads as nothing, the same as a missing
            // variable.
            return detail::to_utf8_strict(value);
        }
        value.resize(n);
    }
}

std::vector<std::string> process_args() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    // If the command line cannot be split, the result is an empty list.
    if (!argv) return args;
    for (int i = 0; i < count; ++i) args.push_back(detail::to_utf8(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

Status os_random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // BCryptGenRandom takes a ULONG length, so the output is filled in slices of at most 2^30
        // bytes.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (st < 0) return make_error(fmt::format("BCryptGenRandom failed: {:#x}", static_cast<std::uint32_t>(st)));
        done += chunk;
    }
    return ok_status();
}

Status check_program_file(const std::filesystem::path& program) {
    const DWORD attributes = ::GetFileAttributesW(program.c_str());
    DWORD err = 0;
    // A missing or unreadable program reports the attribute call's own error. A folder reports
    // ERROR_DIRECTORY.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        err = ::GetLastError();
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        err = ERROR_DIRECTORY;
    if (err == 0) return ok_status();
    return make_error(fmt::format("{}: {}", path_to_utf8(program), detail::os_error_text(static_cast<int>(err))));
}

std::string path_to_arg(const std::filesystem::path& path) { return path_to_utf8(path); }

std::filesystem::path current_exe() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        // An empty path means failure. The autostart enable command treats it as "cannot find".
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        // A result equal to the buffer size means the path was cut short, so the buffer doubles
        // and the call is retried.
        buf.resize(buf.size() * 2);
    }
}

// ---- Files -------------------------------------------------------------------

void FileHandle::close() {
    // The handle is swapped to -1 before it is closed, so a second close does nothing.
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1)));
}

Result<FileHandle> FileHandle::duplicate() const {
    HANDLE out = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(native_), ::GetCurrentProcess(), &out, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        return detail::last_os_error();
    // The copy is a separate, non-inheritable handle with the same access, and it must be closed
    // on its own.
    return FileHandle(reinterpret_cast<std::intptr_t>(out));
}

Result<std::pair<FileHandle, FileHandle>> make_pipe() {
    HANDLE read_end = nullptr, write_end = nullptr;
    // With no security attributes, neither end of the pipe can be inherited.
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return detail::last_os_error();
    return std::pair<FileHandle, FileHandle>(FileHandle(reinterpret_cast<std::intptr_t>(read_end)),
                                             FileHandle(reinterpret_cast<std::intptr_t>(write_end)));
}

Result<std::size_t> read_some(const FileHandle& file, std::span<std::uint8_t> buf) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (::ReadFile(reinterpret_cast<HANDLE>(file.native()), buf.data(), want, &got, nullptr)) return std::size_t{got};
    // A closed write end reads as end of file (0 bytes), not as an error.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return detail::last_os_error();
}

Result<FileHandle> open_append(const std::filesystem::path& path) {
    // Appending only: every write goes to the end, whoever else writes meanwhile.
    const DWORD access = FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
    // OPEN_ALWAYS creates a missing file. The share flags let other processes read, write, rename
    // or delete it while it is open.
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return detail::last_os_error();
    FileHandle file(reinterpret_cast<std::intptr_t>(h));
    // Returning here destroys file, so a pipe, console or device handle is closed.
    if (::GetFileType(h) != FILE_TYPE_DISK) return make_error("not a regular file");
    return file;
}

std::optional<std::string> bundle_type(const std::filesystem::path&, const std::optional<std::string>&,
                                       const std::filesystem::path&) {
    return std::nullopt;
}

}  // namespace platform::os
