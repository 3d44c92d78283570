// The single-instance channel, across real processes: this test program starts copies
// of itself in a child mode (chosen by environment variables, before any test runs).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../platform/src/plugins/internal.h"
#include "platform/headless.h"
#include "platform/plugins.h"
#include "plugins/support.h"
#include "support/test_support.h"

extern char** environ;

namespace pl = platform::plugins;
using namespace std::chrono_literals;
using plugins_test::TempDir;

namespace {

// ---- child mode ------------------------------------------------------------------
// OVELO_SI_DIR: folder of the lock and socket; OVELO_SI_MODE: "primary" (claims, writes
// "ready" and every received message to OVELO_SI_LOG, then waits to be killed),
// "second" (claims; exits 0 when it handed over, 3 when it became the primary) or
// "app" (builds an application with the single-instance plugin, identifier "app",
// runtime folder OVELO_SI_DIR; writes "handed over" to OVELO_SI_LOG when told it handed
// over; exits 3 if building returns at all).

std::vector<std::string> own_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string a;
    while (std::getline(in, a, '\0')) out.push_back(a);
    return out;
}

void append_line(const std::string& path, const std::string& line) {
    std::ofstream(path, std::ios::app) << line << "\n";
}

void run_child_if_asked() {
    const char* dir = std::getenv("OVELO_SI_DIR");
    const char* mode = std::getenv("OVELO_SI_MODE");
    if (!dir || !mode) return;
    if (std::string(mode) == "app") {
        setenv("XDG_RUNTIME_DIR", dir, 1);
        platform::ShellContext ctx;
        ctx.identifier = "app";
        platform::AppBuilder b;
        const std::string log = std::getenv("OVELO_SI_LOG") ? std::getenv("OVELO_SI_LOG") : "/dev/null";
        b.plugin(platform::single_instance_plugin(
            [](const platform::AppHandle&, auto, auto) {},
            [log](const platform::AppHandle& app) { append_line(log, app ? "handed over" : "handed over, no app"); }));
        auto app = b.build(ctx, platform::make_headless_backend());
        if (!app) std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        std::_Exit(app ? 3 : 2);
    }
    std::string log = std::getenv("OVELO_SI_LOG") ? std::getenv("OVELO_SI_LOG") : "/dev/null";
    pl::LaunchMessage self{own_args(), std::filesystem::current_path().string()};
    auto server = pl::claim_single_instance(dir, "app", self, [log](pl::LaunchMessage m) {
        std::string line = "cwd=" + m.cwd;
        for (auto& a : m.args) line += "|" + a;
        append_line(log, line);
    });
    if (!server) {
        std::fprintf(stderr, "claim failed: %s\n", server.error().c_str());
        std::_Exit(2);
    }
    if (!*server) std::_Exit(0);
    if (std::string(mode) == "second") std::_Exit(3);
    append_line(log, "ready");
    for (;;) pause();
}

// Runs once the test program has started, before any test.
class ChildMode : public ::testing::Environment {
    void SetUp() override { run_child_if_asked(); }
};
[[maybe_unused]] auto* const child_mode = ::testing::AddGlobalTestEnvironment(new ChildMode);

// Starts this program in child mode; `extra` are additional arguments.
pid_t spawn_child(const std::filesystem::path& dir, const std::string& mode, const std::string& log,
                  const std::vector<std::string>& extra, const std::filesystem::path& cwd) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back("OVELO_SI_DIR=" + dir.string());
    env_store.push_back("OVELO_SI_MODE=" + mode);
    env_store.push_back("OVELO_SI_LOG=" + log);
    std::vector<std::string> args_store{"/proc/self/exe"};
    for (auto& a : extra) args_store.push_back(a);
    std::vector<char*> argv, envp;
    for (auto& a : args_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The child's exit code, or -1 when it did not end within the timeout.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<pl::LaunchMessage> got;
    pl::LaunchReceiver receiver() {
        return [this](pl::LaunchMessage msg) {
            std::lock_guard l(m);
            got.push_back(std::move(msg));
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds t) {
        std::unique_lock l(m);
        return cv.wait_for(l, t, [&] { return got.size() >= n; });
    }
};

// Sends raw bytes to the socket and gives the one-byte answer ("" when the peer closed).
std::string send_raw(const std::filesystem::path& sock, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    ::close(fd);
    return n == 1 ? std::string(1, c) : std::string();
}

}  // namespace

