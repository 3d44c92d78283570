// Port choice and server launch on the headless backend, with real node processes.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/server.h"
#include "server_test_util.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace os = platform::os;
using Json = nlohmann::json;

namespace {

// Inclusive bounds of the default port range, 33 ports in all; the exact message expected in
// NoFreePortNamesThePortsTried spells out these same two numbers, so changing either bound means
// changing that text too.
constexpr std::uint16_t kFirstDefault = 38471;
constexpr std::uint16_t kLastDefault = 38503;

// Both ends count: 38471 and 38503 are default ports, 38470 and 38504 are not, so a port outside
// the range must have come from the system.
bool is_default_port(std::uint16_t p) { return p >= kFirstDefault && p <= kLastDefault; }

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Records the value before changing it, so each call adds one entry even for a name set twice;
    // a null `value` removes the variable instead of setting it to an empty string.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Walks the entries newest first, so for a name set twice the value it had before the first
    // call is the one restored last and left in place.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    // Each entry holds a name and its earlier value; nullopt means the variable was absent, so it
    // is unset on restore rather than set to an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Comparing parsed Json ignores key order and spacing, which lets callers compare against an
// object literal; Json::parse throws on text that is not JSON, and that fails the calling test.
Json saved_prefs(const servertest::ServerApp& app) { return Json::parse(ostest::read_file(app.prefs_file())); }

// Passed to every launch as the API token; the demo server's page is later checked not to contain
// it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kId = servertest::random_id();  // fresh per run: servers of other tests never pass for ours

// ---- Port choice -------------------------------------------------------------------

TEST(PortChoice, SavedPortWrittenAsAnIntegerComesFirst) {
    servertest::ServerApp app;
    const std::uint16_t saved = servertest::free_port();
    // The doubled braces are fmt escapes for literal braces, so this writes an object such as
    // {"theme": "dark", "serverPort": 40000}.
    app.write_prefs(fmt::format(R"({{"theme": "dark", "serverPort": {}}})", saved));
    auto port = ovelo::choose_server_port(app.handle());
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(*port, saved);
    // The port is written back as an integer, and the unrelated "theme" key survives the rewrite.
    EXPECT_EQ(saved_prefs(app), (Json{{"serverPort", saved}, {"theme", "dark"}}));
}

TEST(PortChoice, PickingOnPrefsAlreadyReadWritesNothing) {
    servertest::ServerApp app;
    const std::uint16_t saved = servertest::free_port();
    app.write_prefs(R"({"theme": "dark"})");
    // Here the prefs are given as Json already parsed, not through the app handle, and the file on
    // disk still holds only "theme" afterwards, so this path writes nothing.
    auto port = ovelo::pick_server_port(Json{{"serverPort", saved}});
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(*port, saved);
    EXPECT_EQ(saved_prefs(app), (Json{{"theme", "dark"}}));
}

TEST(PortChoice, OtherSavedValuesLeaveTheDefaults) {
    servertest::ServerApp app;
    const std::uint16_t p = servertest::free_port();
    // Each value fails a different way while naming a port only in form: out of range (0, -1,
    // 70000 is above 65535), fractional or float-shaped, quoted, wrapped in an array, null,
    // boolean, or too large for any integer type. With p = 40000, "40000.0" and "4.0000e+04" equal
    // p in value but must still be rejected, so only a plain JSON integer counts.
    const std::string values[] = {
        "0",
        "-1",
        "70000",
        fmt::format("{}.5", p),
        fmt::format("{}.0", p),
        fmt::format("{}e0", p),
        fmt::format("{:.4e}", double(p)),
        fmt::format(R"("{}")", p),
        fmt::format("[{}]", p),
        "null",
        "true",
        "123456789012345678901234567890",
    };
    for (const auto& v : values) {
        app.write_prefs(R"({"serverPort": )" + v + "}");
        auto port = ovelo::choose_server_port(app.handle());
        ASSERT_TRUE(port.ok()) << port.error();
        EXPECT_NE(*port, p) << v;  // p is free, so it would have been taken had the value counted
        EXPECT_NE(*port, 0) << v;
        // Each round the rejected value is replaced in the file by the port actually chosen, so
        // the next round starts from a freshly written bad value.
        EXPECT_EQ(saved_prefs(app)["serverPort"], *port) << v;
    }
    // Files whose top level is no object: an array, a bare number equal to the free port, and
    // broken JSON. Choosing must still succeed, and the bare number must not be taken as a saved
    // port.
    for (const std::string& not_an_object : {std::string("[1, 2]"), std::to_string(p), std::string("{broken")}) {
        app.write_prefs(not_an_object);
        auto port = ovelo::choose_server_port(app.handle());
        ASSERT_TRUE(port.ok());
        EXPECT_NE(*port, p) << not_an_object;
    }
}

TEST(PortChoice, BusyPortsAreSkippedAndTheSystemPicksLast) {
    servertest::ServerApp app;
    const std::uint16_t saved = servertest::free_port();
    // Listeners stay in this vector until the test ends, keeping their ports busy for both choices
    // below.
    std::vector<os::TcpListener> held;
    // Held as a server holds its port: a port that only has connections of earlier runs
    // in TIME_WAIT is held too (a plain bind would fail there and leave it free).
    auto hold = [&](std::uint16_t p) {
        // A failed bind is ignored: a port that something else already holds is busy just the
        // same.
        if (auto l = os::TcpListener::bind_like_server({"127.0.0.1", p})) held.push_back(std::move(l.value()));
    };
    hold(saved);
    app.write_prefs(fmt::format(R"({{"serverPort": {}}})", saved));
    auto next = ovelo::choose_server_port(app.handle());
    ASSERT_TRUE(next.ok());
    EXPECT_NE(*next, saved);

    for (std::uint16_t p = kFirstDefault; p <= kLastDefault; ++p) hold(p);  // taken here or elsewhere
    // The prefs are written again because the first choice replaced serverPort with `next`; the
    // saved port is still held, as are all the defaults now.
    app.write_prefs(fmt::format(R"({{"serverPort": {}}})", saved));
    auto picked = ovelo::choose_server_port(app.handle());
    ASSERT_TRUE(picked.ok());
    // With the saved port and every default held, only a port assigned by the system can be left,
    // so it must lie outside the default range.
    EXPECT_FALSE(is_default_port(*picked));
    EXPECT_NE(*picked, saved);
    EXPECT_NE(*picked, 0);
    EXPECT_EQ(saved_prefs(app)["serverPort"], *picked);
}

// Leaves `port` with a connection in TIME_WAIT and nothing listening: the shell's own
// side closed first, as a server that answered its last request does.
void leave_time_wait(std::uint16_t port) {
    // Bound as a server binds (node sets SO_REUSEADDR on its listeners, and so do we).
    auto listener = os::TcpListener::bind_like_server({"127.0.0.1", port});
    ASSERT_TRUE(listener.ok()) << listener.error();
    // The client end of a single loopback connection to the listener bound above.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Accepts the connection so that this side, the listening server's side, can close first.
    const int served = ::accept(static_cast<int>(listener->native()), nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);  // the listening side closes first: its socket ends in TIME_WAIT
    char b;
    // A read of 0 bytes means the client has seen the server's close before the client closes its
    // own end, so the server side ends in TIME_WAIT and the client side does not.
    EXPECT_EQ(::recv(client, &b, 1, 0), 0);
    ::close(client);
    // Closing the listener leaves nothing listening, only the connection in TIME_WAIT.
    listener->close();
}

TEST(PortChoice, APortLeftInTimeWaitByTheLastRunIsKept) {
    servertest::ServerApp app;
    const std::uint16_t saved = servertest::free_port();
    leave_time_wait(saved);
    ASSERT_FALSE(os::TcpListener::bind({"127.0.0.1", saved}).ok());  // a plain bind still meets the old connection
    app.write_prefs(fmt::format(R"({{"serverPort": {}}})", saved));
    // The port is kept although a plain bind fails on it, so port choice has to test ports the way
    // a server binds them.
    auto port = ovelo::choose_server_port(app.handle());
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(*port, saved);

    // A live listener still makes the port busy.
    auto live = os::TcpListener::bind_like_server({"127.0.0.1", saved});
    ASSERT_TRUE(live.ok()) << live.error();
    auto other = ovelo::choose_server_port(app.handle());
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_NE(*other, saved);
}

TEST(PortChoice, NoFreePortNamesThePortsTried) {
    servertest::ServerApp app;
    // In a child whose descriptor limit leaves no room for one more socket, nothing binds
    // (and "ui-prefs.json" cannot be read either, so no saved port is tried).
    const std::string text = servertest::text_from_child([&] {
        // A soft and a hard limit of zero make every new descriptor fail with EMFILE, which is
        // where the "Too many open files" text at the end of the message comes from.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_NOFILE, &none);
        auto port = ovelo::choose_server_port(app.handle());
        return port.ok() ? std::string("ok") : port.error();
    });
    // The message names the whole default range plus the system-assigned attempt, and ends with
    // the last OS error met.
    EXPECT_EQ(text,
              "no free port on 127.0.0.1 (tried 38471 to 38503 and one the system assigns): "
              "Too many open files (os error 24)");
}

// ---- Launch -------------------------------------------------------------------------

TEST(Launch, MissingResourcesAreNamed) {
    servertest::ServerApp app;
    const std::string runtime_missing =
        fmt::format("Node.js runtime is missing: {} (reinstall Ovelo Durer to restore it)", app.runtime().string());

    auto neither = ovelo::launch_server(app.handle(), kToken, kId);  // script missing too: runtime first
    ASSERT_FALSE(neither.ok());
    EXPECT_EQ(neither.error(), runtime_missing);

    // An empty directory at the runtime path must give the same error as no file at all.
    fs::create_directories(app.runtime());  // a folder is not a runtime
    auto folder = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), runtime_missing);
    // fs::remove only deletes the directory because it is empty, which clears the way for the
    // symlink below.
    fs::remove(app.runtime());

    // Links the runtime path to a real Node.js program so that the runtime check passes and only
    // the script is missing.
    fs::create_symlink(servertest::node_program(), app.runtime());
    auto no_script = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_FALSE(no_script.ok());
    EXPECT_EQ(no_script.error(), "Bundled Next.js server is missing: " + app.script().string());
    // No server.log and no prefs file appear, so the resource checks come before the log is opened
    // and before any port is saved.
    EXPECT_FALSE(fs::exists(app.log_dir() / "server.log"));
    EXPECT_FALSE(fs::exists(app.prefs_file()));
}

