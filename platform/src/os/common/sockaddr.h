// Socket addresses to and from the system's sockaddr form, for both socket APIs.
// Included after the system's socket headers (<netinet/in.h> and <arpa/inet.h>, or
// <winsock2.h> and <ws2tcpip.h>); `Len` is the system's address-length type.
#pragma once

#include "os_internal.h"
#include "platform/os.h"

namespace platform::os::detail {

template <class Len>
struct SockAddr {
    sockaddr_storage storage{};
    Len len = 0;
    int family = AF_INET;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

template <class Len>
Result<SockAddr<Len>> to_sockaddr(const SocketAddr& addr) {
    SockAddr<Len> out;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET, addr.ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(addr.port);
        out.len = sizeof(sockaddr_in);
        out.family = AF_INET;
        return out;
    }
    if (::inet_pton(AF_INET6, addr.ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(addr.port);
        out.len = sizeof(sockaddr_in6);
        out.family = AF_INET6;
        return out;
    }
    return make_error("invalid IP address syntax");
}

// An address of another family is refused with the system's "address family not
// supported" error, `unsupported_code`.
inline Result<SocketAddr> from_sockaddr(const sockaddr_storage& s, int unsupported_code) {
    char text[INET6_ADDRSTRLEN] = {};
    SocketAddr out;
    if (s.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&s);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        out.port = ntohs(v4->sin_port);
    } else if (s.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        out.port = ntohs(v6->sin6_port);
    } else {
        return make_error(os_error_text(unsupported_code));
    }
    out.ip = text;
    return out;
}

}  // namespace platform::os::detail
