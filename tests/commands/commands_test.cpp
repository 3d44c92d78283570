// The fifteen commands through real IPC calls on the headless backend.
#include <gtest/gtest.h>

#include "commands/shell_harness.h"
#include "native_prefs/prefs.h"

namespace ovelo::testing {
namespace {

// Adds fake desktop programs to the shell harness, so a test can check which program a command
// started and with which arguments without reaching the real desktop.
class CommandsTest : public ShellTest {
protected:
    // Programs the desktop hand-offs start ("gio", "gdbus", "xdg-open") are replaced by
    // scripts that write their arguments, one per line, to "<name>.args".
    void fake_desktop_programs() {
        // bin_ lies inside the per-test temporary root, so TearDown removes the scripts along with
        // the rest of the tree.
        bin_ = root_ / "bin";
        for (const char* name : {"gio", "gdbus", "xdg-open"}) {
            const auto script = bin_ / name;
            // The script writes "<name>.tmp" and only then renames it to "<name>.args", so
            // started_with never reads a half-written file. Each argument ends in a newline, so an
            // argument containing blanks stays on one line.
            write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                   (bin_ / name).string() + ".tmp\" && mv \"" + (bin_ / name).string() + ".tmp\" \"" +
                                   (bin_ / name).string() + ".args\"\n");
            // Without the execute bit the scripts could not run, and the PATH lookup would fall
            // through to the installed programs.
            fs::permissions(script, fs::perms::owner_all);
        }
        // The fake folder comes first, so its scripts win over any installed gio, gdbus or
        // xdg-open; SetUp saved the old PATH and TearDown puts it back.
        setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    }

    // The arguments the fake program was started with (waits for it to run).
    std::vector<std::string> started_with(const std::string& name) {
        const auto file = bin_ / (name + ".args");
        // The program may run after the command has answered, so the file is polled for up to five
        // seconds. On timeout an empty list comes back, which fails the caller's comparison
        // instead of hanging.
        if (!platform::wait_until([&] { return fs::exists(file); }, 5s)) return {};
        std::vector<std::string> args;
        std::istringstream in(read_file(file));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        // Removing the file makes the next started_with for the same program wait for a new launch
        // rather than read this one again.
        fs::remove(file);
        return args;
    }

    // Stays empty until fake_desktop_programs runs; started_with needs that to have happened
    // first.
    fs::path bin_;
};

TEST_F(CommandsTest, UnknownNamesAreNotHandled) {
    start();
    // Names must match exactly: a different case or a trailing blank is a different, unknown name,
    // while the exact "window_painted" answers null.
    EXPECT_EQ(call_text("nope"), "error: Command nope not found");
    EXPECT_EQ(call_text("App_Ready"), "error: Command App_Ready not found");
    EXPECT_EQ(call_text("window_painted "), "error: Command window_painted  not found");
    EXPECT_EQ(call_text("window_painted"), "null");
}

TEST_F(CommandsTest, AppReadyRevealsWithTheReasonCutToEightyCharacters) {
    start();
    std::string reason;
    // 100 two-byte characters make 200 bytes. The expected prefix keeps 80 whole characters (160
    // bytes), so the cut is by characters, not bytes.
    for (int i = 0; i < 100; ++i) reason += "é";  // two bytes each
    EXPECT_EQ(call_text("app_ready", {{"reason", reason}}), "null");
    EXPECT_TRUE(backend().window("main")->visible);

    std::string cut;
    for (int i = 0; i < 80; ++i) cut += "é";
    // A single line proves the reveal was logged once; the "(+" after the reason starts a suffix
    // that the test leaves unchecked.
    const auto lines = log_messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("main window revealed by ui ready (" + cut + ") (+")) << lines[0];

    // Once revealed, a later app_ready shows nothing and writes nothing.
    ASSERT_TRUE(platform::hide_window(*platform::find_webview_window(handle(), "main")).ok());
    EXPECT_EQ(call_text("app_ready", {{"reason", "again"}}), "null");
    EXPECT_FALSE(backend().window("main")->visible);
    EXPECT_EQ(log_messages().size(), 1u);
}

TEST_F(CommandsTest, AppReadyReasonCannotWriteALineOfItsOwn) {
    start();
    // The newline, carriage return and U+2028 come out as escape text, so the rest of the reason
    // stays inside this one log line and cannot look like a separate entry.
    EXPECT_EQ(call_text("app_ready", {{"reason", "x\n2026-01-01T00:00:00.000Z quit\r\u2028"}}), "null");
    const auto lines = log_messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("main window revealed by ui ready (x\\n2026-01-01T00:00:00.000Z quit\\r\\u2028) (+"))
        << lines[0];
}

