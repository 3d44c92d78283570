// Loopback TCP on Winsock, and the server's start-up wait, identity probe and stop
// against a real child server (the helper's "serve" mode).
#include "win_test_util.h"

#include <winsock2.h>

#include <thread>

#include "lib/server.h"

using namespace std::chrono_literals;

namespace {

using namespace wintest;

// A view over the string's bytes without copying them; the string must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Port 0 lets the system choose a free port. The listener is dropped on return, and
// ConnectToAClosedPortIsRefused expects nothing to be listening there afterwards.
os::SocketAddr free_loopback_port() {
    auto l = os::TcpListener::bind({"127.0.0.1", 0});
    EXPECT_TRUE(l) << l.error();
    return *l->local_addr();
}

TEST(WinTcp, BindReportsThePortAndRefusesASecondBind) {
    auto first = os::TcpListener::bind({"127.0.0.1", 0});
    ASSERT_TRUE(first) << first.error();
    auto addr = first->local_addr();
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->ip, "127.0.0.1");
    EXPECT_NE(addr->port, 0);
    // Binding the exact address a live listener holds must fail.
    auto second = os::TcpListener::bind(*addr);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().ends_with("(os error 10048)")) << second.error();  // WSAEADDRINUSE
    EXPECT_FALSE(os::TcpListener::bind({"not an address", 0}));
}

TEST(WinTcp, ConnectToAClosedPortIsRefused) {
    const os::SocketAddr addr = free_loopback_port();
    auto s = os::TcpStream::connect_timeout(addr, 2s);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().ends_with("(os error 10061)")) << s.error();  // WSAECONNREFUSED
}

TEST(WinTcp, WriteReadEndOfStreamAndReadTimeout) {
    auto listener = os::TcpListener::bind({"127.0.0.1", 0});
    ASSERT_TRUE(listener);
    const os::SocketAddr addr = *listener->local_addr();
    std::string received;
    // The peer uses raw Winsock and reads until it has seen '!'. It answers "pong", stays silent
    // for 700 ms, longer than the 300 ms read timeout, then sends "late" and closes.
    std::thread peer([&] {
        SOCKET s = ::accept(static_cast<SOCKET>(listener->native()), nullptr, nullptr);
        char buf[256];
        int n = 0;
        while (received.find('!') == std::string::npos && (n = ::recv(s, buf, sizeof buf, 0)) > 0)
            received.append(buf, static_cast<std::size_t>(n));
        ::send(s, "pong", 4, 0);
        ::Sleep(700);  // silent for longer than the reader's timeout
        ::send(s, "late", 4, 0);
        ::closesocket(s);
    });
    auto stream = os::TcpStream::connect_timeout(addr, 2s);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream->set_read_timeout(300ms));
    ASSERT_TRUE(stream->write_all(bytes("ping!")));
    std::uint8_t buf[16];
    std::string got;
    // A single read may return fewer than four bytes, so this loops until "pong" is complete.
    while (got.size() < 4) {
        auto n = stream->read(buf);
        ASSERT_TRUE(n) << n.error();
        ASSERT_GT(*n, 0u);
        got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, "pong");
    // The peer is still in its 700 ms silence, so this read must fail with the timeout error
    // rather than return 0.
    auto timed_out = stream->read(buf);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().ends_with("(os error 10060)")) << timed_out.error();  // WSAETIMEDOUT
    // The longer timeout lets "late" and the close arrive; a read of 0 then marks the end of the
    // stream.
    ASSERT_TRUE(stream->set_read_timeout(5s));
    std::string rest;
    for (;;) {
        auto n = stream->read(buf);
        ASSERT_TRUE(n) << n.error();
        if (*n == 0) break;
        rest.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(rest, "late");
    // received is written by the peer thread, so it is checked only after the join.
    peer.join();
    EXPECT_EQ(received, "ping!");
}

// The helper server with the environment the shell gives its server.
os::Command server_command(const os::SocketAddr& addr, const std::string& id, const fs::path& log,
                           std::vector<std::string> extra = {}) {
    // Extra arguments follow "serve", as with "wrong" below. Standard output and error share one
    // append handle on the log.
    os::Command c = helper_command({"serve"});
    for (auto& a : extra) c.args.push_back(std::move(a));
    c.env = {{"HOSTNAME", "127.0.0.1"}, {"PORT", std::to_string(addr.port)}, {"OVELO_DESKTOP_INSTANCE_ID", id}};
    auto out = os::open_append(log);
    EXPECT_TRUE(out);
    auto err = out->duplicate();
    EXPECT_TRUE(err);
    c.stdin_ = os::Stdio::null();
    c.stdout_ = os::Stdio::from(std::move(*out));
    c.stderr_ = os::Stdio::from(std::move(*err));
    c.creation_flags = CREATE_NO_WINDOW;
    return c;
}

