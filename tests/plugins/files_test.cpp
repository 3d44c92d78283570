// The files the facilities keep: the autostart entry and the saved window placements.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../platform/src/plugins/internal.h"
#include "plugins/support.h"
#include "support/test_support.h"

namespace pl = platform::plugins;
using platform::Json;
using plugins_test::TempDir;

namespace {

// Runs `work` on a thread of its own and says whether it returned within 5 s. Work that is
// stuck opening `fifo` is released afterwards (a read-write open serves either end), so a
// failing test ends instead of hanging.
bool returns_in_time(const std::function<void()>& work, const std::filesystem::path& fifo) {
    // The promise is fulfilled only once `work` returns, so the future becomes ready exactly when
    // the work has finished, and the wait below can give up after 5 s while the worker keeps
    // running.
    std::promise<void> done;
    auto finished = done.get_future();
    // The worker captures this frame's locals by reference, so it must be joined before the
    // function returns, even after a timeout.
    std::thread worker([&] {
        work();
        done.set_value();
    });
    const bool in_time = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) {
        ::signal(SIGPIPE, SIG_IGN);  // the released writer then meets no reader
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    // After a timeout this join waits until the released work has finished; the release above is
    // what lets it end.
    worker.join();
    return in_time;
}

}  // namespace

TEST(AutostartEntry, QuotesTheCommandLineAsDesktopEntriesRequire) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/ovelo", "/usr/bin/ovelo"},
        {"--autostart", "--autostart"},
        {"/opt/Ovelo Durer/app", "\"/opt/Ovelo Durer/app\""},
        {"a\"b", "\"a\\\"b\""},
        {"$HOME`x`", "\"\\$HOME\\`x\\`\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"100%", "100%%"},
        {"it's", "\"it's\""},
        {"", "\"\""},
    };
    // Each pair is an argument and its expected quoted form. A space, quote, backslash, `$`,
    // backtick or apostrophe forces double quotes, and inside them `"`, `$`, backtick and
    // backslash get a backslash. `%` is doubled without quoting, as in "100%" → "100%%". An empty
    // argument becomes `""` so that it still counts as an argument.
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(pl::desktop_exec_arg(arg), quoted) << arg;
}