TEST_F(CommandsTest, AppReadyWithoutReasonOrWithNull) {
    start();
    // A reason that is not a string is refused by argument parsing, with the parser's message,
    // before the command body runs.
    EXPECT_EQ(call_text("app_ready", {{"reason", 5}}),
              "error: invalid args `reason` for command `app_ready`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(call_text("app_ready"), "null");
    // The reveal flag is global; resetting it lets the null-reason call reveal and log again.
    // Without the reset the log would hold one line, not two.
    main_window_state.main_window_revealed = false;
    EXPECT_EQ(call_text("app_ready", {{"reason", nullptr}}), "null");
    const auto lines = log_messages();
    ASSERT_EQ(lines.size(), 2u);
    // A missing reason and a null reason are both logged as empty parentheses.
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("main window revealed by ui ready () (+")) << line;
}

TEST_F(CommandsTest, DesktopApiTokenAndShowMainWindow) {
    start();
    // The answer is kToken encoded as a JSON string, so it keeps its quotes.
    EXPECT_EQ(call_text("get_desktop_api_token"), Json(kToken).dump());
    EXPECT_EQ(call_text("show_main_window_cmd"), "null");
    const auto w = backend().window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    // The command sets the same reveal flag that app_ready reads, not only window visibility and
    // focus.
    EXPECT_TRUE(main_window_state.main_window_revealed.load());
}

TEST_F(CommandsTest, ListAppsAndOpenWithReadTheirArgumentsInOrder) {
    start();
    // Missing and wrongly typed arguments produce parser messages that name both the key and the
    // command.
    EXPECT_EQ(call_text("list_apps_for_file"),
              "error: invalid args `path` for command `list_apps_for_file`: command list_apps_for_file missing "
              "required key path");
    EXPECT_EQ(call_text("list_apps_for_file", {{"path", true}}),
              "error: invalid args `path` for command `list_apps_for_file`: invalid type: boolean `true`, expected "
              "a string");
    // A path that does not exist yields an empty list, not an error.
    EXPECT_EQ(call_text("list_apps_for_file", {{"path", "/nowhere"}}), "[]");

    EXPECT_EQ(call_text("open_path_with", {{"path", 1}}),
              "error: invalid args `path` for command `open_path_with`: invalid type: integer `1`, expected a string");
    // The path key is checked before the app key: with a valid path, the missing app is reported
    // next.
    EXPECT_EQ(call_text("open_path_with", {{"path", "/x"}}),
              "error: invalid args `app` for command `open_path_with`: command open_path_with missing required key "
              "app");
    // Only once both arguments parse does the command refuse on this platform.
    EXPECT_EQ(call_text("open_path_with", {{"path", "/x"}, {"app", "gedit"}}),
              "error: Open With is only supported on macOS");
}

TEST_F(CommandsTest, OpenExternalUrl) {
    fake_desktop_programs();
    start();
    // file, ftp and javascript URLs get the same scheme refusal. Text without a scheme fails
    // earlier, while the URL is being parsed.
    const std::pair<const char*, const char*> refused[] = {
        {"file:///etc/passwd", "error: Only http, https, and mailto URLs can be opened externally"},
        {"ftp://example.com/", "error: Only http, https, and mailto URLs can be opened externally"},
        {"javascript:alert(1)", "error: Only http, https, and mailto URLs can be opened externally"},
        {"example.com/page", "error: relative URL without a base"},
    };
    for (const auto& [url, answer] : refused) EXPECT_EQ(call_text("open_external_url", {{"url", url}}), answer) << url;
    EXPECT_EQ(call_text("open_external_url", {{"url", 7}}),
              "error: invalid args `url` for command `open_external_url`: invalid type: integer `7`, expected a "
              "string");

    // URL parsing lowercases the scheme and host before the hand-off; the path and query keep
    // their case.
    EXPECT_EQ(call_text("open_external_url", {{"url", "HTTPS://Example.com/a?b=1"}}), "null");
    // gio gets "open" and the URL as two separate arguments.
    EXPECT_EQ(started_with("gio"), (std::vector<std::string>{"open", "https://example.com/a?b=1"}));
    EXPECT_EQ(call_text("open_external_url", {{"url", "mailto:team@example.com"}}), "null");
    EXPECT_EQ(started_with("gio"), (std::vector<std::string>{"open", "mailto:team@example.com"}));
}