// Any 64-character id works; the probe test below uses 64 'd' characters as a mismatching one.
const std::string kId = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(WinServer, StartupWaitProbeAndStopAgainstARealChildServer) {
    TempDir tmp;
    const os::SocketAddr addr = free_loopback_port();
    auto child = os::spawn_process(server_command(addr, kId, tmp / "server.log"));
    ASSERT_TRUE(child) << child.error();
    // Read before the child moves into the guard.
    const std::uint32_t pid = child->id();
    // Released at the end of the test at the latest, the guard stops the server.
    ovelo::ServerProcessGuard guard(std::move(*child));

    // The last argument is the deadline in seconds, as the "within 1 seconds" message in the next
    // test shows.
    const platform::Status started = ovelo::wait_for_server_start(*guard.child, addr, kId, tmp / "server.log", 20);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(ovelo::probe_server_identity(addr, kId, 1s, 2s));
    // A server running for another id answers 204, which the probe reports as an unexpected
    // response.
    auto other = ovelo::probe_server_identity(addr, std::string(64, 'd'), 1s, 2s);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "unexpected response: HTTP/1.1 204 No Content");
    EXPECT_EQ(read_file(tmp / "server.log"), "serve: listening\n");

    // The stop runs taskkill.exe to its end, then terminates the child and waits for it.
    ovelo::stop_server_process(guard);
    // The stop empties guard.child, which is also why a second stop does nothing.
    EXPECT_FALSE(guard.child.has_value());
    // If the process can no longer be opened it is gone; if it can, it must already be signalled.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process) {
        EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        ::CloseHandle(process);
    }
    // After the stop nothing listens on the port, so the probe fails at connect.
    auto refused = ovelo::probe_server_identity(addr, kId, 1s, 1s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("connect failed: ")) << refused.error();
    ovelo::stop_server_process(guard);  // a second stop does nothing
}

TEST(WinServer, StartupWaitFailures) {
    TempDir tmp;
    const fs::path log = tmp / "server.log";
    const std::string log_text = text_of(log);
    {
        // A server that answers for another instance never passes; the deadline ends the wait.
        const os::SocketAddr addr = free_loopback_port();
        auto child = os::spawn_process(server_command(addr, kId, log, {"wrong"}));
        ASSERT_TRUE(child) << child.error();
        ovelo::ServerProcessGuard guard(std::move(*child));
        // With a 1-second deadline, the message must include the last probe error and the log
        // path.
        auto waited = ovelo::wait_for_server_start(*guard.child, addr, kId, log, 1);
        ASSERT_FALSE(waited);
        EXPECT_TRUE(waited.error().starts_with("Ovelo Durer server did not start within 1 seconds ("))
            << waited.error();
        EXPECT_NE(waited.error().find("last: unexpected response: HTTP/1.1 204 No Content); see " + log_text),
                  std::string::npos)
            << waited.error();
    }
    {
        // A child that ends first: its full exit code is in the message.
        os::Command c = helper_command({"exit", "0xc0000135"});
        auto child = os::spawn_process(std::move(c));
        ASSERT_TRUE(child);
        // The child has ended before the wait starts, so the wait must report the early exit with
        // its full hexadecimal code.
        ASSERT_TRUE(child->wait());
        auto waited = ovelo::wait_for_server_start(*child, free_loopback_port(), kId, log, 5);
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), "Ovelo Durer server exited early with exit code: 0xc0000135; see " + log_text);
    }
}

TEST(WinServer, ServerPathEnvWithThisProcessPath) {
    // The shell's own PATH as Windows gives it, with the ";" and quote rules.
    const fs::path runtime = fs::path(LR"(C:\Apps\Ovelo;x\resources/node/node.exe)");
    const std::wstring own = LR"(C:\A;"C:\some;dir";;C:\B)";
    ScopedEnv path(L"PATH", &own);
    // The runtime folder comes first, quoted; this process's PATH follows unchanged, with its
    // quotes and empty entry kept.
    EXPECT_EQ(ovelo::server_path_env(runtime, os::env_var("PATH"), true),
              R"("C:\Apps\Ovelo;x\resources/node";C:\A;"C:\some;dir";;C:\B)");
    // A lone high surrogate is not valid UTF-16, so env_var reports no value.
    const std::wstring not_unicode = L"C:\\A\xD800";
    ScopedEnv bad(L"PATH", &not_unicode);
    EXPECT_EQ(os::env_var("PATH"), std::nullopt);
    // Without a readable PATH, only the quoted runtime folder and a ";" remain.
    EXPECT_EQ(ovelo::server_path_env(runtime, os::env_var("PATH"), true), R"("C:\Apps\Ovelo;x\resources/node";)");
    // The runtime path is "resources/node/node.exe" appended to the given folder.
    EXPECT_EQ(ovelo::server_runtime_path(fs::path(LR"(C:\Apps)")).string(), R"(C:\Apps\resources/node/node.exe)");
}

}  // namespace
