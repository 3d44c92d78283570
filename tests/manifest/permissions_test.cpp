/*
 * Checks the permission manifests that build_manifests returns and the references that
 * resolve_permission follows. It covers each manifest's size and default group, the allow-/deny-
 * naming rule that ties each permission to one command, identifiers that repeat across manifests,
 * how default groups expand, and the keys that command_key forms. Each test builds the map anew,
 * so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "manifest/permissions.h"

namespace ovelo::manifest {
namespace {

// One expected row per manifest. permissions counts map entries, and commands counts distinct
// command names over both the allowed and the denied lists.
struct ManifestShape {
    const char* key;
    std::size_t permissions;
    std::size_t commands;
    int default_members;  // -1: no default group
};

TEST(PermissionManifests, EachManifestHasItsPermissionsCommandsAndDefaultGroup) {
    // Rows must stay in the map's key order, because the loop walks this array and the map in
    // step. Most areas have twice as many permissions as commands, one allow- and one deny- each
    // (core:window: 79 commands give 158). __app-acl__ has only allow- entries (15 and 15). In
    // dialog, ask and confirm both name message, so 10 permissions cover 3 commands.
    const ManifestShape expected[] = {
        {"__app-acl__", 15, 15, -1},
        {"autostart", 6, 3, 3},
        {"clipboard-manager", 12, 6, 0},
        {"core", 0, 0, 9},
        {"core:app", 32, 16, 8},
        {"core:event", 8, 4, 4},
        {"core:image", 10, 5, 5},
        {"core:menu", 44, 22, 22},
        {"core:path", 16, 8, 8},
        {"core:resources", 2, 1, 1},
        {"core:tray", 24, 12, 12},
        {"core:webview", 36, 18, 4},
        {"core:window", 158, 79, 28},
        {"dialog", 10, 3, 3},
        {"notification", 34, 17, 17},
        {"process", 4, 2, 2},
        {"updater", 8, 4, 4},
        {"window-state", 6, 3, 3},
    };
    const ManifestMap manifests = build_manifests();
    // A missing or extra manifest fails here, before the lockstep walk could step the iterator
    // past the end of the map.
    ASSERT_EQ(manifests.size(), std::size(expected));

    std::size_t total = 0;
    auto it = manifests.begin();
    for (const auto& shape : expected) {
        SCOPED_TRACE(shape.key);
        ASSERT_EQ(it->first, shape.key);  // map order is byte order of the keys
        const PermissionManifest& manifest = it->second;
        // Held in a set, so a command named by both its allow- and its deny- permission counts
        // once.
        std::set<std::string> commands;
        for (const auto& [id, permission] : manifest.permissions) {
            commands.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
            commands.insert(permission.commands_denied.begin(), permission.commands_denied.end());
        }
        EXPECT_EQ(manifest.permissions.size(), shape.permissions);
        EXPECT_EQ(commands.size(), shape.commands);
        // -1 means the manifest must have no default group at all, which differs from an empty
        // group: clipboard-manager expects one with 0 members.
        if (shape.default_members < 0) {
            EXPECT_FALSE(manifest.default_group);
        } else {
            ASSERT_TRUE(manifest.default_group);
            EXPECT_EQ(manifest.default_group->identifier, "default");
            EXPECT_EQ(manifest.default_group->description, "");
            EXPECT_EQ(manifest.default_group->permissions.size(), static_cast<std::size_t>(shape.default_members));
            // Members name a permission of the same manifest, except in "core".
            if (it->first != "core") {
                // core's members are references into other manifests, such as core:path:default,
                // so they are checked by the expansion test instead.
                for (const auto& member : manifest.default_group->permissions)
                    EXPECT_TRUE(manifest.permissions.contains(member)) << member;
            }
        }
        // Every manifest must come without named groups and without a global scope schema.
        EXPECT_TRUE(manifest.named_groups.empty());
        EXPECT_FALSE(manifest.global_scope_schema);
        total += manifest.permissions.size();
        ++it;
    }
    // 425 is the sum of the permissions column above, so a miscount in any single row also shows
    // up here.
    EXPECT_EQ(total, 425u);
}

TEST(PermissionManifests, EveryPermissionAllowsOrDeniesExactlyOneCommandByTheNamingRule) {
    for (const auto& [key, manifest] : build_manifests()) {
        for (const auto& [id, p] : manifest.permissions) {
            SCOPED_TRACE(key + " " + id);
            EXPECT_EQ(p.identifier, id);
            // The prefix decides which list must hold the single command and which must stay
            // empty.
            bool allow = id.starts_with("allow-");
            ASSERT_TRUE(allow || id.starts_with("deny-"));
            const auto& named = allow ? p.commands_allowed : p.commands_denied;
            const auto& other = allow ? p.commands_denied : p.commands_allowed;
            ASSERT_EQ(named.size(), 1u);
            EXPECT_TRUE(other.empty());
            // Strips the prefix (6 characters for allow-, 5 for deny-) and compares the rest with
            // the command name, underscores turned to hyphens: allow-is-enabled must name
            // is_enabled.
            std::string suffix = id.substr(allow ? 6 : 5);
            std::string hyphenated = named[0];
            for (char& c : hyphenated)
                if (c == '_') c = '-';
            // dialog's ask and confirm are the only exceptions to the rule, and they are checked
            // on their own below.
            if (key == "dialog" && (suffix == "ask" || suffix == "confirm"))
                EXPECT_EQ(named[0], "message");
            else
                EXPECT_EQ(hyphenated, suffix);
            // These permissions carry only an identifier and a command list; every optional field
            // must be unset.
            EXPECT_FALSE(p.description || p.scopes_allowed || p.scopes_denied || p.platforms || p.version);
        }
    }
}

TEST(PermissionManifests, DialogAskAndConfirmStandForMessage) {
    const auto manifests = build_manifests();
    const auto& dialog = manifests.at("dialog").permissions;
    for (const char* id : {"allow-ask", "allow-confirm"})
        EXPECT_EQ(dialog.at(id).commands_allowed, std::vector<std::string>{"message"}) << id;
    for (const char* id : {"deny-ask", "deny-confirm"})
        EXPECT_EQ(dialog.at(id).commands_denied, std::vector<std::string>{"message"}) << id;
}

// __app-acl__ has no default group and no deny- entries, and its command names keep their
// underscores: allow-show-main-window-cmd names show_main_window_cmd.
TEST(PermissionManifests, ApplicationManifestOnlyAllows) {
    const auto manifests = build_manifests();
    const auto& app = manifests.at("__app-acl__");
    EXPECT_FALSE(app.default_group);
    for (const auto& [id, p] : app.permissions) EXPECT_TRUE(id.starts_with("allow-")) << id;
    EXPECT_EQ(app.permissions.at("allow-show-main-window-cmd").commands_allowed,
              std::vector<std::string>{"show_main_window_cmd"});
}

// The same identifier may appear in several manifests, so a reference must carry its manifest key
// to say which one it means.
TEST(PermissionManifests, IdentifiersAreUniquePerManifestOnly) {
    const auto manifests = build_manifests();
    EXPECT_EQ(manifests.at("core:resources").permissions.at("allow-close").commands_allowed[0], "close");
    EXPECT_EQ(manifests.at("core:window").permissions.at("allow-close").commands_allowed[0], "close");
    for (const char* key : {"autostart", "core:menu", "core:window"})
        EXPECT_TRUE(manifests.at(key).permissions.contains("allow-is-enabled")) << key;

    auto resources = resolve_permission(manifests, "core:resources:allow-close");
    auto window = resolve_permission(manifests, "core:window:allow-close");
    ASSERT_TRUE(resources && window);
    EXPECT_EQ(resources->at(0).manifest, "core:resources");
    EXPECT_EQ(window->at(0).manifest, "core:window");
    // Compares the permission pointers, because the command names are both close.
    EXPECT_NE(resources->at(0).permission, window->at(0).permission);
}

TEST(PermissionManifests, CoreDefaultGroupExpandsToTheNineAreaDefaults) {
    const auto manifests = build_manifests();
    EXPECT_EQ(manifests.at("core").default_group->permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));

    // Resolving core:default follows each member into that area's default group, so the grants
    // come from nine different manifests.
    auto granted = resolve_permission(manifests, "core:default");
    ASSERT_TRUE(granted);
    // Commands are grouped by the manifest of each granted permission. The per-area counts equal
    // the default_members column of the first test and add up to 92.
    std::map<std::string, std::set<std::string>> commands;
    for (const auto& g : *granted)
        for (const auto& c : g.permission->commands_allowed) commands[g.manifest].insert(c);
    const std::map<std::string, std::size_t> per_area = {
        {"core:app", 8},       {"core:event", 4}, {"core:image", 5},   {"core:menu", 22},   {"core:path", 8},
        {"core:resources", 1}, {"core:tray", 12}, {"core:webview", 4}, {"core:window", 28},
    };
    std::size_t total = 0;
    ASSERT_EQ(commands.size(), per_area.size());
    for (const auto& [area, count] : per_area) {
        EXPECT_EQ(commands[area].size(), count) << area;
        total += commands[area].size();
    }
    EXPECT_EQ(total, 92u);
}

TEST(PermissionManifests, ClipboardDefaultGroupGrantsNothing) {
    const auto manifests = build_manifests();
    // A default group that exists but is empty resolves to an empty list, not to failure.
    auto granted = resolve_permission(manifests, "clipboard-manager:default");
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->empty());
}

TEST(PermissionManifests, UnknownReferencesDoNotResolve) {
    const auto manifests = build_manifests();
    // An unknown permission, an unknown manifest, a default group that does not exist (__app-acl__
    // has none), a bare name with no manifest and the empty string all fail to resolve.
    for (const char* reference : {"core:window:allow-fly", "nowhere:default", "__app-acl__:default", "default", ""})
        EXPECT_FALSE(resolve_permission(manifests, reference)) << reference;
}

TEST(PermissionManifests, CommandKeys) {
    // __app-acl__ commands keep their bare name. Other manifests get plugin:<name>| in front, with
    // any core: prefix dropped from the name.
    EXPECT_EQ(command_key("__app-acl__", "app_ready"), "app_ready");
    EXPECT_EQ(command_key("core:window", "close"), "plugin:window|close");
    EXPECT_EQ(command_key("clipboard-manager", "read_text"), "plugin:clipboard-manager|read_text");
}

}  // namespace
}  // namespace ovelo::manifest