TEST_F(CommandsTest, OpenPathChecksThePathThenHandsItToTheFileManager) {
    fake_desktop_programs();
    start();
    // A missing path is refused before any program starts, including one that begins with "-".
    EXPECT_EQ(call_text("open_path", {{"path", "/no such/place"}}), "error: Path does not exist: /no such/place");
    EXPECT_EQ(call_text("open_path", {{"path", "-rf"}}), "error: Path does not exist: -rf");
    // A dangling symlink counts as missing, so existence is judged by the link's target.
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    EXPECT_EQ(call_text("open_path", {{"path", (root_ / "dangling").string()}}),
              "error: Path does not exist: " + (root_ / "dangling").string());

    // The blank in the folder name checks that the path reaches gio as a single argument.
    const auto file = root_ / "a folder" / "notes.txt";
    write_file(file, "x");
    EXPECT_EQ(call_text("open_path", {{"path", file.string()}}), "null");
    EXPECT_EQ(started_with("gio"), (std::vector<std::string>{"open", file.string()}));

    // A relative path that starts with "-" reaches the program as a path, never as an option.
    write_file(root_ / "-rf", "x");
    const auto cwd = fs::current_path();
    // In root_, the relative "-rf" names the file just written. The command passes on the absolute
    // path, so gio cannot read it as an option.
    fs::current_path(root_);
    EXPECT_EQ(call_text("open_path", {{"path", "-rf"}}), "null");
    // The working directory is restored before started_with, so a failed check does not leave
    // later tests in root_.
    fs::current_path(cwd);
    EXPECT_EQ(started_with("gio"), (std::vector<std::string>{"open", (root_ / "-rf").string()}));
}

TEST_F(CommandsTest, RevealItemInDir) {
    fake_desktop_programs();
    start();
    EXPECT_EQ(call_text("reveal_item_in_dir", {{"path", "/no/such file"}}),
              "error: Path does not exist: /no/such file");
    const auto file = root_ / "with blanks" / "report final.pdf";
    write_file(file, "x");
    EXPECT_EQ(call_text("reveal_item_in_dir", {{"path", file.string()}}), "null");
    // The reveal goes through gdbus. Only the method name among the arguments is pinned down.
    const auto args = started_with("gdbus");
    ASSERT_FALSE(args.empty());
    EXPECT_NE(std::find(args.begin(), args.end(), "org.freedesktop.FileManager1.ShowItems"), args.end());
}

TEST_F(CommandsTest, OpenLogDirCreatesTheFolderFirst) {
    fake_desktop_programs();
    start();
    // Nothing has been logged yet in this test, so the log folder does not exist until the command
    // creates it.
    ASSERT_FALSE(fs::exists(log_dir()));
    EXPECT_EQ(call_text("open_log_dir"), "null");
    EXPECT_TRUE(fs::is_directory(log_dir()));
    EXPECT_EQ(started_with("gio"), (std::vector<std::string>{"open", log_dir().string()}));
}

TEST_F(CommandsTest, OpenLogDirFailures) {
    fake_desktop_programs();
    start();
    // The folder cannot be created: a file stands where the local data folder goes.
    write_file(data_dir(), "x");
    const auto answer = call("open_log_dir");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(std::make_error_code(std::errc::not_a_directory).message()));

    // The folder cannot be resolved at all.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(call_text("open_log_dir"), "error: unknown path");
}

TEST_F(CommandsTest, SetCloseQuitsDecidesWhatClosingDoes) {
    start();
    EXPECT_EQ(call_text("set_close_quits", {{"quit", "yes"}}),
              "error: invalid args `quit` for command `set_close_quits`: invalid type: string \"yes\", expected a "
              "boolean");
    // require_state returns the CloseQuits object the harness registered, so the test reads
    // exactly what the command wrote.
    auto& flag = platform::require_state<shell::server::CloseQuits>(handle());
    EXPECT_EQ(call_text("set_close_quits", {{"quit", true}}), "null");
    EXPECT_TRUE(flag.value);
    EXPECT_EQ(call_text("set_close_quits", {{"quit", false}}), "null");
    EXPECT_FALSE(flag.value);

    ASSERT_TRUE(platform::show_window(*platform::find_webview_window(handle(), "main")).ok());
    // With quit false, a close request only hides the main window and the app keeps running.
    ASSERT_TRUE(backend().inject_close_requested("main"));
    EXPECT_FALSE(backend().window("main")->visible);
    EXPECT_TRUE(app_->running());

    EXPECT_EQ(call_text("set_close_quits", {{"quit", true}}), "null");
    ASSERT_TRUE(backend().inject_close_requested("main"));
    // With quit true, the same close request ends the app with exit code 0.
    EXPECT_EQ(app_->wait_exit(5s), 0);
}

TEST_F(CommandsTest, QuitAppExitsWithCodeZero) {
    start();
    EXPECT_EQ(call_text("quit_app"), "null");
    EXPECT_EQ(app_->wait_exit(5s), 0);
}

