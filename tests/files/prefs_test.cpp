/*
 * Tests the preference files in the shell's config folder: ui-prefs.json, read and written as JSON
 * by load_ui_prefs, save_ui_prefs and remember_server_port, and last-version.json through the
 * version-marker pair. It also covers the small helpers for theme names, Wayland detection,
 * autostart arguments and the webview cache purge. Each case gets a fresh ShellFolders, so no file
 * carries over, and the environment variables a test sets are unset at its end. Loading never
 * fails and turns anything unreadable into an empty object, while saving reports failure through a
 * status holding an error text.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "native_prefs/prefs.h"
#include "support.h"

namespace {
using namespace files_test;
using platform::Json;

// Only builds the path; nothing is created on disk.
fs::path prefs_file(const ShellFolders& shell) { return shell.config_dir() / "ui-prefs.json"; }

TEST(Prefs, PathsLieInTheConfigFolderAndAreNotCreated) {
    ShellFolders shell;
    // Dereferenced without a check because a ShellFolders handle is expected to resolve.
    EXPECT_EQ(*ovelo::ui_prefs_path(shell.handle()), shell.config_dir() / "ui-prefs.json");
    EXPECT_EQ(*ovelo::last_version_path(shell.handle()), shell.config_dir() / "last-version.json");
    // Asking for the paths does not create the config folder.
    EXPECT_FALSE(fs::exists(shell.config_dir()));
}

TEST(Prefs, LoadReadsWhateverTheFileHolds) {
    struct Case {
        const char* label;
        std::optional<std::string> content;  // none: no file
        Json expected;
    };
    // Any well-formed top-level value is returned as it is, null and arrays included; a missing,
    // empty or malformed file, invalid UTF-8 anywhere, an encoded surrogate, a byte order mark or
    // trailing text all give an empty object.
    const Case cases[] = {
        {"missing", std::nullopt, Json::object()},
        {"invalid UTF-8 outside strings", std::string("\xff\xfe{}"), Json::object()},
        {"invalid UTF-8 inside a string", std::string("{\"theme\": \"\xc3\x28\"}"), Json::object()},
        {"encoded surrogate", std::string("{\"theme\": \"\xed\xa0\x80\"}"), Json::object()},
        {"byte order mark", std::string("\xef\xbb\xbf{}"), Json::object()},
        {"unfinished object", "{", Json::object()},
        {"bare word", "dark", Json::object()},
        {"trailing text", "{} x", Json::object()},
        {"empty file", "", Json::object()},
        {"null", "null", Json(nullptr)},
        {"array", "[1, 2]", Json::array({1, 2})},
        {"object with white space around", " \n{\"theme\": \"dark\", \"serverPort\": 4242, \"x\": \"\xc3\xa9\"}\n\t",
         Json{{"theme", "dark"}, {"serverPort", 4242}, {"x", "\xc3\xa9"}}},
    };
    for (const Case& c : cases) {
        ShellFolders shell;
        // A case with no content writes no file at all.
        if (c.content) write_file(prefs_file(shell), *c.content);
        EXPECT_EQ(ovelo::load_ui_prefs(shell.handle()), c.expected) << c.label;
    }
}

TEST(Prefs, UnreadableFileReadsAsEmptyObject) {
    ShellFolders shell;
    // A folder where the file belongs: loading gives an empty object and saving fails.
    fs::create_directories(prefs_file(shell));  // a folder where the file should be
    EXPECT_EQ(ovelo::load_ui_prefs(shell.handle()), Json::object());
    EXPECT_FALSE(ovelo::save_ui_prefs(shell.handle(), Json::object()).ok());
}

TEST(Prefs, SaveWritesTheIndentedFormWithSortedKeysAndNoFinalLineFeed) {
    struct Case {
        Json value;
        const char* text;
    };
    // Keys are sorted, nesting is indented by two spaces per level, and an empty object prints as
    // "{}" with no final line feed.
    const Case cases[] = {
        {Json{{"theme", "dark"}, {"serverPort", 4242}}, "{\n  \"serverPort\": 4242,\n  \"theme\": \"dark\"\n}"},
        {Json::object(), "{}"},
        {Json{{"a", Json::array({1, Json{{"b", nullptr}}})}},
         "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ]\n}"},
    };
    for (const Case& c : cases) {
        ShellFolders shell;
        // The file starts at 502 bytes, so a save that failed to truncate would leave old bytes
        // after the shorter new text.
        write_file(prefs_file(shell), std::string(500, ' ') + "{}");  // longer content is replaced whole
        ASSERT_TRUE(ovelo::save_ui_prefs(shell.handle(), c.value).ok());
        EXPECT_EQ(read_file(prefs_file(shell)), c.text);
    }
}

TEST(Prefs, SaveCreatesTheFolderOrReportsWhyItCannot) {
    ShellFolders shell;
    // The first save creates the missing config folder.
    ASSERT_TRUE(ovelo::save_ui_prefs(shell.handle(), Json{{"theme", "light"}}).ok());
    EXPECT_EQ(ovelo::load_ui_prefs(shell.handle()), (Json{{"theme", "light"}}));

    ShellFolders blocked;
    // The config folder path is a file, so creating the folder fails and the error text carries
    // the system's reason.
    write_file(blocked.config_dir(), "a file where the folder should be");
    auto status = ovelo::save_ui_prefs(blocked.handle(), Json::object());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("os error"), std::string::npos) << status.error();
}

TEST(Prefs, RememberServerPortKeepsOtherMembersInKeyOrder) {
    ShellFolders shell;
    // Only serverPort changes; the other members keep their values, and the output sorts keys by
    // byte, so "Alpha" comes before the lower-case keys.
    write_file(prefs_file(shell), R"({"zeta": [1, {"b": 2}], "theme": "light", "serverPort": 1, "Alpha": true})");
    ovelo::remember_server_port(shell.handle(), 5173);
    EXPECT_EQ(read_file(prefs_file(shell)),
              "{\n  \"Alpha\": true,\n  \"serverPort\": 5173,\n  \"theme\": \"light\",\n  \"zeta\": [\n    1,\n"
              "    {\n      \"b\": 2\n    }\n  ]\n}");
}

TEST(Prefs, RememberServerPortStartsAfreshFromAnythingButAnObject) {
    // Empty, malformed, non-object JSON or an invalid byte all give way to an object holding only
    // serverPort; 65535 is the highest port.
    for (const char* content : {"", "{", "dark", "null", "[1]", "7", "\"text\"", "true", "\xff"}) {
        ShellFolders shell;
        // An empty entry stands for no file at all.
        if (*content != '\0') write_file(prefs_file(shell), content);
        ovelo::remember_server_port(shell.handle(), 65535);
        EXPECT_EQ(read_file(prefs_file(shell)), "{\n  \"serverPort\": 65535\n}") << content;
    }
}

TEST(Prefs, AFileThatDoesNotReadIsKeptAsBadBeforeTheFreshOneIsWritten) {
    // 100,000 nested arrays, far past the nesting limit, so the file does not read.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& content :
         {std::string("{\"theme\": \"dark\", \"serverPort\": 1\xff}"), deep, std::string("{\"theme\": \"dark\"")}) {
        ShellFolders shell;
        write_file(prefs_file(shell), content);
        // Each content fails to read (an invalid byte, too deep, unfinished), so a fresh object
        // with only serverPort is written.
        ovelo::remember_server_port(shell.handle(), 4242);
        EXPECT_EQ(read_file(prefs_file(shell)), "{\n  \"serverPort\": 4242\n}") << content.substr(0, 40);
        fs::path bad = prefs_file(shell);
        bad += ".bad";
        // The unreadable bytes are kept unchanged in ui-prefs.json.bad.
        EXPECT_EQ(read_file(bad), content) << content.substr(0, 40);
    }
    // A file that reads fine is simply rewritten: nothing is put aside.
    ShellFolders shell;
    write_file(prefs_file(shell), R"({"theme": "dark"})");
    ovelo::remember_server_port(shell.handle(), 4242);
    EXPECT_FALSE(fs::exists(shell.config_dir() / "ui-prefs.json.bad"));
}

TEST(Prefs, NestingDeeperThanTheLimitReadsAsEmpty) {
    ShellFolders shell;
    // nested(depth) puts depth - 1 arrays inside one object, for depth levels in all; nested(3) is
    // {"x": [[]]}. 128 levels are read, 129 are not.
    const auto nested = [](std::size_t depth) {
        return "{\"x\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    write_file(prefs_file(shell), nested(128));
    EXPECT_TRUE(ovelo::load_ui_prefs(shell.handle()).contains("x"));
    write_file(prefs_file(shell), nested(129));
    EXPECT_EQ(ovelo::load_ui_prefs(shell.handle()), Json::object());
    // Brackets inside strings are text, not nesting.
    write_file(prefs_file(shell), "{\"x\": \"" + std::string(500, '[') + "\\\"\"}");
    EXPECT_TRUE(ovelo::load_ui_prefs(shell.handle()).contains("x"));
}

// A FIFO where a file belongs is never opened in a way that waits for a writer or a reader.
TEST(Prefs, AFifoInPlaceOfAFileIsUnreadableAndRefused) {
    ShellFolders shell;
    fs::create_directories(shell.config_dir());
    ASSERT_EQ(::mkfifo(prefs_file(shell).c_str(), 0600), 0);
    // FIFOs stand where both preference files belong.
    ASSERT_EQ(::mkfifo((shell.config_dir() / "last-version.json").c_str(), 0600), 0);
    EXPECT_EQ(ovelo::load_ui_prefs(shell.handle()), Json::object());
    EXPECT_EQ(ovelo::read_version_marker(shell.handle()), std::nullopt);
    auto saved = ovelo::save_ui_prefs(shell.handle(), Json{{"theme", "dark"}});
    ASSERT_FALSE(saved.ok());
    // The save is refused with this exact text instead of opening the FIFO.
    EXPECT_EQ(saved.error(), "not a regular file");
    ovelo::remember_server_port(shell.handle(), 4242);
    ovelo::write_version_marker(shell.handle());
    // remember_server_port and write_version_marker return quietly and leave the FIFO in place.
    EXPECT_TRUE(fs::is_fifo(prefs_file(shell)));
}

TEST(Prefs, ThemeNamesAreExact) {
    EXPECT_EQ(ovelo::parse_theme_name("dark"), platform::Theme::Dark);
    EXPECT_EQ(ovelo::parse_theme_name("light"), platform::Theme::Light);
    // Names match only in exact lower case, with no trimming.
    for (const char* text : {"Dark", " dark", "dark ", "", "LIGHT", "lights"}) {
        EXPECT_EQ(ovelo::parse_theme_name(text), std::nullopt) << '"' << text << '"';
    }
    EXPECT_STREQ(ovelo::theme_name(platform::Theme::Dark), "dark");
    EXPECT_STREQ(ovelo::theme_name(platform::Theme::Light), "light");
}

TEST(Prefs, WaylandSessionFollowsTheTwoVariables) {
    struct Case {
        const char* wayland_display;  // nullptr: unset
        const char* gdk_backend;
        bool expected;
    };
    // A session counts as Wayland when WAYLAND_DISPLAY is set, even empty, or GDK_BACKEND lists
    // "wayland" in lower case; a value that is not valid Unicode counts as unset.
    const Case cases[] = {
        {nullptr, nullptr, false},   {"", nullptr, true},
        {"wayland-0", "x11", true},  {nullptr, "x11,wayland", true},
        {nullptr, "Wayland", false}, {nullptr, "x11", false},
        {"\xff", nullptr, false},  // not Unicode: counts as absent
        {"\xff", "wayland", true},   {nullptr, "wayland\xff", false},
    };
    for (const Case& c : cases) {
        // Each case sets or unsets both variables, so nothing leaks from the case before.
        c.wayland_display ? ::setenv("WAYLAND_DISPLAY", c.wayland_display, 1) : ::unsetenv("WAYLAND_DISPLAY");
        c.gdk_backend ? ::setenv("GDK_BACKEND", c.gdk_backend, 1) : ::unsetenv("GDK_BACKEND");
        EXPECT_EQ(ovelo::is_wayland_session(), c.expected) << (c.wayland_display ? c.wayland_display : "(unset)")
                                                           << " / " << (c.gdk_backend ? c.gdk_backend : "(unset)");
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("GDK_BACKEND");
}

TEST(Prefs, AutostartIsOneWholeArgumentAnywhereProgramPathIncluded) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        bool expected;
    };
    // Only an argument equal to "--autostart" as a whole counts, in any position, the program path
    // included; case, prefixes and suffixes matter.
    const Case cases[] = {
        {{"/usr/bin/ovelo-agent-desktop"}, false},
        {{"/usr/bin/ovelo-agent-desktop", "--autostart"}, true},
        {{"/usr/bin/ovelo-agent-desktop", "x", "y", "--autostart"}, true},
        {{"/usr/bin/ovelo-agent-desktop", "--autostart=1"}, false},
        {{"/usr/bin/ovelo-agent-desktop", "--AUTOSTART"}, false},
        {{"/usr/bin/ovelo-agent-desktop", " --autostart"}, false},
        // The walk starts at the program path itself.
        {{"--autostart"}, true},
        {{"--autostart", "x"}, true},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ovelo::args_request_autostart(c.args), c.expected) << ::testing::PrintToString(c.args);
    }
    EXPECT_FALSE(ovelo::launched_by_autostart());  // this test program is not started that way
}

TEST(VersionMarker, ReadsOnlyAStringMemberVersion) {
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> expected;
    };
    // Only an object whose "version" member is a valid UTF-8 string yields a value, kept exactly,
    // trailing space included; other members are ignored.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"{", std::nullopt},
        {"[\"0.8.9\"]", std::nullopt},
        {"\"0.8.9\"", std::nullopt},
        {"{\"version\": 89}", std::nullopt},
        {"{\"other\": \"0.8.9\"}", std::nullopt},
        {std::string("{\"version\": \"0.8.9\xff\"}"), std::nullopt},
        {"{\"version\": \"0.8.9 \"}", "0.8.9 "},
        {"{\"version\": \"0.8.8\", \"x\": 1}", "0.8.8"},
        {"{\n  \"version\": \"0.8.9\"\n}", "0.8.9"},
    };
    for (const Case& c : cases) {
        ShellFolders shell;
        if (c.content) write_file(shell.config_dir() / "last-version.json", *c.content);
        EXPECT_EQ(ovelo::read_version_marker(shell.handle()), c.expected) << c.content.value_or("(no file)");
    }
}

TEST(VersionMarker, WriteReplacesTheFileWithOneMember) {
    ShellFolders shell;
    ovelo::write_version_marker(shell.handle());  // creates the folder
    const fs::path marker = shell.config_dir() / "last-version.json";
    EXPECT_EQ(read_file(marker), "{\n  \"version\": \"0.8.9\"\n}");

    // A longer file with an extra member is replaced whole by the one-member form.
    write_file(marker, "{\"version\": \"0.7.0\", \"extra\": [" + std::string(300, ' ') + "]}");
    ovelo::write_version_marker(shell.handle());
    EXPECT_EQ(read_file(marker), "{\n  \"version\": \"0.8.9\"\n}");
    EXPECT_EQ(ovelo::read_version_marker(shell.handle()), "0.8.9");
}

TEST(WebviewCachePurge, RemovesOnlyTheCacheFolderOfEachEntry) {
    ShellFolders shell;
    const fs::path profiles = shell.local_data_dir() / "EBWebView";
    // Only a folder or link named exactly "Cache" directly inside each profile folder is removed,
    // whatever it holds.
    write_sized(profiles / "Default" / "Cache" / "data_0", 10);
    write_sized(profiles / "Default" / "Cache" / "sub" / "f", 10);
    write_sized(profiles / "Default" / "Code Cache" / "js" / "a", 10);
    write_sized(profiles / "Default" / "Local Storage" / "b", 10);
    write_sized(profiles / "Profile 1" / "Cache" / "c", 10);
    write_sized(profiles / "Local State", 10);
    write_sized(profiles / "NoCache" / "cache", 10);  // lower case: not the one
    write_sized(shell.root.path / "elsewhere" / "keep", 10);
    fs::create_directories(profiles / "Linked");
    // This "Cache" is a link: it is removed as a link and its target is left alone.
    fs::create_directory_symlink(shell.root.path / "elsewhere", profiles / "Linked" / "Cache");

    ovelo::purge_webview_caches(shell.handle());

    for (const char* gone : {"Default/Cache", "Profile 1/Cache", "Linked/Cache"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(profiles / gone))) << gone;
    }
    for (const char* kept :
         {"Default/Code Cache/js/a", "Default/Local Storage/b", "Profile 1", "Local State", "NoCache/cache"}) {
        EXPECT_TRUE(fs::exists(profiles / kept)) << kept;
    }
    EXPECT_TRUE(fs::exists(shell.root.path / "elsewhere" / "keep")) << "a linked folder is not followed";
}

TEST(WebviewCachePurge, WithoutAProfileFolderDoesNothing) {
    for (bool plain_file : {false, true}) {
        ShellFolders shell;
        // EBWebView as a plain file is not a profile folder, so the purge leaves it untouched.
        if (plain_file) write_file(shell.local_data_dir() / "EBWebView", "not a folder");
        ovelo::purge_webview_caches(shell.handle());
        // The path exists afterwards exactly when the plain file was written.
        EXPECT_EQ(fs::exists(shell.local_data_dir() / "EBWebView"), plain_file);
    }
}

}  // namespace
