// The start-up wait with real child processes, and the tail of server.log.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "lib/server.h"
#include "server_test_util.h"

using namespace std::chrono_literals;
using servertest::CannedServer;
namespace fs = std::filesystem;
namespace os = platform::os;

namespace {

// A fresh 64-hex-digit id for each run of this test program; probes accept only answers that carry
// it.
const std::string kId = servertest::random_id();

os::Child spawn_or_fail(os::Command c) {
    auto child = os::spawn_process(std::move(c));
    EXPECT_TRUE(child.ok()) << child.error();
    return std::move(child.value());
}

os::Command node(const fs::path& script, std::vector<std::string> args = {}) {
    os::Command c = os::new_process("node");
    os::process_arg(c, script.string());
    for (auto& a : args) os::process_arg(c, std::move(a));
    return c;
}

// A child that stays alive for 30 s, so a wait can only end by deadline, stop request, probe
// result or a failed exit check, never by the child exiting.
os::Command sleeper() {
    os::Command c = os::new_process("sleep");
    os::process_arg(c, "30");
    return c;
}

TEST(StartupWait, SucceedsOnceTheRealServerAnswers) {
    os::SocketAddr addr;
    {
        // Binding port 0 picks a free port; the listener closes at the end of the block so the
        // node server can take that port.
        auto l = os::TcpListener::bind({"127.0.0.1", 0});
        addr = *l->local_addr();
    }
    os::Command c = node(fs::path(OVELO_SOURCE_DIR) / "server" / "desktop-server.cjs");
    c.env = {{"HOSTNAME", "127.0.0.1"}, {"PORT", std::to_string(addr.port)}, {"OVELO_DESKTOP_INSTANCE_ID", kId}};
    c.stdout_ = os::Stdio::null();
    c.new_process_group = true;
    os::Child child = spawn_or_fail(std::move(c));
    EXPECT_TRUE(ovelo::wait_for_server_start(child, addr, kId, "/tmp/server.log", 30).ok());
    // Another instance's id is refused by the same server.
    auto other = ovelo::probe_server_identity(addr, std::string(64, 'd'), 1s, 2s);
    // The real server answers 204 without the matching id, so the probe fails and reports the
    // status line it got.
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "unexpected response: HTTP/1.1 204 No Content");
    // The server leads its own group, so the whole tree is ended, not just node.
    os::kill_process_tree(child);
}

TEST(StartupWait, ChildThatExitsFirst) {
    ostest::TempDir dir;
    const fs::path log = dir / "server.log";
    auto out = os::open_append(log);
    ASSERT_TRUE(out.ok());
    // stdout and stderr share one append handle to server.log, so the tail read below sees both
    // streams.
    auto err = out->duplicate();
    os::Command c = node(servertest::fixture("exit-early.cjs"), {"1"});
    c.stdout_ = os::Stdio::from(std::move(out.value()));
    c.stderr_ = os::Stdio::from(std::move(err.value()));
    os::Child child = spawn_or_fail(std::move(c));
    // An empty script with an empty `rest` answer closes every connection without a byte, so no
    // probe succeeds and only the child's exit can end the wait.
    CannedServer nobody_home({}, servertest::Answer{""});  // answers every probe with nothing

    auto waited = ovelo::wait_for_server_start(child, nobody_home.addr(), kId, log, 30);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), "Ovelo Durer server exited early with exit code: 1; see " + log.string());
    // The tail is the trimmed text of server.log, with the fixture's two lines.
    EXPECT_EQ(ovelo::read_server_log_tail(log), "fixture: starting\nfixture: cannot start, giving up");
}