TEST(Launch, LogFolderAndServerLogFailuresNameThePath) {
    servertest::ServerApp app;
    // The real demo script is installed so that the runtime and script checks pass and only the
    // log folder can fail.
    app.install(fs::path(OVELO_SOURCE_DIR) / "server" / "desktop-server.cjs");
    // A file where the log folder's parent should be.
    fs::create_directories(app.log_dir().parent_path().parent_path());
    // A regular file stands where the log folder's parent directory belongs, so the log folder
    // cannot be created beneath it.
    ostest::write_file(app.log_dir().parent_path(), "not a folder");
    auto blocked = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_FALSE(blocked.ok());
    // Only the prefix is compared, since the OS error text that follows it depends on the system.
    EXPECT_TRUE(blocked.error().starts_with("cannot create the log folder " + app.log_dir().string() + ": "))
        << blocked.error();
    // Removes the blocking file so the FIFO case below can create the log folder.
    fs::remove(app.log_dir().parent_path());

    // A FIFO in place of server.log is refused at once, never waited on.
    fs::create_directories(app.log_dir());
    ASSERT_EQ(::mkfifo((app.log_dir() / "server.log").c_str(), 0600), 0);
    auto fifo = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error(), "cannot open " + (app.log_dir() / "server.log").string() + ": not a regular file");
}

