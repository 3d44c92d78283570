// The identity probe against scripted loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/server.h"
#include "server_test_util.h"

using namespace std::chrono_literals;
using servertest::Answer;
using servertest::CannedServer;

namespace {

// A fixed id of 64 characters, the same length as the all-'a' value that the "another instance"
// case must reject.
const std::string kId = "3f9a0c1e5b7d2468ace13579bdf02468ace13579bdf02468ace13579bdf0246a";

// Maps a probe to "ok" or its error text; the third argument is fixed at 1s and `io` comes from
// the caller, and the "no response within" messages show that `io`.
std::string probe(const CannedServer& server, std::chrono::milliseconds io = 1s) {
    auto r = ovelo::probe_server_identity(server.addr(), kId, 1s, io);
    return r.ok() ? "ok" : r.error();
}

TEST(IdentityProbe, JudgesTheAnswer) {
    const std::string head = "HTTP/1.1 204 No Content\r\n";
    std::string long_line;
    for (int i = 0; i < 100; ++i) long_line += "\xC3\xA9";  // 100 × "é"
    std::string cut;
    // Eighty two-byte characters: the first line in a message is cut by characters, not bytes, so
    // the 100-character line shrinks to these 160 bytes.
    for (int i = 0; i < 80; ++i) cut += "\xC3\xA9";

    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Only status 204 on HTTP/1.0 or 1.1 passes, and only with the header before the blank line
    // that ends the head. The header name matches in any case, with blanks and tabs trimmed around
    // the value, but the value itself must match exactly; a later matching copy of the header is
    // enough. Errors quote the first line trimmed, with invalid bytes replaced, cut to 80
    // characters.
    const Case cases[] = {
        {"plain", head + "x-ovelo-desktop-instance: " + kId + "\r\n\r\n", "ok"},
        {"any case, blanks and tabs around the value", head + "X-Ovelo-DESKTOP-Instance: \t " + kId + " \t\r\n\r\n",
         "ok"},
        {"HTTP/1.0", "HTTP/1.0 204 No Content\r\nx-ovelo-desktop-instance:" + kId + "\r\n\r\n", "ok"},
        {"after other headers",
         head + "Date: today\r\nx-ovelo-desktop-instance: nope\r\nx-ovelo-desktop-instance: " + kId +
             "\r\nConnection: close\r\n\r\n",
         "ok"},
        {"another instance", head + "x-ovelo-desktop-instance: " + std::string(64, 'a') + "\r\n\r\n",
         "unexpected response: HTTP/1.1 204 No Content"},
        {"value differs in case", head + "x-ovelo-desktop-instance: " + std::string(kId.size(), 'A') + "\r\n\r\n",
         "unexpected response: HTTP/1.1 204 No Content"},
        {"status 200", "HTTP/1.1 200 OK\r\nx-ovelo-desktop-instance: " + kId + "\r\n\r\n",
         "unexpected response: HTTP/1.1 200 OK"},
        {"nothing after the code", "HTTP/1.1 204\r\nx-ovelo-desktop-instance: " + kId + "\r\n\r\n",
         "unexpected response: HTTP/1.1 204"},
        {"HTTP/2", "HTTP/2 204 \r\nx-ovelo-desktop-instance: " + kId + "\r\n\r\n", "unexpected response: HTTP/2 204"},
        {"blank before the colon", head + "x-ovelo-desktop-instance : " + kId + "\r\n\r\n",
         "unexpected response: HTTP/1.1 204 No Content"},
        {"line starts with a blank", head + " x-ovelo-desktop-instance: " + kId + "\r\n\r\n",
         "unexpected response: HTTP/1.1 204 No Content"},
        {"header in the body", head + "Content-Length: 92\r\n\r\nx-ovelo-desktop-instance: " + kId + "\r\n",
         "unexpected response: HTTP/1.1 204 No Content"},
        {"no blank line before the end", head + "x-ovelo-desktop-instance: " + kId + "\r\n",
         "unexpected response: HTTP/1.1 204 No Content"},
        {"invalid UTF-8 after the blank line", head + "x-ovelo-desktop-instance: " + kId + "\r\n\r\n\xFF",
         "unexpected response: HTTP/1.1 204 No Content"},
        {"invalid UTF-8 in the status line", "HTTP/1.1 500 \xFFOops\r\n\r\n",
         "unexpected response: HTTP/1.1 500 \xEF\xBF\xBDOops"},
        {"first line trimmed", " \t HTTP/1.1 503 Busy \t\r\n\r\n", "unexpected response: HTTP/1.1 503 Busy"},
        {"first line cut to 80 characters", long_line + "\r\n\r\n", "unexpected response: " + cut},
        {"closed without a byte", "", "empty response"},
        {"blank first line", "\r\nHTTP/1.1 204 No Content\r\n\r\n", "empty response"},
    };
    for (const auto& c : cases) {
        // A new server per case, each giving its single canned answer to one connection.
        CannedServer server({Answer{c.bytes}});
        EXPECT_EQ(probe(server), c.expected) << c.name;
    }
}

TEST(IdentityProbe, SendsTheRequestExactly) {
    CannedServer server({servertest::good_answer(kId)});
    ASSERT_EQ(probe(server), "ok");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /api/desktop/identity HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(server.addr().port) + "\r\nConnection: close\r\n\r\n");
}