TEST(StartupWait, ChildThatExitsWhileTheProbeSucceeds) {
    // The shell blocks reading one line and exits with code 0 once its stdin reaches end of file.
    os::Command c = os::new_process("sh");
    os::process_arg(c, "-c");
    os::process_arg(c, "read x; exit 0");
    // The child ends when its input closes: right before the probe gets its answer.
    int pipe_fds[2];
    // O_CLOEXEC keeps the write end out of the child; if the child inherited it, closing it here
    // would never give the shell end of file.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    c.stdin_ = os::Stdio::from(os::FileHandle(pipe_fds[0]));
    os::Child child = spawn_or_fail(std::move(c));
    const pid_t pid = static_cast<pid_t>(child.id());
    servertest::Answer answer = servertest::good_answer(kId);
    // Runs on the server thread after the request is read and before the good answer is sent: the
    // child is made to exit first, so a successful probe arrives only after the child has ended.
    answer.before = [&] {
        ::close(pipe_fds[1]);
        ostest::eventually([&] { return !ostest::process_alive(pid); }, 5s);
    };
    CannedServer server({answer});

    auto waited = ovelo::wait_for_server_start(child, server.addr(), kId, "/logs/server.log", 30);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), "Ovelo Durer server exited during startup with exit code: 0; see /logs/server.log");
    // Exactly one probe ran, and it got the good answer; the wait still fails because the child
    // had already exited.
    EXPECT_EQ(server.connections(), 1u);
}

TEST(StartupWait, DeadlineWithoutAnAnswer) {
    os::Child child = spawn_or_fail(sleeper());
    os::SocketAddr closed;
    {
        // The server is destroyed at the end of the block, so its port is closed and connections
        // are refused.
        CannedServer gone({});
        closed = gone.addr();
    }
    // With a limit of 0 seconds, no probe runs at all.
    auto none = ovelo::wait_for_server_start(child, closed, kId, "/logs/server.log", 0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(),
              "Ovelo Durer server did not start within 0 seconds (0 probes, last: no probe ran); see /logs/server.log");

    const auto start = std::chrono::steady_clock::now();
    auto refused = ovelo::wait_for_server_start(child, closed, kId, "/logs/server.log", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused.ok());
    std::smatch m;
    const std::string text = refused.error();
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(R"(Ovelo Durer server did not start within 1 seconds \((\d+) probes, )"
                   R"(last: connect failed: Connection refused \(os error 111\)\); see /logs/server.log)")))
        << text;
    // Refused probes come back at once and the next one follows 25 ms later.
    EXPECT_GE(std::stoi(m[1]), 10);
    // Over 1 s with 25 ms between probes that return at once, there are at most 1000 / 25 + 1 = 41
    // probes; the low bound of 10 leaves room for a slow machine.
    EXPECT_LE(std::stoi(m[1]), 41);
    // The wait lasts the whole second, but no probe may run far past it.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2s);
    os::kill_process_tree(child);
}

// The deadline is a hard limit: a server that accepts and never answers does not stretch
// the wait by a probe's whole read limit.
TEST(StartupWait, NoProbeOutlastsTheDeadline) {
    os::Child child = spawn_or_fail(sleeper());
    // Answer{"", true, true} keeps the connection open and stays silent: the probe connects, sends
    // its request and gets no reply.
    CannedServer silent({}, servertest::Answer{"", true, true});
    const auto start = std::chrono::steady_clock::now();
    auto waited = ovelo::wait_for_server_start(child, silent.addr(), kId, "/logs/server.log", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(waited.ok());
    EXPECT_TRUE(std::regex_match(waited.error(),
                                 std::regex(R"(Ovelo Durer server did not start within 1 seconds \(1 probes, last: )"
                                            R"(no response within \d+ms: .*\); see /logs/server.log)")))
        << waited.error();
    // The only probe hangs, so the deadline cuts it off; 1900 ms allows for that cut plus
    // scheduling slack.
    EXPECT_LT(took, 1900ms);
    os::kill_process_tree(child);
}

TEST(StartupWait, AStopRequestEndsTheWaitWhateverItIsDoing) {
    os::Child child = spawn_or_fail(sleeper());
    CannedServer silent({}, servertest::Answer{"", true, true});
    // The stop flag is raised from another thread after 300 ms, while the single probe is still
    // hanging on the silent server.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto waited =
        ovelo::wait_for_server_start(child, silent.addr(), kId, "/logs/server.log", 90, [&] { return stop.load(); });
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), ovelo::kWaitStopped);
    // The wait ends long before its 90 s limit: well under 1.5 s, against the 300 ms stop.
    EXPECT_LT(took, 1500ms);
    os::kill_process_tree(child);
}