TEST(LaunchMessage, RoundTripsArgumentsAndFolder) {
    pl::LaunchMessage m{{"/usr/bin/app", "--autostart", "", "ünïcode with spaces"}, "/home/u/some folder"};
    auto back = pl::decode_launch_message(pl::encode_launch_message(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->args, m.args);
    EXPECT_EQ(back->cwd, m.cwd);
}

TEST(LaunchMessage, RefusesMalformedInput) {
    auto good = pl::encode_launch_message({{"a", "b"}, "/"});
    auto with_len = [](std::string s, std::uint32_t len) {
        for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
        return s;
    };
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    std::string truncated = with_len(good.substr(0, good.size() - 1), static_cast<std::uint32_t>(good.size() - 9));
    std::string not_utf8 = pl::encode_launch_message({{"ok", std::string("\xc3\x28", 2)}, "/"});
    std::string with_nul = pl::encode_launch_message({{std::string("a\0b", 3)}, "/"});
    std::string too_big = pl::encode_launch_message({{std::string(pl::kMaxLaunchMessageBytes, 'a')}, "/"});
    std::string too_many = pl::encode_launch_message({std::vector<std::string>(pl::kMaxLaunchArgs + 1, ""), "/"});
    std::string length_past_end = good;
    length_past_end[8] = '\x7f';  // the folder's length points past the end

    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"empty", ""},
             {"header only, wrong length", good.substr(0, 8)},
             {"bad magic", bad_magic},
             {"length mismatch", with_len(good, 3)},
             {"truncated string", truncated},
             {"string length past end", length_past_end},
             {"not UTF-8", not_utf8},
             {"embedded NUL", with_nul},
             {"too large", too_big},
             {"too many arguments", too_many},
         }) {
        EXPECT_FALSE(pl::decode_launch_message(bytes)) << name;
    }
}

TEST(LaunchHandover, SecondLaunchHandsOverAndExitsZero) {
    TempDir dir;
    Inbox inbox;
    auto server = pl::claim_single_instance(dir.path(), "app", {}, inbox.receiver());
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(*server);

    TempDir cwd;
    // Exit code 0 means handed over: a launch that cannot reach the holder fails instead.
    pid_t pid = spawn_child(dir.path(), "second", "/dev/null", {"--autostart", "two words"}, cwd.path());
    EXPECT_EQ(wait_exit(pid, 10s), 0);

    ASSERT_TRUE(inbox.wait_for(1, 5s));
    std::lock_guard l(inbox.m);
    const auto& msg = inbox.got[0];
    EXPECT_EQ(msg.cwd, std::filesystem::canonical(cwd.path()).string());
    ASSERT_EQ(msg.args.size(), 3u);
    EXPECT_EQ(msg.args[1], "--autostart");
    EXPECT_EQ(msg.args[2], "two words");
}

