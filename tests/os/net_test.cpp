// Loopback TCP with real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "os_test_util.h"
#include "platform/os.h"

namespace os = platform::os;
using namespace std::chrono_literals;

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

os::TcpListener listen_any() {
    auto l = os::TcpListener::bind({"127.0.0.1", 0});
    EXPECT_TRUE(l.ok()) << l.error();
    return std::move(l.value());
}

TEST(Tcp, BindReportsThePortAndRefusesASecondBind) {
    auto l = listen_any();
    auto addr = l.local_addr();
    ASSERT_TRUE(addr.ok());
    EXPECT_EQ(addr->ip, "127.0.0.1");
    EXPECT_NE(addr->port, 0);

    auto second = os::TcpListener::bind(*addr);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Address already in use (os error 98)");

    EXPECT_FALSE(os::TcpListener::bind({"not-an-ip", 0}).ok());
}

TEST(Tcp, ConnectToAClosedPortIsRefused) {
    os::SocketAddr addr;
    {
        auto l = listen_any();
        addr = *l.local_addr();
    }
    auto s = os::TcpStream::connect_timeout(addr, 1s);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Connection refused (os error 111)");
}

TEST(Tcp, WriteReadAndEndOfStream) {
    auto l = listen_any();
    const auto addr = *l.local_addr();
    std::thread server([fd = static_cast<int>(l.native())] {
        const int c = ::accept(fd, nullptr, nullptr);
        char buf[64];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        std::string reply = "echo:" + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    auto s = os::TcpStream::connect_timeout(addr, 1s);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s->set_read_timeout(2s).ok());
    ASSERT_TRUE(s->set_write_timeout(2s).ok());
    ASSERT_TRUE(s->write_all(bytes("hello")).ok());
    std::string got;
    std::array<std::uint8_t, 8> buf{};
    for (;;) {
        auto n = s->read(buf);
        ASSERT_TRUE(n.ok()) << n.error();
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    server.join();
    EXPECT_EQ(got, "echo:hello");
}

TEST(Tcp, ReadTimeoutEndsASilentWait) {
    auto l = listen_any();  // the kernel accepts the connection; nobody ever answers
    auto s = os::TcpStream::connect_timeout(*l.local_addr(), 1s);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->set_read_timeout(150ms).ok());
    std::array<std::uint8_t, 16> buf{};
    const auto start = std::chrono::steady_clock::now();
    auto n = s->read(buf);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 1s);
}

}  // namespace

namespace {

// A listener that a child process holds (bound by this program, then handed down):
// the owner check looks at descriptors, not at who called bind.
TEST(ListenerOwner, OnlyTheProcessTreeThatHoldsTheSocketOwnsThePort) {
    auto port_of = [](const os::TcpListener& l) { return l.local_addr()->port; };

    // This program holds the listener; a child that does not hold it does not own the port.
    auto mine = os::TcpListener::bind({"127.0.0.1", 0});
    ASSERT_TRUE(mine.ok());
    os::Command sleeper = os::new_process("sleep");
    os::process_arg(sleeper, "30");
    auto child = os::spawn_process(std::move(sleeper));
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(os::loopback_listener_in_tree(child->id(), port_of(*mine)).value(), false);
    EXPECT_EQ(os::loopback_listener_in_tree(os::current_process_id(), port_of(*mine)).value(), true);
    os::kill_process_tree(*child);

    // A grandchild that holds the socket: the port belongs to the tree below the child.
    auto held = os::TcpListener::bind({"127.0.0.1", 0});
    ASSERT_TRUE(held.ok());
    const std::uint16_t port = port_of(*held);
    const int inherited = ::fcntl(static_cast<int>(held->native()), F_DUPFD, 3);  // no close-on-exec
    ASSERT_GE(inherited, 3);
    ASSERT_LT(inherited, 10);  // the shell names it with one digit
    os::Command shell = os::new_process("sh");
    os::process_arg(shell, "-c");
    os::process_arg(shell,
                    "sleep 30 <&" + std::to_string(inherited) + " & exec " + std::to_string(inherited) + "<&- ; wait");
    auto tree = os::spawn_process(std::move(shell));
    ::close(inherited);
    ASSERT_TRUE(tree.ok()) << tree.error();
    held->close();
    ASSERT_TRUE(ostest::eventually([&] { return os::loopback_listener_in_tree(tree->id(), port).value(); }));
    os::Command other = os::new_process("sleep");
    os::process_arg(other, "30");
    auto outsider = os::spawn_process(std::move(other));  // a sibling of the holder
    ASSERT_TRUE(outsider.ok());
    EXPECT_EQ(os::loopback_listener_in_tree(outsider->id(), port).value(), false);
    os::kill_process_tree(*outsider);
    os::kill_process_tree(*tree);

    // Nobody listening: nobody owns it.
    EXPECT_EQ(os::loopback_listener_in_tree(os::current_process_id(), port).value(), false);
}

// An IPv6 listener on the same port number, held outside the server's tree (another
// user's [::]:port, say), does not take what connects to 127.0.0.1:port: the server
// still owns its port.
struct Ipv6Case {
    const char* name;
    const char* address;
};
void PrintTo(const Ipv6Case& c, std::ostream* os) { *os << c.name; }

class ListenerBeside : public ::testing::TestWithParam<Ipv6Case> {};

TEST_P(ListenerBeside, AnotherAddressFamilyOnTheSameNumberIsNotThePort) {
    // The server: a child that holds a listener on 127.0.0.1, bound here and handed down.
    auto held = os::TcpListener::bind({"127.0.0.1", 0});
    ASSERT_TRUE(held.ok());
    const std::uint16_t port = held->local_addr()->port;
    const int inherited = ::fcntl(static_cast<int>(held->native()), F_DUPFD, 3);  // no close-on-exec
    ASSERT_GE(inherited, 3);
    ASSERT_LT(inherited, 10);
    os::Command shell = os::new_process("sh");
    os::process_arg(shell, "-c");
    os::process_arg(shell, "exec sleep 30");
    auto server = os::spawn_process(std::move(shell));
    ::close(inherited);
    held->close();
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(ostest::eventually([&] { return os::loopback_listener_in_tree(server->id(), port).value(); }));

    // The stranger: this program, outside the server's tree, IPv6 only, same number.
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(v6, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ASSERT_EQ(::inet_pton(AF_INET6, GetParam().address, &a.sin6_addr), 1);
    if (::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(v6);
        os::kill_process_tree(*server);
        GTEST_SKIP() << "no IPv6 here: " << std::strerror(errno);
    }
    ASSERT_EQ(::listen(v6, 4), 0);

    EXPECT_EQ(os::loopback_listener_in_tree(server->id(), port).value(), true);
    os::kill_process_tree(*server);
    // Once the server is gone, the IPv6 listener alone is no listener on 127.0.0.1:port.
    EXPECT_EQ(os::loopback_listener_in_tree(os::current_process_id(), port).value(), false);
    ::close(v6);
}

INSTANTIATE_TEST_SUITE_P(Ipv6, ListenerBeside,
                         ::testing::Values(Ipv6Case{"Wildcard", "::"}, Ipv6Case{"Loopback", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
