// The single-instance channel.
//
// The first launch takes an exclusive flock on "{identifier}.lock" in the user's runtime
// folder (the kernel drops it when the process dies, so a crash never blocks the next
// launch) and listens on the Unix socket "{identifier}.sock" next to it. A later launch
// that finds the lock taken connects, hands over its arguments and working folder, and
// exits with 0. (On Windows the same roles are played by a mutex and a hidden window
// named after the identifier with "-sim", "-sic" and "-siw".)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/os.h"
#include "plugins/internal.h"

namespace platform::plugins {

namespace {

constexpr char kMagic[4] = {'O', 'S', 'I', '1'};
// The three constants set the wire format. Every message starts with these four bytes and then a
// little-endian u32 body length, eight header bytes in all. The listener answers with exactly one
// byte: kAccepted once a message decodes, kRefused otherwise.
constexpr char kAccepted = 'A';
constexpr char kRefused = 'R';

using Clock = std::chrono::steady_clock;

// Appends v in little-endian order, lowest byte first. For example, 0x01020304 appends the bytes
// 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The inverse of put_u32. It reads the first four bytes of in, so callers must pass at least four.
// Each byte goes through unsigned char first, so a byte of 0x80 or above is not sign-extended into
// the higher bits.
std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

std::string errno_text(int err) { return std::strerror(err); }

using os::FileHandle;

// The descriptor a FileHandle owns, as the socket calls take it.
int fd_of(const FileHandle& h) { return static_cast<int>(h.native()); }

// The path and its terminating NUL must both fit in sun_path, so a path of sun_path's size or
// longer is refused. The memcpy copies size()+1 bytes to include that NUL.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof(addr.sun_path)) return make_error(fmt::format("socket path is too long: {}", p));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

// The user id of the socket's peer, checked against this process's.
Status check_socket_peer(int fd) {
    // SO_PEERCRED gives the kernel's record of the connected peer's credentials. The listener
    // calls this on each accepted connection, and the launcher calls it on the socket it
    // connected.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return make_error(fmt::format("cannot learn who the peer is: {}", errno_text(errno)));
    return check_handover_peer(cred.uid, ::geteuid());
}

// Returns the milliseconds left before the deadline, clamped at 0. A past deadline therefore makes
// poll return at once instead of passing a negative timeout, which would mean wait forever.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly out.size() bytes before the deadline.
Status read_exact(int fd, std::span<char> out, Clock::time_point deadline) {
    // Each turn polls with whatever time is left and then receives what is available. EINTR from
    // either call retries. A poll result of 0 means the deadline passed, and a recv result of 0
    // means the peer closed before all bytes came.
    std::size_t got = 0;
    while (got < out.size()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return make_error(errno_text(errno));
        if (r == 0) return make_error("timed out");
        ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(errno_text(errno));
        if (n == 0) return make_error("connection closed early");
        got += static_cast<std::size_t>(n);
    }
    return ok_status();
}

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer show up as
// an error return instead of SIGPIPE. There is no deadline here; hand_over bounds the sends with
// SO_SNDTIMEO.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(errno_text(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

// At most this many hand-overs are read at the same time; a connection beyond them
// pushes out the one that has waited longest. A peer that connects and stays silent
// thus never holds up the launches after it.
constexpr std::size_t kMaxPendingHandovers = 64;

// One connection whose launch message is still being read; it has a deadline of its own.
struct PendingHandover {
    // The accepted connection.
    FileHandle conn;
    // Set to accept time plus Listener::read_timeout; it is not extended when data arrives.
    Clock::time_point deadline;
    // The bytes received so far. Because reads are capped at the missing amount, it never holds
    // more than one message.
    std::string buf;
};

// Reads what the peer has sent so far: a complete message, nothing yet (keep waiting),
// or an error (refuse). Checks the header as soon as it is there, so an oversized
// length is refused before any body is read.
Result<std::optional<LaunchMessage>> read_available(PendingHandover& p) {
    char chunk[4096];
    for (;;) {
        // The amount still missing. Until the header is complete, that is the rest of the eight
        // header bytes; after that, it is header plus declared body minus what is held. For
        // example, with 3 bytes held, want is 5. With 8 bytes held and a length of 11, want is 11.
        // At 19 bytes held, want is 0.
        const std::size_t want =
            p.buf.size() < 8 ? 8 - p.buf.size() : 8 + get_u32(std::string_view(p.buf).substr(4)) - p.buf.size();
        if (want == 0) {
            // Decoding repeats the magic, size and length checks and validates every field.
            auto decoded = decode_launch_message(p.buf);
            if (!decoded) return std::move(decoded).take_error();
            return std::optional<LaunchMessage>(std::move(*decoded));
        }
        // MSG_DONTWAIT keeps this one thread from blocking on a single peer. Asking for at most
        // want bytes means the read stops exactly at the end of the header and at the end of the
        // message.
        const ssize_t n = ::recv(fd_of(p.conn), chunk, std::min(want, sizeof chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // No more data for now: an empty optional keeps the connection pending until its deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<LaunchMessage>();
        if (n < 0) return make_error(errno_text(errno));
        if (n == 0) return make_error("connection closed early");
        p.buf.append(chunk, static_cast<std::size_t>(n));
        // The magic is compared over however many bytes have arrived, one to four, so a wrong
        // first byte is refused immediately.
        if (std::memcmp(p.buf.data(), kMagic, std::min<std::size_t>(4, p.buf.size())) != 0)
            return make_error("not a launch message");
        // Since reads stop at the header's end, the buffer passes through exactly 8 bytes before
        // any body byte arrives. At that point the declared length is checked against the message
        // limit.
        if (p.buf.size() == 8) {
            const std::uint32_t len = get_u32(std::string_view(p.buf).substr(4));
            if (len > kMaxLaunchMessageBytes - 8)
                return make_error(fmt::format("launch message too large ({} bytes)", len));
        }
    }
}

// The listening side's resources; shared with the accepting thread so that it can
// outlive the server object when the last application handle is dropped on that thread.
struct Listener {
    // Keeping the flock-ed descriptor open holds the instance claim for as long as the Listener
    // lives.
    FileHandle lock;
    FileHandle sock;
    // The wake pipe. The server's destructor writes a byte to wake_write, and run returns when
    // wake_read becomes readable or hangs up.
    FileHandle wake_read, wake_write;
    std::filesystem::path socket_path;
    LaunchReceiver receive;
    // How long each connection gets to deliver its whole message.
    std::chrono::milliseconds read_timeout{};

    ~Listener() {
        // Still holding the lock here, so the socket is ours to remove.
        if (sock.valid()) ::unlink(socket_path.c_str());
    }

    // Logs the reason and sends the refusal byte on a best-effort basis, ignoring write errors.
    // Callers then drop the pending entry.
    void refuse(PendingHandover& p, const std::string& why) {
        std::fprintf(stderr, "single instance: refused a hand-over: %s\n", why.c_str());
        (void)write_all(fd_of(p.conn), std::string_view(&kRefused, 1));
    }

    // Takes the shared_ptr by value, so the Listener stays alive until this loop returns, even
    // after the server object is gone.
    static void run(std::shared_ptr<Listener> self) {
        pthread_setname_np(pthread_self(), "single-instance");
        std::vector<PendingHandover> pending;
        for (;;) {
            // fds[0] is the listening socket and fds[1] the wake pipe. From fds[2] on come the
            // pending connections in the same order as pending, so fds[i + 2] belongs to
            // pending[i].
            std::vector<pollfd> fds{{fd_of(self->sock), POLLIN, 0}, {fd_of(self->wake_read), POLLIN, 0}};
            // With nothing pending, poll waits indefinitely. Otherwise it waits until the nearest
            // deadline, so expired connections are refused on time.
            int timeout = -1;
            for (const auto& p : pending) {
                fds.push_back({fd_of(p.conn), POLLIN, 0});
                const int left = remaining_ms(p.deadline);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            const int r = ::poll(fds.data(), fds.size(), timeout);
            if (r < 0 && errno == EINTR) continue;
            // Any poll failure other than EINTR, or a readable or hung-up wake pipe, ends the
            // thread.
            if (r < 0 || (fds[1].revents & (POLLIN | POLLHUP))) return;

            // Read every connection that has something, then drop the ones out of time.
            std::vector<PendingHandover> still;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                PendingHandover& p = pending[i];
                // Only connections that poll marked are read. Unmarked ones, and partial ones,
                // still go through the deadline check below.
                if (fds[i + 2].revents != 0) {
                    auto got = read_available(p);
                    if (!got) {
                        self->refuse(p, got.error());
                        continue;
                    }
                    if (*got) {
                        (void)write_all(fd_of(p.conn), std::string_view(&kAccepted, 1));
                        p.conn.close();
                        self->receive(std::move(**got));
                        continue;
                    }
                }
                if (Clock::now() >= p.deadline) {
                    self->refuse(p, "timed out");
                    continue;
                }
                // The survivors keep their arrival order, so pending.front() is always the oldest.
                still.push_back(std::move(p));
            }
            pending = std::move(still);

            // New connections are accepted after the existing ones are handled. A new one is not
            // read until the next turn.
            if (fds[0].revents & POLLIN) {
                FileHandle conn(::accept4(fd_of(self->sock), nullptr, nullptr, SOCK_CLOEXEC));
                // A failed accept is skipped; the listening socket is polled again on the next
                // turn.
                if (!conn.valid()) continue;
                // A connection from another user is closed without any answer byte and never
                // enters pending.
                if (Status peer = check_socket_peer(fd_of(conn)); !peer) {
                    std::fprintf(stderr, "single instance: refused a connection: %s\n", peer.error().c_str());
                    continue;
                }
                // At the limit, the oldest pending connection is refused to make room. For
                // example, a 65th connection evicts the first.
                if (pending.size() >= kMaxPendingHandovers) {
                    self->refuse(pending.front(), "too many hand-overs at once");
                    pending.erase(pending.begin());
                }
                pending.push_back({std::move(conn), Clock::now() + self->read_timeout, {}});
            }
        }
    }
};

class UnixSingleInstanceServer final : public SingleInstanceServer {
public:
    // Starts the thread with its own copy of the shared Listener, after listen_here has filled in
    // every field.
    UnixSingleInstanceServer(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {
        thread_ = std::thread(&Listener::run, listener_);
    }
    ~UnixSingleInstanceServer() override {
        char b = 0;
        (void)!::write(fd_of(listener_->wake_write), &b, 1);
        // If the last handle is dropped inside the receiver on the listener thread, joining would
        // wait on itself. Detaching lets the thread see the wake byte once the receiver returns;
        // its shared_ptr then frees the Listener.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // dropped by its own receiver; the thread ends on its next turn
        } else {
            thread_.join();
        }
    }
    std::filesystem::path socket_path() const override { return listener_->socket_path; }

private:
    std::shared_ptr<Listener> listener_;
    std::thread thread_;
};

// Delivered and Refused mean the listener answered. Foreign means the peer's uid differed.
// Unreachable covers every other failure, and is the only outcome the caller retries.
enum class Handover { Delivered, Refused, Unreachable, Foreign };

Handover hand_over(const std::filesystem::path& socket_path, const std::string& wire, std::chrono::milliseconds timeout,
                   std::string& why) {
    auto addr = socket_address(socket_path);
    if (!addr) {
        why = addr.error();
        return Handover::Unreachable;
    }
    FileHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        why = errno_text(errno);
        return Handover::Unreachable;
    }
    // Converts the timeout to seconds and microseconds. For example, 1500 ms gives 1 s and 500000
    // µs.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    const int fd = fd_of(sock);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
        why = errno_text(errno);
        return Handover::Unreachable;
    }
    // Nothing of this launch goes to a listener of another user.
    if (Status peer = check_socket_peer(fd); !peer) {
        why = peer.error();
        return Handover::Foreign;
    }
    if (auto s = write_all(fd, wire); !s) {
        why = s.error();
        return Handover::Unreachable;
    }
    char answer = 0;
    if (auto s = read_exact(fd, std::span<char>(&answer, 1), Clock::now() + timeout); !s) {
        why = s.error();
        return Handover::Unreachable;
    }
    // Any answer byte other than kAccepted counts as a refusal.
    return answer == kAccepted ? Handover::Delivered : Handover::Refused;
}

Result<std::unique_ptr<SingleInstanceServer>> listen_here(FileHandle lock, const std::filesystem::path& socket_path,
                                                          LaunchReceiver receive, std::chrono::milliseconds timeout) {
    // The path length is validated before anything else, so a path that is too long fails before
    // the old socket file is unlinked.
    auto addr = socket_address(socket_path);
    if (!addr) return std::move(addr).take_error();
    auto l = std::make_shared<Listener>();
    l->lock = std::move(lock);
    l->socket_path = socket_path;
    l->receive = std::move(receive);
    l->read_timeout = timeout;

    // A socket left behind by a crashed instance: the lock says it is dead.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return make_error(fmt::format("cannot remove stale socket {}: {}", socket_path.string(), errno_text(errno)));
    FileHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return make_error(fmt::format("cannot create socket: {}", errno_text(errno)));
    if (::bind(fd_of(sock), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
        return make_error(fmt::format("cannot bind {}: {}", socket_path.string(), errno_text(errno)));
    l->sock = std::move(sock);  // from here on the destructor removes the socket file
    ::chmod(socket_path.c_str(), 0600);
    // The backlog of 16 only queues connections in the kernel. How many are read at once is
    // limited separately, by kMaxPendingHandovers.
    if (::listen(fd_of(l->sock), 16) != 0)
        return make_error(fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text(errno)));
    // If this or an earlier step fails, returning drops l. Once sock is set, its destructor
    // removes the socket file.
    auto wake = os::make_pipe();
    if (!wake) return make_error(fmt::format("cannot create pipe: {}", wake.error()));
    l->wake_read = std::move(wake->first);
    l->wake_write = std::move(wake->second);
    // The thread starts only here, with the Listener complete.
    return std::unique_ptr<SingleInstanceServer>(std::make_unique<UnixSingleInstanceServer>(std::move(l)));
}

}  // namespace

std::string encode_launch_message(const LaunchMessage& message) {
    // The body is the cwd followed by each argument, each prefixed by its u32 length. For example,
    // cwd "/h" with the single argument "x" gives an 11-byte body and a 19-byte message.
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(message.cwd.size()));
    body += message.cwd;
    for (const auto& a : message.args) {
        put_u32(body, static_cast<std::uint32_t>(a.size()));
        body += a;
    }
    // The header goes in front of the finished body because the length field needs the body's
    // final size.
    std::string out(kMagic, 4);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

Result<LaunchMessage> decode_launch_message(std::string_view bytes) {
    // Checks run in this order: the header is present with the right magic, the total size is
    // within the limit, and the declared length matches.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 4) != 0) return make_error("not a launch message");
    if (bytes.size() > kMaxLaunchMessageBytes)
        return make_error(fmt::format("launch message too large ({} bytes)", bytes.size()));
    // The length must match exactly, so both trailing bytes and a short body are refused.
    if (get_u32(bytes.substr(4)) != bytes.size() - 8) return make_error("launch message length does not match");
    std::string_view body = bytes.substr(8);

    // Consumes one length-prefixed field from the front of body. Both a missing prefix and a
    // length past the end count as truncation, and the field must be valid UTF-8.
    auto next = [&body](std::string& out) -> Status {
        if (body.size() < 4) return make_error("truncated launch message");
        std::uint32_t len = get_u32(body);
        body.remove_prefix(4);
        if (len > body.size()) return make_error("truncated launch message");
        std::string_view s = body.substr(0, len);
        if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
            return make_error("launch message holds text that is not UTF-8");
        out.assign(s);
        body.remove_prefix(len);
        return ok_status();
    };

    LaunchMessage msg;
    // The cwd field must be present, though it may be empty.
    if (auto s = next(msg.cwd); !s) return std::move(s).take_error();
    // Every remaining field is an argument, so zero arguments is valid. The count is capped at
    // kMaxLaunchArgs.
    while (!body.empty()) {
        if (msg.args.size() == kMaxLaunchArgs) return make_error("launch message has too many arguments");
        std::string a;
        if (auto s = next(a); !s) return std::move(s).take_error();
        msg.args.push_back(std::move(a));
    }
    return msg;
}

std::string file_name_for(const std::string& identifier) {
    std::string out;
    // Every character outside letters, digits, '.', '-' and '_' becomes '_'. For example, "my
    // app/x" gives "my_app_x".
    for (char c : identifier) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        out.push_back(ok ? c : '_');
    }
    // An empty result or one of the dot names gets a prefix. For example, "" becomes "app" and
    // ".." becomes "app..".
    if (out.empty() || out == "." || out == "..") out = "app" + out;
    return out;
}

Status check_handover_peer(std::uint32_t peer_uid, std::uint32_t own_uid) {
    // A plain comparison of user ids.
    if (peer_uid == own_uid) return ok_status();
    return make_error(fmt::format("the peer is another user (uid {})", peer_uid));
}

Result<std::filesystem::path> single_instance_dir() {
    // The runtime folder is used only if it is absolute, a directory, owned by the effective uid
    // and not writable by group or others. Otherwise the code falls back to the cache folder.
    if (auto xdg = os::env_var("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        struct stat st {};
        if (::stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return std::filesystem::path(*xdg);
    }
    // No runtime folder of this user's own: a private one inside the user's own cache
    // folder, which no other user can create first.
    std::filesystem::path cache;
    // XDG_CACHE_HOME is used if it is absolute, then HOME/.cache; a relative value is ignored.
    if (auto xdg = os::env_var("XDG_CACHE_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        cache = *xdg;
    } else if (auto home = os::env_var("HOME"); home && !home->empty() && (*home)[0] == '/') {
        cache = std::filesystem::path(*home) / ".cache";
    } else {
        return make_error("no runtime folder: XDG_RUNTIME_DIR is not set, and neither is XDG_CACHE_HOME or HOME");
    }
    std::error_code mk;
    // create_directories also succeeds when the folder already exists.
    std::filesystem::create_directories(cache, mk);
    if (mk) return make_error(fmt::format("cannot create {}: {}", cache.string(), mk.message()));
    std::filesystem::path dir = cache / "ovelo-runtime";
    // EEXIST is tolerated, but what exists is then inspected with lstat. A symlink at that path is
    // therefore not a directory and is refused.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return make_error(fmt::format("cannot inspect {}: {}", dir.string(), errno_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return make_error(fmt::format("{} is not a folder of this user", dir.string()));
    // An existing folder with any group or other permission bits is tightened to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return make_error(fmt::format("cannot restrict {}: {}", dir.string(), errno_text(errno)));
    return dir;
}

Result<std::unique_ptr<SingleInstanceServer>> claim_single_instance(const std::filesystem::path& dir,
                                                                    const std::string& name,
                                                                    const LaunchMessage& message,
                                                                    LaunchReceiver receive, ClaimOptions options,
                                                                    bool* held_elsewhere) {
    const auto lock_path = dir / (name + ".lock");
    const auto socket_path = dir / (name + ".sock");
    const std::string wire = encode_launch_message(message);
    // A single deadline covers every retry of the loop.
    const auto deadline = Clock::now() + options.handover_timeout;
    std::string why;
    for (;;) {
        // The lock file is reopened each turn. O_NOFOLLOW refuses a symlink in its place.
        FileHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock.valid()) return make_error(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));
        // Taking the lock without blocking makes this process the running instance.
        if (::flock(fd_of(lock), LOCK_EX | LOCK_NB) == 0)
            return listen_here(std::move(lock), socket_path, std::move(receive), options.read_timeout);
        // EWOULDBLOCK, meaning the lock is held elsewhere, and EINTR both go on to a hand-over
        // attempt.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return make_error(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text(errno)));
        lock.close();
        // The flag is set as soon as the lock is found held, even if a later step fails.
        if (held_elsewhere) *held_elsewhere = true;

        // A message over the limit would be refused by the listener, so it is rejected before
        // connecting.
        if (wire.size() > kMaxLaunchMessageBytes)
            return make_error("another instance is running, and this launch's arguments are too long to hand over");
        // Each attempt gets the time left, but at least 100 ms. For example, 30 ms left still
        // gives one 100 ms attempt.
        switch (hand_over(socket_path, wire, std::chrono::milliseconds(std::max(remaining_ms(deadline), 100)), why)) {
            // An empty server pointer tells the caller its launch was handed over.
            case Handover::Delivered: return std::unique_ptr<SingleInstanceServer>();
            case Handover::Refused: return make_error("the running instance refused this launch's hand-over");
            case Handover::Foreign:
                return make_error(fmt::format("{} is not this user's: {}", socket_path.string(), why));
            // Retries come 50 ms apart. Since the lock is tried again each turn, a launch takes
            // over itself if the old instance has exited.
            case Handover::Unreachable: break;  // starting up or just ending: try again
        }
        if (Clock::now() >= deadline)
            return make_error(
                fmt::format("another instance holds {} but does not answer: {}", lock_path.string(), why));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace platform::plugins