TEST(Launch, StartsTheServerWithItsCommandLineEnvironmentAndLog) {
    servertest::ServerApp app;
    app.install(servertest::fixture("env-dump-server.cjs"));
    app.save_free_port();
    ScopedEnv env;
    // What the shell's own environment says is overridden.
    env.set("PORT", "1");
    env.set("HOSTNAME", "elsewhere.example");
    env.set("OVELO_DESKTOP_API_TOKEN", "from-the-shell-environment-0000000000");
    env.set("NODE_ENV", "development");
    env.set("OVELO_OS_TEST_INHERITED", "yes");
    // Captured before the launch to build the PATH that the server is expected to receive.
    const std::string shell_path = os::env_var("PATH").value_or("");

    auto launched = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_TRUE(launched.ok()) << launched.error();
    EXPECT_EQ(launched->server_log, app.log_dir() / "server.log");
    EXPECT_TRUE(launched->log_pump);
    const os::SocketAddr addr{"127.0.0.1", launched->port};
    auto waited = ovelo::wait_for_server_start(launched->child, addr, kId, launched->server_log, 60);
    // On failure the tail of the server log is printed too, since that is where the server's own
    // complaint ends up.
    ASSERT_TRUE(waited.ok()) << waited.error() << "\n" << ovelo::read_server_log_tail(launched->server_log);

    const pid_t pid = static_cast<pid_t>(launched->child.id());
    EXPECT_EQ(::getpgid(pid), pid);  // a group of its own, for the tree stop

    const Json seen = Json::parse(ostest::read_file(app.server_dir() / "launch.json"));
    // Two entries, the runtime and the script; Node.js keeps its own options such as
    // --preserve-symlinks-main out of process.argv, so they are not counted here.
    EXPECT_EQ(seen["argv"].size(), 2u);
    EXPECT_EQ(seen["argv"][1], app.script().string());
    // Both sides are made canonical so that a working folder reported through a symlink or a
    // different spelling still compares equal.
    EXPECT_EQ(fs::canonical(seen["cwd"].get<std::string>()), fs::canonical(app.server_dir()));
    const Json& e = seen["env"];
    EXPECT_EQ(e["HOSTNAME"], "127.0.0.1");
    EXPECT_EQ(e["PORT"], std::to_string(launched->port));
    EXPECT_EQ(e["NODE_ENV"], "production");
    EXPECT_EQ(e["NEXT_TELEMETRY_DISABLED"], "1");
    EXPECT_EQ(e["OVELO_WEB_PARENT_PID"], std::to_string(::getpid()));
    EXPECT_EQ(e["OVELO_DESKTOP_API_TOKEN"], kToken);
    EXPECT_EQ(e["OVELO_DESKTOP_INSTANCE_ID"], kId);
    EXPECT_EQ(e["OVELO_DESKTOP_COMPILE_CACHE_DIR"], (app.cache_dir() / "node-compile-cache").string());
    EXPECT_FALSE(fs::exists(app.cache_dir() / "node-compile-cache"));  // the shell does not create it
    EXPECT_EQ(e["OVELO_OS_TEST_INHERITED"], "yes");
    // The runtime's folder comes first, then the shell's entries with empty ones dropped: with a
    // shell PATH of "/usr/bin::/bin" this gives "<runtime folder>:/usr/bin:/bin".
    std::string expected_path = app.runtime().parent_path().string();
    for (const auto& entry : os::split_paths(shell_path, false))
        if (!entry.empty()) expected_path += ":" + entry;
    EXPECT_EQ(e["PATH"], expected_path);

    EXPECT_EQ(saved_prefs(app)["serverPort"], launched->port);
    // The output reaches the log at some point after the start, so this polls for it; the stdout
    // line is checked only after the stderr one has arrived.
    ASSERT_TRUE(ostest::eventually(
        [&] { return ostest::read_file(launched->server_log).find("fixture: to stderr") != std::string::npos; }));
    EXPECT_NE(ostest::read_file(launched->server_log).find("fixture: to stdout"), std::string::npos);

    // The guard takes over the child so stop_server_process can end it, and the pid saved earlier
    // must then be gone.
    ovelo::ServerProcessGuard guard(std::move(launched->child));
    ovelo::stop_server_process(guard);
    EXPECT_FALSE(ostest::process_alive(pid));
}