TEST(StartupWait, AFailedExitCheckEndsTheWait) {
    os::Child child = spawn_or_fail(sleeper());
    ::kill(static_cast<pid_t>(child.id()), SIGKILL);
    ::waitpid(static_cast<pid_t>(child.id()), nullptr, 0);  // reaped behind the handle's back
    // The server answers correctly, so only the failed exit check can end this wait: waitpid on a
    // pid that has already been reaped fails with ECHILD.
    CannedServer server({}, servertest::good_answer(kId));
    auto waited = ovelo::wait_for_server_start(child, server.addr(), kId, "/logs/server.log", 30);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), "No child processes (os error 10)");
}

// A failed start on a full disk leaves an empty server.log: the message says why.
TEST(DiskSpaceNote, NamesAFullDisk) {
    ostest::TempDir dir;
    // An empty note means there is room; the note is only filled in when the disk is full.
    EXPECT_EQ(ovelo::disk_space_note(dir.path()), "");  // the test machine's disk has room
    // A small private file system, filled up, in a child with a mount namespace of its own.
    const std::string text = servertest::text_from_child([&] {
        std::string note = "skip";
        const std::string folder = dir.path().string();
        // Mounts are made recursively private first so the 256 KiB tmpfs over the temp folder
        // stays inside this namespace; any failure leaves "skip".
        if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0) {
            if (FILE* f = std::fopen((folder + "/filler").c_str(), "w")) {
                std::string block(4096, 'x');
                // 4 KiB blocks are written and flushed one by one until a write or flush comes up
                // short, which means the file system is full.
                while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {}
                std::fclose(f);
            }
            // The note has to be computed inside the child, the only place where the full tmpfs is
            // mounted.
            note = ovelo::disk_space_note(folder);
        }
        return note;
    });
    if (text == "skip") GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(text, " (the disk holding " + dir.path().string() + " is full: 0 bytes free)");
}

TEST(ServerLogTail, AFifoReadsAsNothingWithoutWaiting) {
    ostest::TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, so this returning at all
    // shows the tail reader does not wait on one.
    ASSERT_EQ(::mkfifo((dir / "server.log").c_str(), 0600), 0);
    EXPECT_EQ(ovelo::read_server_log_tail(dir / "server.log"), "");
}

TEST(ServerLogTail, LastKilobyteTrimmedAndReadLossily) {
    ostest::TempDir dir;
    // A missing file reads as an empty tail.
    EXPECT_EQ(ovelo::read_server_log_tail(dir / "missing.log"), "");

    ostest::write_file(dir / "short.log", "\n  started on port 38471\nready  \n\n");
    // Surrounding whitespace and blank lines are trimmed; the newline between lines is kept.
    EXPECT_EQ(ovelo::read_server_log_tail(dir / "short.log"), "started on port 38471\nready");

    // 2,000 bytes of "é" then 23 more: the last 1,024 start in the middle of a character.
    std::string big;
    for (int i = 0; i < 1000; ++i) big += "\xC3\xA9";
    // That makes 2000 + 22 + 1 = 2023 bytes; the last 1,024 start at offset 999, which is the
    // second byte of an "é".
    big += std::string(22, 'x') + "\n";
    ostest::write_file(dir / "big.log", big);
    // The lone continuation byte reads lossily as U+FFFD, followed by 500 whole "é", the 22 x's,
    // and the final newline, which is trimmed.
    std::string expected = "\xEF\xBF\xBD";
    for (int i = 0; i < 500; ++i) expected += "\xC3\xA9";
    expected += std::string(22, 'x');
    EXPECT_EQ(ovelo::read_server_log_tail(dir / "big.log"), expected);
}

}  // namespace
