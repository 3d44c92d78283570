// Ownership of OS handles, the same on every system: moving hands the handle over,
// and the owner closes it (close() is each system's own).
#include <utility>

#include "platform/os.h"

namespace platform::os {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        close();
        native_ = std::exchange(o.native_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() { close(); }

TcpListener::TcpListener(TcpListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}
TcpListener::~TcpListener() { close(); }

TcpStream::TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}
TcpStream::~TcpStream() { close(); }

}  // namespace platform::os