// An install folder whose name is not UTF-8 (a Latin-1 byte): the server is started
// with the paths' bytes as they stand (its script named through its working folder,
// since Node.js reads its arguments as UTF-8), and proves itself.
TEST(Launch, AnInstallFolderThatIsNotUtf8) {
    servertest::ServerApp app("caf\xE9 app");
    app.install(servertest::fixture("env-dump-server.cjs"));
    app.save_free_port();
    auto launched = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_TRUE(launched.ok()) << launched.error();
    // The guard holds the child from here on, so the rest of this test reaches the process through
    // guard.child.
    ovelo::ServerProcessGuard guard(std::move(launched->child));
    auto waited =
        ovelo::wait_for_server_start(*guard.child, {"127.0.0.1", launched->port}, kId, launched->server_log, 60);
    ASSERT_TRUE(waited.ok()) << waited.error() << "\n" << ovelo::read_server_log_tail(launched->server_log);
    // What the server was given, as the system holds it: the bytes of the paths.
    const std::string pid = std::to_string(guard.child->id());
    // In cmdline each argument ends in a NUL. The 26-byte literal carries NULs on both sides of
    // the option, which a plain C string would cut at the first one; the script is named relative
    // to the process's working folder and does not repeat the folder's bytes.
    const std::string cmdline = ostest::read_file("/proc/" + pid + "/cmdline");
    EXPECT_EQ(cmdline, app.runtime().native() + std::string("\0--preserve-symlinks-main\0", 26) +
                           "/proc/self/cwd/desktop-server.cjs" + std::string(1, '\0'));
    EXPECT_TRUE(fs::exists(app.server_dir() / "launch.json")) << "it ran in the server folder";
    const std::string environ = ostest::read_file("/proc/" + pid + "/environ");
    // The leading NUL anchors the match to the start of an entry, so no other variable whose name
    // ends in "PATH" can match.
    EXPECT_NE(environ.find(std::string(1, '\0') + "PATH=" + app.runtime().parent_path().native() + ":"),
              std::string::npos);
    // The trailing NUL makes the match cover the whole value, not just a prefix of a longer one.
    EXPECT_NE(
        environ.find("OVELO_DESKTOP_COMPILE_CACHE_DIR=" + (app.cache_dir() / "node-compile-cache").native() + '\0'),
        std::string::npos);
}