TEST(LaunchHandover, KilledInstanceNeverBlocksTheNextLaunch) {
    TempDir dir;
    auto log = dir.path() / "child.log";
    pid_t primary = spawn_child(dir.path(), "primary", log.string(), {}, dir.path());
    ASSERT_TRUE(
        plugins_test::wait_until([&] { return test_support::read_file(log).find("ready") != std::string::npos; }, 10s));

    // While it lives, a launch hands over to it.
    TempDir cwd;
    auto handed =
        pl::claim_single_instance(dir.path(), "app", {{"prog", "--x"}, cwd.path().string()}, [](pl::LaunchMessage) {});
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_FALSE(*handed);
    EXPECT_TRUE(plugins_test::wait_until(
        [&] {
            return test_support::read_file(log).find("cwd=" + cwd.path().string() + "|prog|--x") != std::string::npos;
        },
        5s));

    ::kill(primary, SIGKILL);
    EXPECT_EQ(wait_exit(primary, 10s), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "app.sock"));  // left behind

    // No time to wait for a holder: the lock alone must let this launch in.
    Inbox inbox;
    pl::ClaimOptions at_once;
    at_once.handover_timeout = 0ms;
    auto server = pl::claim_single_instance(dir.path(), "app", {}, inbox.receiver(), at_once);
    ASSERT_TRUE(server) << server.error();
    EXPECT_TRUE(*server);

    // The new instance's socket works.
    pid_t second = spawn_child(dir.path(), "second", "/dev/null", {"again"}, dir.path());
    EXPECT_EQ(wait_exit(second, 10s), 0);
    EXPECT_TRUE(inbox.wait_for(1, 5s));
}

TEST(LaunchHandover, RefusesGarbageAndKeepsServing) {
    TempDir dir;
    Inbox inbox;
    pl::ClaimOptions opts;
    opts.read_timeout = 200ms;
    auto server = pl::claim_single_instance(dir.path(), "app", {}, inbox.receiver(), opts);
    ASSERT_TRUE(server && *server);
    auto sock = (*server)->socket_path();

    std::string huge_header = std::string("OSI1") + std::string("\xff\xff\xff\x00", 4);
    std::string bad_utf8 = pl::encode_launch_message({{std::string("\xff\xfe", 2)}, "/"});
    EXPECT_EQ(send_raw(sock, "GET / HTTP/1.1\r\n\r\n"), "R");
    EXPECT_EQ(send_raw(sock, huge_header), "R");
    EXPECT_EQ(send_raw(sock, bad_utf8), "R");
    EXPECT_EQ(send_raw(sock, "OSI1"), "R");  // stalls after the magic: times out

    EXPECT_EQ(send_raw(sock, pl::encode_launch_message({{"fine"}, "/"})), "A");
    ASSERT_TRUE(inbox.wait_for(1, 5s));
    std::lock_guard l(inbox.m);
    ASSERT_EQ(inbox.got.size(), 1u);
    EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"fine"});
}

// Connections that never send anything each wait out their own deadline, side by side:
// they do not hold up a real launch that comes after them.
TEST(LaunchHandover, IdleConnectionsDoNotHoldUpALaunch) {
    TempDir dir;
    Inbox inbox;
    auto server = pl::claim_single_instance(dir.path(), "app", {}, inbox.receiver());
    ASSERT_TRUE(server && *server);
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (*server)->socket_path().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);  // the backlog is full for the moment
            std::this_thread::sleep_for(5ms);
            continue;
        }
        idle.push_back(fd);
    }
    pid_t pid = spawn_child(dir.path(), "second", "/dev/null", {"late"}, dir.path());
    EXPECT_EQ(wait_exit(pid, 10s), 0);
    EXPECT_TRUE(inbox.wait_for(1, 5s));
    for (int fd : idle) ::close(fd);
}

// A launch that finds another instance holding the lock but cannot hand over to it says
// so and ends with code 1; it does not fail the application's build (a crash report).
TEST(SingleInstancePlugin, ALaunchThatCannotHandOverExitsCleanly) {
    TempDir dir;
    int lock = ::open((dir.path() / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // A holder that accepts nothing: the hand-over is never answered.
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir.path() / "app.sock").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 4), 0);
    pid_t pid = spawn_child(dir.path(), "app", "/dev/null", {}, dir.path());
    EXPECT_EQ(wait_exit(pid, 20s), 1);
    ::close(sock);
    ::close(lock);
}

