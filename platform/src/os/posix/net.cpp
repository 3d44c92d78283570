// Loopback TCP on POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "../common/os_internal.h"
#include "../common/sockaddr.h"
#include "platform/os.h"

namespace platform::os {
namespace {

using detail::from_sockaddr;
// The sockaddr conversion is fixed to POSIX's socklen_t length type.
constexpr auto to_sockaddr = detail::to_sockaddr<socklen_t>;

void close_fd(std::intptr_t& fd) {
    // The exchange leaves fd at -1, so a second close does nothing.
    if (fd != -1) ::close(static_cast<int>(std::exchange(fd, -1)));
}

Status set_timeout(std::intptr_t fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    // The milliseconds are split into seconds and microseconds. For example, 1500 ms gives tv_sec
    // 1 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no limit"
    if (::setsockopt(static_cast<int>(fd), SOL_SOCKET, option, &tv, sizeof tv) != 0) return detail::last_os_error();
    return ok_status();
}

}  // namespace

// ---- TcpListener -------------------------------------------------------------------

void TcpListener::close() { close_fd(fd_); }

Result<TcpListener> TcpListener::bind_with(const SocketAddr& addr, bool reuse_address) {
    auto sa = to_sockaddr(addr);
    if (!sa) return std::move(sa).take_error();
    TcpListener l;
    // SOCK_CLOEXEC keeps the listening socket out of spawned processes.
    const int fd = ::socket(sa->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return detail::last_os_error();
    l.fd_ = fd;
    const int on = 1;
    // SO_REUSEADDR is set only for bind_like_server, and it must be set before bind to have any
    // effect.
    if (reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return detail::last_os_error();
    if (::bind(fd, sa->get(), sa->len) != 0) return detail::last_os_error();
    // The socket is put into listening state with a pending-connection backlog of 128.
    if (::listen(fd, 128) != 0) return detail::last_os_error();
    return l;
}

Result<TcpListener> TcpListener::bind(const SocketAddr& addr) { return bind_with(addr, false); }
Result<TcpListener> TcpListener::bind_like_server(const SocketAddr& addr) { return bind_with(addr, true); }

Result<SocketAddr> TcpListener::local_addr() const {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (::getsockname(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&s), &len) != 0)
        return detail::last_os_error();
    return from_sockaddr(s, EAFNOSUPPORT);
}

// ---- TcpStream -----------------------------------------------------------------------

void TcpStream::close() { close_fd(fd_); }

Result<TcpStream> TcpStream::connect_timeout(const SocketAddr& addr, std::chrono::milliseconds timeout) {
    auto sa = to_sockaddr(addr);
    if (!sa) return std::move(sa).take_error();
    TcpStream s;
    // The socket starts non-blocking so that connect returns at once and the wait can be bounded
    // by `timeout`.
    s.fd_ = ::socket(sa->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd_ < 0) {
        // fd_ is kept at the -1 that close_fd treats as already closed.
        s.fd_ = -1;
        return detail::last_os_error();
    }
    const int fd = static_cast<int>(s.fd_);
    if (::connect(fd, sa->get(), sa->len) != 0) {
        // EINPROGRESS means the handshake is under way. Any other failure is final.
        if (errno != EINPROGRESS) return detail::last_os_error();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The time left is recomputed on each pass, so a poll interrupted by EINTR does not
            // extend the overall deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A zero or negative timeout fails here with ETIMEDOUT without polling.
            if (left.count() <= 0) return make_error(detail::os_error_text(ETIMEDOUT));
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return detail::last_os_error();
            if (r == 0) return make_error(detail::os_error_text(ETIMEDOUT));
            int err = 0;
            socklen_t len = sizeof err;
            // Writability only says the attempt finished. SO_ERROR holds its outcome, 0 on
            // success.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return detail::last_os_error();
            if (err != 0) return make_error(detail::os_error_text(err));
            break;
        }
    }
    const int fl = ::fcntl(fd, F_GETFL);
    // Blocking mode is restored after connecting, so reads and writes wait, bounded only by the
    // socket timeouts.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return detail::last_os_error();
    return s;
}

Status TcpStream::set_read_timeout(std::chrono::milliseconds t) { return set_timeout(fd_, SO_RCVTIMEO, t); }
Status TcpStream::set_write_timeout(std::chrono::milliseconds t) { return set_timeout(fd_, SO_SNDTIMEO, t); }

Status TcpStream::write_all(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(static_cast<int>(fd_), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return detail::last_os_error();
        }
        // A zero-byte send is treated as failure so the loop cannot spin forever.
        if (n == 0) return make_error("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

Result<bool> TcpStream::wait_readable(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{static_cast<int>(fd_), POLLIN, 0};
        // The time left is clamped at 0, because a negative poll timeout would wait without limit.
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return detail::last_os_error();
        // True when poll reports the descriptor ready, which also covers hang-up and error states
        // set in revents. False when the time ran out.
        return r > 0;
    }
}

Result<std::size_t> TcpStream::read(std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(fd_), buf.data(), buf.size(), 0);
        // A result of 0 means the peer closed the stream. When SO_RCVTIMEO expires, recv fails
        // with EAGAIN or EWOULDBLOCK, which is returned as an error.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return detail::last_os_error();
    }
}

}  // namespace platform::os