TEST_F(CommandsTest, SetUiThemeSavesThePreferenceAndRecoloursTheWindow) {
    start();
    const auto prefs = config_dir() / "ui-prefs.json";
    write_file(prefs, R"({"serverPort": 4321, "theme": "light"})");

    const std::string refusal = R"(error: theme must be "light" or "dark")";
    // Without the harness's seven-character "error: " prefix, the refusal message is 31 characters
    // long.
    EXPECT_EQ(refusal.size() - 7, 31u);
    // Only exact lowercase names pass: a capital letter, a leading blank, an empty string and a
    // trailing newline are all refused.
    for (const char* bad : {"Dark", " dark", "", "dark\n"}) {
        EXPECT_EQ(call_text("set_ui_theme", {{"theme", bad}}), refusal) << bad;
    }
    // A refused theme leaves the file unchanged byte for byte and the window's theme unset.
    EXPECT_EQ(read_file(prefs), R"({"serverPort": 4321, "theme": "light"})");
    EXPECT_FALSE(backend().window("main")->theme.has_value());

    EXPECT_EQ(call_text("set_ui_theme", {{"theme", "dark"}}), "null");
    // Saving rewrites the whole file as JSON indented by two spaces, keeping other keys such as
    // serverPort.
    EXPECT_EQ(read_file(prefs), "{\n  \"serverPort\": 4321,\n  \"theme\": \"dark\"\n}");
    auto w = backend().window("main");
    EXPECT_EQ(w->theme, platform::Theme::Dark);
    // Dark is paired with background 28,28,30 and, below, light with 247,247,245, both fully
    // opaque.
    EXPECT_EQ(w->background_color, (platform::Rgba{28, 28, 30, 255}));

    EXPECT_EQ(call_text("set_ui_theme", {{"theme", "light"}}), "null");
    w = backend().window("main");
    EXPECT_EQ(w->theme, platform::Theme::Light);
    EXPECT_EQ(w->background_color, (platform::Rgba{247, 247, 245, 255}));

    // Under Wayland the background colour is left alone.
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(call_text("set_ui_theme", {{"theme", "dark"}}), "null");
    w = backend().window("main");
    EXPECT_EQ(w->theme, platform::Theme::Dark);
    EXPECT_EQ(w->background_color, (platform::Rgba{247, 247, 245, 255}));
}

TEST_F(CommandsTest, SetUiThemeWithoutMainWindowOrWithAnOddFile) {
    // With no window labelled "main" the command still saves and answers null; only the
    // recolouring is skipped. The absent file is created holding just the theme.
    start({"other"});
    const auto prefs = config_dir() / "ui-prefs.json";
    EXPECT_EQ(call_text("set_ui_theme", {{"theme", "dark"}}), "null");
    EXPECT_EQ(read_file(prefs), "{\n  \"theme\": \"dark\"\n}");

    // Valid JSON that is not an object becomes an object with the theme.
    write_file(prefs, "[1, 2]");
    EXPECT_EQ(call_text("set_ui_theme", {{"theme", "light"}}), "null");
    EXPECT_EQ(read_file(prefs), "{\n  \"theme\": \"light\"\n}");
}

TEST_F(CommandsTest, SetUiThemeReportsASaveFailureAndLeavesTheWindow) {
    start();
    // A file named "config" blocks the config folder, so the save fails with a non-empty message.
    // The window is left without a theme, so the failure stops the recolouring.
    write_file(root_ / "config", "not a folder");
    const auto answer = call("set_ui_theme", {{"theme", "dark"}});
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_FALSE(answer.value.get<std::string>().empty());
    EXPECT_FALSE(backend().window("main")->theme.has_value());
}

TEST_F(CommandsTest, ClearAppCacheAnswersWhatEachSweepFreed) {
    start();
    write_file(cache_dir() / "node-compile-cache" / "a.bin", std::string(1000, 'a'));
    write_file(cache_dir() / "logs" / "keep.log", std::string(77, 'l'));
    write_file(cache_dir() / "loose-file", std::string(5, 'f'));
    write_file(data_dir() / "EBWebView" / "Default" / "Cache" / "c", std::string(40, 'c'));
    write_file(data_dir() / "EBWebView" / "Default" / "Local Storage" / "s", std::string(9, 's'));

    // 1040 is 1000 from node-compile-cache plus 40 from the webview Cache. The logs folder, the
    // loose top-level file and Local Storage are neither counted nor removed.
    EXPECT_EQ(call_text("clear_app_cache"), "1040");
    EXPECT_FALSE(fs::exists(cache_dir() / "node-compile-cache"));
    EXPECT_TRUE(fs::exists(cache_dir() / "logs" / "keep.log"));
    EXPECT_TRUE(fs::exists(cache_dir() / "loose-file"));
    EXPECT_TRUE(fs::exists(data_dir() / "EBWebView" / "Default" / "Local Storage" / "s"));

    // A newly created cache subfolder is swept as well: 300 bytes on the next call, then 0 because
    // nothing is left.
    write_file(cache_dir() / "fresh" / "b.bin", std::string(300, 'b'));
    EXPECT_EQ(call_text("clear_app_cache"), "300");
    EXPECT_EQ(call_text("clear_app_cache"), "0");
}

}  // namespace
}  // namespace ovelo::testing