// The runtime folder is used only when it is this user's and nobody else may write to it;
// otherwise, and without one, a private folder inside the cache folder is.
TEST(LaunchHandover, RuntimeFolderOnlyWhenPrivateElseOneInTheCacheFolder) {
    TempDir cache;
    TempDir runtimes;
    struct Case {
        const char* name;
        mode_t mode;
        bool other_owner;  // owned by another user (needs root to arrange)
        bool used;
    };
    const Case cases[] = {
        {"own", 0700, false, true},
        {"own-readable", 0755, false, true},
        {"sticky-shared", 01777, false, false},
        {"group-writable", 0770, false, false},
        {"others-writable", 0703, false, false},
        {"other-owner", 0700, true, false},
        {"missing", 0, false, false},
    };
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved = runtime ? std::optional<std::string>(runtime) : std::nullopt;
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    const std::optional<std::string> saved_cache = cache_home ? std::optional<std::string>(cache_home) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    for (const Case& c : cases) {
        if (c.other_owner && ::geteuid() != 0) continue;
        const auto folder = runtimes.path() / c.name;
        if (c.mode != 0) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
            if (c.other_owner) {
                ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            }
        }
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        auto dir = pl::single_instance_dir();
        ASSERT_TRUE(dir) << c.name << ": " << dir.error();
        EXPECT_EQ(*dir, c.used ? folder : cache.path() / "ovelo-runtime") << c.name;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    auto dir = pl::single_instance_dir();
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    if (saved_cache)
        ::setenv("XDG_CACHE_HOME", saved_cache->c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, cache.path() / "ovelo-runtime");
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(LaunchHandover, OnlyAPeerOfTheSameUserIsTalkedTo) {
    EXPECT_TRUE(pl::check_handover_peer(1000, 1000));
    auto other = pl::check_handover_peer(1001, 1000);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "the peer is another user (uid 1001)");
}

// Another user holds the lock and listens on the socket in a folder both may write to
// (the shell no longer uses such a folder, but the hand-over itself must not trust one):
// the launch sends it nothing and fails instead of handing over.
TEST(LaunchHandover, AListenerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const std::string lock_path = (shared.path() / "app.lock").string();
    const std::string socket_path = (shared.path() / "app.sock").string();
    const std::string got_path = (shared.path() / "got").string();
    // The lock file is the folder owner's, so that opening it is allowed to both users.
    const int lock_file = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_file, 0);
    ASSERT_EQ(::fchmod(lock_file, 0666), 0);
    ::close(lock_file);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        // Only system calls from here: another user's lock and listener that takes anything.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int lock = ::open(lock_path.c_str(), O_RDWR);
        if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) ::_exit(11);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 4) != 0) ::_exit(12);
        ::fchmod(sock, 0666);
        ::chmod(socket_path.c_str(), 0666);
        (void)!::write(ready[1], "r", 1);
        const int got = ::open(got_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        for (;;) {
            const int conn = ::accept(sock, nullptr, nullptr);
            if (conn < 0) continue;
            char buf[4096];
            ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
            for (int i = 0; i < 100 && n < 0; ++i) {
                ::usleep(10000);
                n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
            }
            if (n > 0) (void)!::write(got, buf, static_cast<std::size_t>(n));
            (void)!::send(conn, "A", 1, MSG_NOSIGNAL);
            ::close(conn);
        }
    }
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);

    pl::LaunchMessage mine{{"/usr/bin/app", "--private-argument"}, "/home/me/private"};
    pl::ClaimOptions quick;
    quick.handover_timeout = 2s;
    bool held_elsewhere = false;
    auto claimed = pl::claim_single_instance(
        shared.path(), "app", mine, [](pl::LaunchMessage) {}, quick, &held_elsewhere);
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    EXPECT_TRUE(held_elsewhere);
    ASSERT_FALSE(claimed) << "handed over to another user's listener";
    EXPECT_EQ(claimed.error(), socket_path + " is not this user's: the peer is another user (uid 65534)");
    EXPECT_FALSE(std::filesystem::exists(got_path) && std::filesystem::file_size(got_path) > 0);
}