TEST(AutostartEntry, NamesTheApplicationAndStartsItWithItsArguments) {
    auto text = pl::autostart_entry_text("Ovelo Durer", "com.tovrin.ovelo-agent", "/opt/Ovelo Durer/ovelo\\bin",
                                         {"--autostart"});
    // `rfind` starting at position 0 can only match at 0, so this checks that the text begins with
    // the header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    // Each expected line is framed by newlines, so it must match a whole line rather than part of
    // a longer one.
    for (const char* line : {"\nType=Application\n", "\nName=Ovelo Durer\n", "\nX-GNOME-Autostart-enabled=true\n",
                             // the quoting's backslash, then the string escape of every backslash
                             "\nExec=\"/opt/Ovelo Durer/ovelo\\\\\\\\bin\" --autostart\n",
                             // not run once the program is gone; the launcher's icon
                             "\nTryExec=/opt/Ovelo Durer/ovelo\\\\bin\n", "\nIcon=com.tovrin.ovelo-agent\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;

    // A newline in the name must come out escaped; otherwise it would split the value and start a
    // new line of the entry.
    auto odd = pl::autostart_entry_text("Two\nLines", "icon", "/a", {});
    EXPECT_NE(odd.find("\nName=Two\\nLines\n"), std::string::npos) << odd;
}

TEST(AutostartEntry, LivesInTheUserAutostartFolder) {
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old_xdg ? old_xdg : "";
    setenv("XDG_CONFIG_HOME", "/home/u/conf", 1);
    auto p = pl::autostart_entry_path("com.tovrin.ovelo-agent");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, "/home/u/conf/autostart/com.tovrin.ovelo-agent.desktop");
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to HOME/.config.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    // HOME keeps its current value when set and becomes /root otherwise, so the fallback is
    // compared against a known value.
    setenv("HOME", getenv("HOME") ? getenv("HOME") : "/root", 1);
    auto fallback = pl::autostart_entry_path("id");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, std::filesystem::path(getenv("HOME")) / ".config/autostart/id.desktop");
    // Only XDG_CONFIG_HOME is restored, because HOME was changed only if it was unset.
    if (old_xdg)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(WindowStateFile, RoundTripsAndDropsNonsense) {
    TempDir dir;
    auto file = dir.path() / "sub" / ".window-state.json";
    pl::WindowStateMap state;
    // The fields are, in order, width, height, x, y, maximized, visible, decorated, fullscreen,
    // matching the JSON keys checked below. A negative x is kept.
    state["main"] = {1024, 700, -20, 35, true, true, true, false};
    state["other"] = {300, 200, 0, 0, false, false, true, false};
    state["never-measured"] = {};
    ASSERT_TRUE(pl::write_window_state(file, state));

    Json written = Json::parse(test_support::read_file(file));
    EXPECT_EQ(written["main"], (Json{{"width", 1024},
                                     {"height", 700},
                                     {"x", -20},
                                     {"y", 35},
                                     {"maximized", true},
                                     {"visible", true},
                                     {"decorated", true},
                                     {"fullscreen", false}}));
    EXPECT_FALSE(written.contains("never-measured"));

    auto back = pl::read_window_state(file);
    // The count is two because the never-measured entry was not written.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back["main"].width, 1024);
    EXPECT_EQ(back["main"].x, -20);
    EXPECT_TRUE(back["main"].maximized);
    EXPECT_FALSE(back["other"].visible);

    // Each entry except "e" breaks one rule: zero width, a string width, an array, a missing y, or
    // a width beyond 32-bit range. "e" survives with its non-boolean maximized read as false.
    std::ofstream(file) << R"({"a":{"width":0,"height":10,"x":0,"y":0},"b":{"width":"1","height":10,"x":0,"y":0},
        "c":[1],"d":{"width":10,"height":10,"x":0},"e":{"width":10,"height":10,"x":1,"y":2,"maximized":"yes"},
        "f":{"width":99999999999,"height":10,"x":0,"y":0}})";
    auto cleaned = pl::read_window_state(file);
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned.count("e"), 1u);
    EXPECT_FALSE(cleaned["e"].maximized);

    // Both unparsable JSON and a missing file give an empty map rather than an error.
    std::ofstream(file) << "{not json";
    EXPECT_TRUE(pl::read_window_state(file).empty());
    EXPECT_TRUE(pl::read_window_state(dir.path() / "missing.json").empty());
}

TEST(WindowStateFile, SomethingOtherThanAFileInItsPlaceIsRefusedWithoutWaiting) {
    TempDir dir;
    const auto file = dir.path() / ".window-state.json";
    // Opening a FIFO for reading blocks until a writer appears, so the read is run through
    // `returns_in_time`.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    pl::WindowStateMap read;
    // The map is pre-filled so that an empty result proves the read replaced it.
    read["stale"] = {};
    EXPECT_TRUE(returns_in_time([&] { read = pl::read_window_state(file); }, file));
    EXPECT_TRUE(read.empty());

    // Saving replaces it, also when a FIFO sits where the temporary file goes.
    const auto tmp = dir.path() / ".window-state.json.tmp";
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    pl::WindowStateMap state;
    state["main"] = {800, 600, 1, 2, false, true, true, false};
    // The status starts as an error, so a save that never completed stays a failure.
    platform::Status saved = platform::make_error("not run");
    // The FIFO to release is the temporary path, because that is where a write would block.
    EXPECT_TRUE(returns_in_time([&] { saved = pl::write_window_state(file, state); }, tmp));
    EXPECT_TRUE(saved) << saved.error();
    // The target is now a regular file, so the FIFO was replaced rather than written into.
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(pl::read_window_state(file).count("main"), 1u);
}