TEST(Launch, NoCompileCacheVariableWhenTheCacheFolderIsUnknown) {
    servertest::ServerApp app;
    app.install(servertest::fixture("env-dump-server.cjs"));
    app.save_free_port();
    ScopedEnv env;
    // With both variables unset, no cache folder can be worked out, which the assertion below
    // confirms before the launch.
    env.set("XDG_CACHE_HOME", nullptr);
    env.set("HOME", nullptr);
    // An inherited value that the launch is then expected to pass on unchanged, because it has no
    // folder of its own to put in its place.
    env.set("OVELO_DESKTOP_COMPILE_CACHE_DIR", "/inherited");
    ASSERT_FALSE(platform::app_cache_dir(app.handle()).ok());

    auto launched = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_TRUE(launched.ok()) << launched.error();
    ovelo::ServerProcessGuard guard(std::move(launched->child));
    // First waits for the file to appear, then for it to parse as complete JSON, since it may be
    // read while only partly written.
    ASSERT_TRUE(ostest::eventually([&] { return fs::exists(app.server_dir() / "launch.json"); }, 20s));
    ASSERT_TRUE(ostest::eventually([&] { return Json::accept(ostest::read_file(app.server_dir() / "launch.json")); }));
    const Json seen = Json::parse(ostest::read_file(app.server_dir() / "launch.json"));
    EXPECT_EQ(seen["env"]["OVELO_DESKTOP_COMPILE_CACHE_DIR"], "/inherited");
}

TEST(Launch, EveryStartAppendsToTheSameServerLog) {
    servertest::ServerApp app;
    // This fixture logs two lines and exits with code 3 each time, so every round fails in the
    // same way.
    app.install(servertest::fixture("exit-early.cjs"));
    app.save_free_port();
    for (int round = 1; round <= 2; ++round) {
        auto launched = ovelo::launch_server(app.handle(), kToken, kId);
        ASSERT_TRUE(launched.ok()) << launched.error();
        auto waited =
            ovelo::wait_for_server_start(launched->child, {"127.0.0.1", launched->port}, kId, launched->server_log, 60);
        ASSERT_FALSE(waited.ok());
        EXPECT_EQ(waited.error(),
                  "Ovelo Durer server exited early with exit code: 3; see " + launched->server_log.string());
        // Flushes the log before the next round and before the file is read, so each round's lines
        // are in the file when they are checked.
        launched->flush_log();
    }
    const std::string log = ostest::read_file(app.log_dir() / "server.log");
    // Both rounds' lines appear in order, so each launch appends to the file rather than
    // truncating it.
    EXPECT_EQ(log,
              "fixture: starting\nfixture: cannot start, giving up\n"
              "fixture: starting\nfixture: cannot start, giving up\n");
    // The tail returns the same text without its final newline.
    EXPECT_EQ(
        ovelo::read_server_log_tail(app.log_dir() / "server.log"),
        "fixture: starting\nfixture: cannot start, giving up\nfixture: starting\nfixture: cannot start, giving up");
}