// The running instance refuses a launch message from another user's process.
TEST(LaunchHandover, AMessageFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    Inbox inbox;
    auto server = pl::claim_single_instance(dir.path(), "app", {}, inbox.receiver());
    ASSERT_TRUE(server && *server) << (server ? "" : server.error());
    const std::string socket_path = (dir.path() / "app.sock").string();
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);  // so that the other user can connect at all
    const std::string wire = pl::encode_launch_message({{"/usr/bin/app", "--from-a-stranger"}, "/"});
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
        if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        (void)!::send(sock, wire.data(), wire.size(), MSG_NOSIGNAL);
        char answer = 0;
        ::_exit(::recv(sock, &answer, 1, 0) == 1 && answer == 'A' ? 0 : 1);
    }
    EXPECT_EQ(wait_exit(stranger, 10s), 1);  // closed without an answer
    EXPECT_FALSE(inbox.wait_for(1, 500ms));
}

TEST(LaunchHandover, ServerRemovesItsSocketAndFreesTheLock) {
    TempDir dir;
    {
        auto server = pl::claim_single_instance(dir.path(), "app", {}, [](pl::LaunchMessage) {});
        ASSERT_TRUE(server && *server);
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.sock"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.sock"));
    pid_t second = spawn_child(dir.path(), "second", "/dev/null", {}, dir.path());
    EXPECT_EQ(wait_exit(second, 10s), 3);  // nobody to hand over to: it became the primary
}

TEST(LaunchHandover, FileNamesAreSafe) {
    EXPECT_EQ(pl::file_name_for("com.tovrin.ovelo-agent"), "com.tovrin.ovelo-agent");
    EXPECT_EQ(pl::file_name_for("../a b/c"), ".._a_b_c");
    EXPECT_EQ(pl::file_name_for(".."), "app..");
    EXPECT_EQ(pl::file_name_for(""), "app");
}

TEST(SingleInstancePlugin, LaterLaunchReachesTheCallbackOnTheUiThread) {
    TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    struct Seen {
        std::mutex m;
        std::vector<std::string> args;
        std::string cwd;
        bool on_ui = false;
        int calls = 0;
    };
    auto seen = std::make_shared<Seen>();
    platform::AppBuilder b;
    b.plugin(platform::single_instance_plugin([seen](const platform::AppHandle& app, auto args, auto cwd) {
        std::lock_guard l(seen->m);
        seen->args = std::move(args);
        seen->cwd = std::move(cwd);
        seen->on_ui = platform::is_ui_thread(app);
        ++seen->calls;
    }));
    platform::ShellContext ctx;
    ctx.identifier = "app";
    auto app = platform::TestApp::start(std::move(b), ctx);
    ASSERT_TRUE(app) << app.error();
    EXPECT_TRUE(std::filesystem::exists(runtime.path() / "app.sock"));

    TempDir cwd;
    const std::string log = (cwd.path() / "log").string();
    pid_t pid = spawn_child(runtime.path(), "app", log, {"--autostart"}, cwd.path());
    EXPECT_EQ(wait_exit(pid, 10s), 0);
    EXPECT_EQ(test_support::read_file(log), "handed over\n");  // the launch was told before it ended
    ASSERT_TRUE(plugins_test::wait_until(
        [&] {
            std::lock_guard l(seen->m);
            return seen->calls == 1;
        },
        5s));
    std::lock_guard l(seen->m);
    EXPECT_TRUE(seen->on_ui);
    EXPECT_EQ(seen->cwd, std::filesystem::canonical(cwd.path()).string());
    ASSERT_EQ(seen->args.size(), 2u);
    EXPECT_EQ(seen->args[1], "--autostart");
    unsetenv("XDG_RUNTIME_DIR");
}
