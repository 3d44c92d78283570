// Whole-file reads and writes that refuse anything but a file on disk.
#include "win_text.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "../common/os_internal.h"
#include "platform/os.h"

namespace platform::os {

namespace {

// The handle only when it is a file on disk (not a pipe, a console or a device).
Result<FileHandle> open_disk_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    // The share flags let other processes read, write, rename or delete the file while it is open
    // here.
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return detail::last_os_error();
    FileHandle file(reinterpret_cast<std::intptr_t>(h));
    // GetFileType returns FILE_TYPE_DISK only for files. Pipes, consoles and character devices are
    // rejected.
    if (::GetFileType(h) != FILE_TYPE_DISK) return make_error("not a regular file");
    return file;
}

// Reads in 8 KiB chunks and checks the limit before each append, so exactly max_bytes is allowed.
// For example, with a 10000-byte limit, a 12000-byte file fails on its second chunk.
Result<std::string> read_to_end(HANDLE h, const std::filesystem::path& path, std::uintmax_t max_bytes) {
    std::string text;
    char buffer[8192];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return detail::last_os_error();
        if (n == 0) return text;
        if (text.size() + n > max_bytes)
            return make_error(fmt::format("{} is larger than {} bytes", detail::path_utf8(path), max_bytes));
        text.append(buffer, n);
    }
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    auto file = open_disk_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) return std::move(file).take_error();
    return read_to_end(reinterpret_cast<HANDLE>(file->native()), path, max_bytes);
}

// Seeks to size - count when the file is larger than count. For example, a 5000-byte file with a
// count of 1000 is read from offset 4000. A smaller file, or one whose size cannot be read, is
// returned whole. The read itself has no limit.
Result<std::string> read_regular_file_tail(const std::filesystem::path& path, std::uintmax_t count) {
    auto file = open_disk_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) return std::move(file).take_error();
    HANDLE h = reinterpret_cast<HANDLE>(file->native());
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h, &size) && static_cast<std::uintmax_t>(size.QuadPart) > count) {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(static_cast<std::uintmax_t>(size.QuadPart) - count);
        if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return detail::last_os_error();
    }
    return read_to_end(h, path, UINTMAX_MAX);
}

Status write_regular_file(const std::filesystem::path& path, std::string_view text) {
    // OPEN_ALWAYS creates the file or opens an existing one. SetEndOfFile at offset 0 then
    // discards any old contents before writing.
    auto file = open_disk_file(path, GENERIC_WRITE, OPEN_ALWAYS);
    if (!file) return std::move(file).take_error();
    HANDLE h = reinterpret_cast<HANDLE>(file->native());
    if (!::SetEndOfFile(h)) return detail::last_os_error();
    while (!text.empty()) {
        DWORD n = 0;
        // WriteFile takes a DWORD length, so at most 1 GiB is written per call, and the loop
        // continues after partial writes.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!::WriteFile(h, text.data(), chunk, &n, nullptr)) return detail::last_os_error();
        text.remove_prefix(n);
    }
    return ok_status();
}

}  // namespace platform::os