// ---- The demo server -----------------------------------------------------------------

std::string http_get(const os::SocketAddr& addr, const std::string& path) {
    // A connect failure is returned as text rather than failing the test, so callers' starts_with
    // checks simply fail on it.
    auto s = os::TcpStream::connect_timeout(addr, 1s);
    if (!s) return s.error();
    (void)s->set_read_timeout(5s);
    // Connection: close makes the server close after its answer, which is what ends the read loop
    // with a zero-byte read; the five-second read timeout covers a server that never closes.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + addr.str() + "\r\nConnection: close\r\n\r\n";
    (void)s->write_all({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
    std::string out;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
        auto n = s->read(buf);
        // Stops on a read error as well as at end of stream, returning whatever arrived before it.
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
}

TEST(DemoServer, ProvesItselfAndServesThePage) {
    servertest::ServerApp app;
    app.install(fs::path(OVELO_SOURCE_DIR) / "server" / "desktop-server.cjs");
    app.save_free_port();
    auto launched = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_TRUE(launched.ok()) << launched.error();
    const os::SocketAddr addr{"127.0.0.1", launched->port};
    ASSERT_TRUE(ovelo::wait_for_server_start(launched->child, addr, kId, launched->server_log, 60).ok());

    const std::string page = http_get(addr, "/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
    EXPECT_NE(page.find("<title>Ovelo Durer</title>"), std::string::npos);
    // The API token must not leak into the page that is served.
    EXPECT_EQ(page.find(kToken), std::string::npos);
    EXPECT_TRUE(http_get(addr, "/nope").starts_with("HTTP/1.1 404 "));

    // A polite stop: SIGTERM ends it at once with code 0.
    ASSERT_EQ(::kill(static_cast<pid_t>(launched->child.id()), SIGTERM), 0);
    auto status = launched->child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->to_string(), "exit code: 0");
}

TEST(DemoServer, LeavesWhenTheShellIsGone) {
    // A process standing in for the shell.
    os::Command sleep_cmd = os::new_process("sleep");
    os::process_arg(sleep_cmd, "30");
    auto stand_in = os::spawn_process(std::move(sleep_cmd));
    ASSERT_TRUE(stand_in.ok());

    const std::uint16_t port = servertest::free_port();
    os::Command c = os::new_process("node");
    os::process_arg(c, (fs::path(OVELO_SOURCE_DIR) / "server" / "desktop-server.cjs").string());
    c.env = {{"HOSTNAME", "127.0.0.1"},
             {"PORT", std::to_string(port)},
             {"OVELO_DESKTOP_INSTANCE_ID", kId},
             {"OVELO_WEB_PARENT_PID", std::to_string(stand_in->id())}};
    // The server's stdout is thrown away, since only its exit matters here.
    c.stdout_ = os::Stdio::null();
    auto server = os::spawn_process(std::move(c));
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(ovelo::wait_for_server_start(*server, {"127.0.0.1", port}, kId, "server.log", 60).ok());

    ASSERT_TRUE(stand_in->kill().ok());
    ASSERT_TRUE(stand_in->wait().ok());
    std::optional<os::ExitStatus> ended;
    // Polls try_wait for up to five seconds and keeps the first exit status seen; a value of "no
    // status yet" keeps the loop going.
    ostest::eventually(
        [&] {
            auto s = server->try_wait();
            if (s.ok() && s->has_value()) ended = **s;
            return ended.has_value();
        },
        5s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->to_string(), "exit code: 0");
}

}  // namespace