TEST(IdentityProbe, StopsReadingAtTheBlankLineOrTheSizeLimit) {
    // Both servers keep the connection open: only the probe's own limits end the reading.
    CannedServer answered({Answer{servertest::good_answer(kId).bytes, true}});
    EXPECT_EQ(probe(answered, 3s), "ok");

    // Nine thousand bytes with no blank line, sent on a connection that stays open.
    CannedServer endless({Answer{"HTTP/1.1 200 OK\r\nx-filler: " + std::string(9000, 'a'), true}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(endless, 3s), "unexpected response: HTTP/1.1 200 OK");
    // The probe ends within 2s although its io limit is 3s, so the size limit stopped the reading,
    // not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(IdentityProbe, ConnectionAndTimeoutFailures) {
    platform::os::SocketAddr closed;
    {
        // The server is destroyed at the end of this scope, leaving an address on which a connect
        // is expected to be refused.
        CannedServer gone({});
        closed = gone.addr();
    }
    auto refused = ovelo::probe_server_identity(closed, kId, 1s, 1s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "connect failed: Connection refused (os error 111)");

    // A server that takes the connection and never sends a byte.
    CannedServer silent({Answer{"", true, true}});
    EXPECT_EQ(probe(silent, 300ms), "no response within 300ms: Resource temporarily unavailable (os error 11)");
}

// A peer that trickles its answer one byte at a time gets one time limit for the whole
// exchange, not a fresh one per byte.
TEST(IdentityProbe, OneDeadlineForTheWholeAnswer) {
    servertest::Answer trickle = servertest::good_answer(kId);
    trickle.per_byte = 100ms;  // about 100 bytes: ten seconds in all
    CannedServer server({trickle});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(server, 1s), "no response within 1s: Resource temporarily unavailable (os error 11)");
    // The probe gives up near its 1s limit rather than after the ten seconds the trickle would
    // take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(IdentityProbe, AStopRequestEndsTheWaitForAnAnswer) {
    CannedServer silent({Answer{"", true, true}});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The fifth argument is polled as a stop request: it becomes true after 200ms, well inside the
    // 30s io limit, so only the stop can end the wait this soon.
    auto r = ovelo::probe_server_identity(silent.addr(), kId, 1s, 30s, [&] { return stop.load(); });
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions, since an assertion returning early would otherwise destroy a
    // joinable thread, and that calls std::terminate.
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ovelo::kProbeStopped);
    EXPECT_LT(took, 5s);
}

TEST(ShortDuration, AsMessagesShowIt) {
    // Whole seconds show as "Ns" and anything below a second as "Nms"; a fraction of a second is
    // written as a decimal with no trailing zeros, so 1500ms gives "1.5s" and 1250ms gives
    // "1.25s", and 90s stays in seconds rather than becoming minutes.
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {2s, "2s"}, {500ms, "500ms"}, {200ms, "200ms"}, {1500ms, "1.5s"}, {1250ms, "1.25s"}, {90s, "90s"}, {1ms, "1ms"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(ovelo::short_duration_text(d), text);
}

}  // namespace
