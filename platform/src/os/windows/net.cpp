// Loopback TCP on Winsock.
#include "platform/os.h"  // before the Windows headers (CREATE_NO_WINDOW)

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "../common/os_internal.h"
#include "../common/sockaddr.h"
#include "platform/os.h"

// Keeps sockets out of child processes (not in every SDK's headers).
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace platform::os {
namespace {

// Winsock has to be started before any socket call in the process. std::call_once runs the startup
// a single time, even when several threads open their first socket at once.
void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// WSAGetLastError holds only the latest Winsock failure on this thread, so this has to run
// straight after the failing call, before any other socket call can replace the code.
Error last_socket_error() { return make_error(detail::os_error_text(::WSAGetLastError())); }

// Sockets are stored as std::intptr_t, with -1 meaning closed, and are cast back to SOCKET for
// each Winsock call.
SOCKET sock(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

// Winsock's bind and connect take an int length, so the shared converter is instantiated with int
// as its length type.
constexpr auto to_sockaddr = detail::to_sockaddr<int>;

// The socket is made overlapped and not inheritable. The SOCKET is returned widened to
// std::intptr_t so it fits the fd_ fields.
Result<std::intptr_t> new_socket(int family) {
    ensure_winsock();
    const SOCKET s =
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return last_socket_error();
    return static_cast<std::intptr_t>(s);
}

// std::exchange stores -1 before the socket is closed, so calling close again on the same field
// does nothing.
void close_socket(std::intptr_t& fd) {
    if (fd != -1) ::closesocket(sock(std::exchange(fd, -1)));
}

// On Windows, SO_RCVTIMEO and SO_SNDTIMEO take a DWORD count of milliseconds rather than a
// timeval. A request of 0 ms is sent as 1 ms.
Status set_timeout(std::intptr_t fd, int option, std::chrono::milliseconds t) {
    DWORD ms = static_cast<DWORD>(t.count());
    if (ms == 0) ms = 1;  // zero would mean "no limit"
    if (::setsockopt(sock(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        return last_socket_error();
    return ok_status();
}

// FIONBIO takes a nonzero value to make the socket non-blocking and zero to make it blocking
// again.
Status set_blocking(std::intptr_t fd, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    if (::ioctlsocket(sock(fd), FIONBIO, &nonblocking) != 0) return last_socket_error();
    return ok_status();
}

}  // namespace

// ---- TcpListener -------------------------------------------------------------------

void TcpListener::close() { close_socket(fd_); }

// Windows lets a port with only TIME_WAIT connections be bound anyway, and its
// SO_REUSEADDR would let a second listener share a live port: no option here.
Result<TcpListener> TcpListener::bind_like_server(const SocketAddr& addr) { return bind_with(addr, false); }
// Does exactly what bind_like_server does; for the reason, see the note above bind_like_server.
Result<TcpListener> TcpListener::bind(const SocketAddr& addr) { return bind_with(addr, false); }

// The flag is ignored, so no socket option is set before bind. The backlog of 128 is the most
// pending connections the listener asks the system to queue.
Result<TcpListener> TcpListener::bind_with(const SocketAddr& addr, bool) {
    auto sa = to_sockaddr(addr);
    if (!sa) return std::move(sa).take_error();
    auto fd = new_socket(sa->family);
    if (!fd) return std::move(fd).take_error();
    TcpListener l;
    l.fd_ = *fd;
    if (::bind(sock(l.fd_), sa->get(), sa->len) != 0) return last_socket_error();
    if (::listen(sock(l.fd_), 128) != 0) return last_socket_error();
    return l;
}

// sockaddr_storage is large enough for either an IPv4 or an IPv6 address. WSAEAFNOSUPPORT is the
// error code handed to the shared converter.
Result<SocketAddr> TcpListener::local_addr() const {
    sockaddr_storage s{};
    int len = sizeof s;
    if (::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&s), &len) != 0) return last_socket_error();
    return detail::from_sockaddr(s, WSAEAFNOSUPPORT);
}

// ---- TcpStream -----------------------------------------------------------------------

void TcpStream::close() { close_socket(fd_); }

// Connects in non-blocking mode so that select can bound the wait. The socket is then switched
// back to blocking, so later reads and writes block subject to their own timeouts.
Result<TcpStream> TcpStream::connect_timeout(const SocketAddr& addr, std::chrono::milliseconds timeout) {
    auto sa = to_sockaddr(addr);
    if (!sa) return std::move(sa).take_error();
    auto fd = new_socket(sa->family);
    if (!fd) return std::move(fd).take_error();
    TcpStream s;
    s.fd_ = *fd;
    if (auto st = set_blocking(s.fd_, false); !st) return std::move(st).take_error();
    if (::connect(sock(s.fd_), sa->get(), sa->len) != 0) {
        // A non-blocking connect that has not yet finished reports WSAEWOULDBLOCK. Any other error
        // is an immediate failure.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return last_socket_error();
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        // Winsock reports a finished connect in the write set and a refused or failed one in the
        // except set, so the socket is watched in both.
        FD_SET(sock(s.fd_), &writable);
        FD_SET(sock(s.fd_), &failed);
        timeval tv{};
        // The timeout is split into seconds and microseconds. For example, 2500 ms becomes tv_sec
        // 2 and tv_usec 500000.
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        // Winsock ignores the first argument of select, so 0 is passed.
        const int r = ::select(0, nullptr, &writable, &failed, &tv);
        if (r < 0) return last_socket_error();
        // A zero return means neither set became ready within the timeout. It is reported with the
        // system's text for WSAETIMEDOUT.
        if (r == 0) return make_error(detail::os_error_text(WSAETIMEDOUT));
        int err = 0;
        int len = sizeof err;
        // After select returns, SO_ERROR holds the outcome of the connection attempt: 0 for
        // success, otherwise the error code.
        if (::getsockopt(sock(s.fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            return last_socket_error();
        if (err != 0) return make_error(detail::os_error_text(err));
    }
    if (auto st = set_blocking(s.fd_, true); !st) return std::move(st).take_error();
    return s;
}

Status TcpStream::set_read_timeout(std::chrono::milliseconds t) { return set_timeout(fd_, SO_RCVTIMEO, t); }
Status TcpStream::set_write_timeout(std::chrono::milliseconds t) { return set_timeout(fd_, SO_SNDTIMEO, t); }

Status TcpStream::write_all(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // send takes an int length, so at most 1 GiB is handed over per call. For example, a 3 GiB
        // buffer goes out in at least three sends.
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
        const int n = ::send(sock(fd_), reinterpret_cast<const char*>(data.data() + done), chunk, 0);
        if (n == SOCKET_ERROR) return last_socket_error();
        // Without this check, a send that accepts nothing would keep the loop spinning forever.
        if (n == 0) return make_error("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

// A negative timeout is clamped to 0, which polls without waiting. r counts descriptors with any
// reported event, so an error or hang-up also yields true; the following read then reports it.
Result<bool> TcpStream::wait_readable(std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = sock(fd_);
    p.events = POLLRDNORM;
    const int r = ::WSAPoll(&p, 1, static_cast<INT>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
    if (r == SOCKET_ERROR) return last_socket_error();
    return r > 0;
}

// A return of 0 is the peer's orderly close. At most 1 GiB is read per call, because recv takes an
// int length.
Result<std::size_t> TcpStream::read(std::span<std::uint8_t> buf) {
    const int chunk = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
    const int n = ::recv(sock(fd_), reinterpret_cast<char*>(buf.data()), chunk, 0);
    if (n == SOCKET_ERROR) return last_socket_error();
    return static_cast<std::size_t>(n);
}

}  // namespace platform::os
