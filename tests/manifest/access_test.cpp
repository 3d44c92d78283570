/*
 * Checks the command access table built from the application's manifests: how many command keys it
 * allows and under which grants, how the keys spread across plugin areas, and how allows decides a
 * call from its command key, window label, page URL and whether the page is local. It also pins
 * down the URL pattern and glob matchers that grants use for origins and window labels. Tests that
 * only read share one lazily built authority; tests that change it build their own copy with
 * build_access_authority.
 */
#include <gtest/gtest.h>

#include <map>

#include "manifest/access.h"

namespace ovelo::manifest {
namespace {

// The function-local static is built on first use and reused by every later call, and C++ makes
// that first initialisation thread-safe.
const AccessAuthority& authority() {
    static const AccessAuthority instance = build_access_authority();
    return instance;
}

// Every allowed key must carry exactly two grants, a local-origin grant first and a remote-origin
// grant limited to loopback on any port second, each restricted to window "main" with no webview
// patterns and no scope id.
TEST(CommandAccessTable, HoldsTheGrantedCommandsWithTwoGrantsEach) {
    const auto& a = authority();
    EXPECT_EQ(a.allowed.size(), 141u);
    EXPECT_TRUE(a.denied.empty());
    EXPECT_TRUE(a.command_scopes.empty());
    EXPECT_TRUE(a.global_scopes.empty());
    EXPECT_TRUE(a.has_app_manifest);
    EXPECT_EQ(a.manifests.size(), 18u);

    for (const auto& [key, grants] : a.allowed) {
        SCOPED_TRACE(key);
        ASSERT_EQ(grants.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<LocalOrigin>(grants[0].origin));
        ASSERT_TRUE(std::holds_alternative<RemoteOrigin>(grants[1].origin));
        EXPECT_EQ(std::get<RemoteOrigin>(grants[1].origin).pattern->source(), "http://127.0.0.1:*/*");
        for (const auto& grant : grants) {
            ASSERT_EQ(grant.windows.size(), 1u);
            EXPECT_EQ(grant.windows[0].source(), "main");
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_FALSE(grant.scope_id);
        }
    }
}

TEST(CommandAccessTable, KeysPerArea) {
    std::map<std::string, std::size_t> per_area;
    for (const auto& [key, grants] : authority().allowed) {
        // A key's area is everything up to and including the first '|', so "plugin:menu|new"
        // counts under "plugin:menu|"; keys without a bar count under the empty string.
        auto bar = key.find('|');
        per_area[bar == std::string::npos ? "" : key.substr(0, bar + 1)]++;
    }
    // These counts add up to 141, the allowed size checked in the test above, so any new or
    // removed key changes both.
    const std::map<std::string, std::size_t> expected = {
        {"", 15},
        {"plugin:app|", 8},
        {"plugin:autostart|", 3},
        {"plugin:clipboard-manager|", 3},
        {"plugin:dialog|", 2},
        {"plugin:event|", 4},
        {"plugin:image|", 5},
        {"plugin:menu|", 22},
        {"plugin:notification|", 17},
        {"plugin:path|", 8},
        {"plugin:process|", 1},
        {"plugin:resources|", 1},
        {"plugin:tray|", 12},
        {"plugin:updater|", 4},
        {"plugin:webview|", 4},
        {"plugin:window|", 32},
    };
    // Map equality needs every area present with the same count and no extra area.
    EXPECT_EQ(per_area, expected);
}

TEST(CommandAccessTable, ApplicationAndWindowKeys) {
    std::vector<std::string> app, window;
    for (const auto& [key, grants] : authority().allowed) {
        // The expected lists are in sorted order, so these comparisons hold only if allowed yields
        // its keys sorted.
        if (key.find('|') == std::string::npos) app.push_back(key);
        // substr(14) drops the 14-character prefix "plugin:window|".
        if (key.starts_with("plugin:window|")) window.push_back(key.substr(14));
    }
    EXPECT_EQ(app,
              (std::vector<std::string>{"app_ready", "clear_app_cache", "get_desktop_api_token", "list_apps_for_file",
                                        "open_external_url", "open_log_dir", "open_path", "open_path_with", "quit_app",
                                        "reveal_item_in_dir", "set_close_quits", "set_ui_theme", "show_main_window_cmd",
                                        "show_popup_menu", "window_painted"}));
    EXPECT_EQ(window, (std::vector<std::string>{"activity_name",
                                                "available_monitors",
                                                "close",
                                                "current_monitor",
                                                "cursor_position",
                                                "get_all_windows",
                                                "inner_position",
                                                "inner_size",
                                                "internal_toggle_maximize",
                                                "is_always_on_top",
                                                "is_closable",
                                                "is_decorated",
                                                "is_enabled",
                                                "is_focused",
                                                "is_fullscreen",
                                                "is_maximizable",
                                                "is_maximized",
                                                "is_minimizable",
                                                "is_minimized",
                                                "is_resizable",
                                                "is_visible",
                                                "minimize",
                                                "monitor_from_point",
                                                "outer_position",
                                                "outer_size",
                                                "primary_monitor",
                                                "scale_factor",
                                                "scene_identifier",
                                                "start_dragging",
                                                "theme",
                                                "title",
                                                "toggle_maximize"}));
    // An application-area key that is not bare, found by direct lookup.
    EXPECT_TRUE(authority().allowed.contains("plugin:app|shell_version"));
}

// One row of the decision table: the call's command key, window label, page URL, whether the page
// is local, and the expected answer.
struct Call {
    const char* command;
    const char* window;
    const char* url;
    bool local;
    bool allowed;
};

// The window label is passed as both window and webview label, so table rows cover the usual case
// where they agree.
platform::CallOrigin origin(const Call& call) { return {call.command, call.window, call.window, call.url, call.local}; }

constexpr const char* server = "http://127.0.0.1:38471/";
constexpr const char* own_page = "ovelo://localhost/index.html";

TEST(AccessCheck, DecidesByKeyOriginAndWindow) {
    // Rows with local set are decided by the local grant, the others by the remote grant; the rows
    // with port 1 and with no port show the port wildcard accepts any port, the default included.
    const Call calls[] = {
        {"set_ui_theme", "main", server, false, true},
        {"set_ui_theme", "main", "http://127.0.0.1:1/settings/general?tab=2#top", false, true},
        {"set_ui_theme", "main", "http://127.0.0.1/", false, true},
        {"plugin:window|minimize", "main", server, false, true},
        {"plugin:updater|check", "main", own_page, true, true},
        {"quit_app", "main", own_page, true, true},
        // The pattern fixes the scheme and the host as written.
        {"set_ui_theme", "main", "http://localhost:38471/", false, false},
        {"set_ui_theme", "main", "https://127.0.0.1:38471/", false, false},
        {"set_ui_theme", "main", "http://127.0.0.1.example.com/", false, false},
        {"set_ui_theme", "main", "not a url", false, false},
        // Only window "main".
        {"set_ui_theme", "other", server, false, false},
        {"set_ui_theme", "main-2", own_page, true, false},
        {"set_ui_theme", "", server, false, false},
        // Commands without a key.
        {"plugin:window|hide", "main", server, false, false},
        {"plugin:window|set_title", "main", own_page, true, false},
        {"plugin:dialog|message", "main", server, false, false},
        {"plugin:dialog|confirm", "main", server, false, false},
        {"plugin:window-state|save_window_state", "main", server, false, false},
        {"plugin:window-state|restore_state", "main", own_page, true, false},
        {"plugin:process|exit", "main", server, false, false},
        {"plugin:clipboard-manager|write_html", "main", server, false, false},
        {"unknown_command", "main", own_page, true, false},
        // Keys compare exactly, case included.
        {"SET_UI_THEME", "main", server, false, false},
        {"plugin:Window|minimize", "main", server, false, false},
        {"Plugin:window|minimize", "main", server, false, false},
    };
    // Each failure names command, URL and window so the failing row can be found.
    for (const auto& call : calls)
        EXPECT_EQ(authority().allows(origin(call)), call.allowed)
            << call.command << " from " << call.url << " in '" << call.window << "'";
}

TEST(AccessCheck, WebviewLabelAloneDoesNotSatisfyTheWindowPattern) {
    // The window label is "other" and the webview label "main"; the grant's window pattern is
    // checked against the window label, and the matching webview label alone does not let the call
    // through.
    platform::CallOrigin call{"set_ui_theme", "other", "main", server, false};
    EXPECT_FALSE(authority().allows(call));
}

// With the application mark cleared, a local page may call a bare command with no key from any
// window, while a remote page, or a plugin-area command without a key, is still refused.
TEST(AccessCheck, WithoutTheApplicationMarkOwnPagesReachBareCommandsUnchecked) {
    AccessAuthority unmarked = build_access_authority();
    unmarked.has_app_manifest = false;
    EXPECT_TRUE(unmarked.allows({"unknown_command", "other", "other", own_page, true}));
    EXPECT_FALSE(unmarked.allows({"unknown_command", "main", "main", server, false}));
    EXPECT_FALSE(unmarked.allows({"plugin:process|exit", "main", "main", own_page, true}));
}

TEST(AccessCheck, ADenyingGrantWins) {
    AccessAuthority a = build_access_authority();
    // Copying a key's allowed grants into denied makes a deny that matches exactly the same calls;
    // that key is then refused, while a neighbouring key with no deny entry is still allowed.
    a.denied["set_ui_theme"] = a.allowed.at("set_ui_theme");
    EXPECT_FALSE(a.allows({"set_ui_theme", "main", "main", server, false}));
    EXPECT_TRUE(a.allows({"set_close_quits", "main", "main", server, false}));
}

TEST(UrlPattern, MatchesByComponent) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {"http://127.0.0.1:*/*", "http://127.0.0.1:5/", true},
        {"http://127.0.0.1:*/*", "http://127.0.0.1:65535/a/b?c=d#e", true},
        {"http://127.0.0.1:*/*", "ws://127.0.0.1:5/", false},
        // Search and hash left out match anything; the path must match.
        {"https://example.com/app", "https://example.com/app?x=1#y", true},
        {"https://example.com/app", "https://example.com/app/more", false},
        // A missing or "/" path matches any path.
        {"https://example.com", "https://example.com/any/path", true},
        {"https://example.com/", "https://example.com/any/path", true},
        // A host without a port means the default port; a default port is the same.
        {"https://example.com/*", "https://example.com:8443/", false},
        {"https://example.com/*", "https://EXAMPLE.com:443/", true},
        {"https://example.com:443/*", "https://example.com/", true},
        {"HTTP://Example.COM/*", "http://example.com/", true},
        {"http://*.example.com/*", "http://a.b.example.com/", true},
        {"http://*.example.com/*", "http://example.com/", false},
        {"http://h/a/*/c", "http://h/a/b/b/c", true},
        {"http://h/a/*/c", "http://h/a/c", false},
        {"http://h/a\\*b", "http://h/a*b", true},
        {"http://h/a\\*b", "http://h/axb", false},
        {"http://h/*?q=1", "http://h/x?q=1", false},  // "*?" is a modifier: refused at compile time
        {"http://h/p?q=1", "http://h/p?q=1", true},
        {"http://h/p?q=1", "http://h/p?q=2", false},
        {"http://h/p#frag", "http://h/p#frag", true},
        {"http://h/p#frag", "http://h/p#other", false},
        {"http://[::1]:*/*", "http://[::1]:8080/", true},
    };
    for (const auto& c : cases) {
        auto pattern = UrlPattern::compile(c.pattern);
        // A pattern that fails to compile counts as no match, so refused patterns appear as rows
        // expecting false.
        bool matches = pattern && pattern->matches(std::string_view(c.url));
        EXPECT_EQ(matches, c.matches) << c.pattern << " ~ " << c.url;
    }
    // One pattern asked in turn about texts with different answers gives each its own.
    auto server = UrlPattern::compile("http://127.0.0.1:*/*");
    ASSERT_TRUE(server);
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            // Only the three loopback rows apply here: two matches and the ws scheme that does not
            // match.
            if (std::string_view(c.pattern) != "http://127.0.0.1:*/*") continue;
            EXPECT_EQ(server->matches(std::string_view(c.url)), c.matches) << c.url << " in round " << round;
            EXPECT_FALSE(server->matches(std::string_view("http://127.0.0.1.evil.example:5/"))) << round;
        }
    }
}

TEST(UrlPattern, RefusesWhatItDoesNotSupport) {
    // Refused inputs: empty, relative, scheme-less, named groups, regex groups, braces with a
    // modifier, userinfo, and a trailing "*?" modifier.
    for (const char* text : {"", "/relative/*", "//host/*", "http://h/:id", "http://h/(a|b)", "http://h/{a}?",
                             "http://user@h/", "http://h/*?"})
        EXPECT_FALSE(UrlPattern::compile(text)) << text;
}

TEST(GlobPattern, MatchesLabels) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // "*" matches any run of characters including none, "?" exactly one, case counts and the whole
    // label must match; "a*b*c" fails on "ac" because no 'b' is left between them.
    const Case cases[] = {
        {"main", "main", true},   {"main", "Main", false},  {"main", "main2", false}, {"main", "", false},
        {"*", "", true},          {"*", "anything", true},  {"win-?", "win-1", true}, {"win-?", "win-12", false},
        {"win-?", "win-", false}, {"a*b*c", "abbbc", true}, {"a*b*c", "ac", false},   {"*main*", "the-main-one", true},
        {"*.x", "a.x.x", true},   {"a*", "b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GlobPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
}

}  // namespace
}  // namespace ovelo::manifest
