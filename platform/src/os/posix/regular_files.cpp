// Whole-file reads and writes that never wait on something other than a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "../common/os_internal.h"
#include "platform/os.h"

namespace platform::os {

namespace detail {

// Opens without blocking (a FIFO without a writer, or without a reader, would otherwise
// wait for one) and keeps the descriptor only when it is a regular file.
Result<int> open_regular(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    // A FIFO opened for writing without a reader answers ENXIO: it is no regular file either.
    if (fd < 0 && errno == ENXIO) return make_error("not a regular file");
    if (fd < 0) return last_os_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error e = last_os_error();
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error("not a regular file");
    }
    // Regular files ignore the flag, but copies of the descriptor (a child's output) should not carry it.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace detail

namespace {

Result<std::string> read_to_end(int fd, const std::filesystem::path& path, std::uintmax_t max_bytes) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return detail::last_os_error();
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > max_bytes)
            return make_error(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    auto opened = detail::open_regular(path, O_RDONLY, 0);
    if (!opened) return std::move(opened).take_error();
    FileHandle file(*opened);
    return read_to_end(*opened, path, max_bytes);
}

Result<std::string> read_regular_file_tail(const std::filesystem::path& path, std::uintmax_t count) {
    auto opened = detail::open_regular(path, O_RDONLY, 0);
    if (!opened) return std::move(opened).take_error();
    FileHandle file(*opened);
    struct stat st {};
    if (::fstat(*opened, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > count) {
        if (::lseek(*opened, static_cast<off_t>(static_cast<std::uintmax_t>(st.st_size) - count), SEEK_SET) < 0)
            return detail::last_os_error();
    }
    // The file may grow meanwhile; what was appended after the size was read is kept too.
    return read_to_end(*opened, path, UINTMAX_MAX);
}

Status write_regular_file(const std::filesystem::path& path, std::string_view text) {
    auto opened = detail::open_regular(path, O_WRONLY | O_CREAT, 0644);
    if (!opened) return std::move(opened).take_error();
    FileHandle file(*opened);
    // Truncated only once it is known to be a regular file.
    if (::ftruncate(*opened, 0) != 0) return detail::last_os_error();
    while (!text.empty()) {
        const ssize_t n = ::write(*opened, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return detail::last_os_error();
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    file.close();
    return ok_status();
}

}  // namespace platform::os
