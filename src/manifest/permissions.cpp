/*
 * Derives the permission manifests from the readable area table and the command tables, resolves
 * permission references against them, and lists the references the shell grants. build_manifests
 * gives each command an "allow-" permission and, outside the application's manifest, a "deny-"
 * one, plus any aliases and a default group. resolve_permission expands "default" groups
 * recursively into concrete permissions, and command_key maps a manifest and command to their key
 * form.
 */
#include "manifest/permissions.h"

#include <string_view>

#include <stdexcept>

#include "lib/commands.h"
#include "manifest/permission_table.h"
#include "platform/command_table.h"

namespace ovelo::manifest {

namespace {

std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
        auto blank = rest.find(' ');
        // Skipping zero-length words drops leading and repeated blanks; a null text gives no
        // words.
        if (blank != 0) out.emplace_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    return out;
}

std::string hyphenated(std::string name) {
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

CommandPermission permission(std::string identifier, std::string command, bool allows) {
    CommandPermission p;
    p.identifier = std::move(identifier);
    (allows ? p.commands_allowed : p.commands_denied).push_back(std::move(command));
    return p;
}

// The names of the commands a manifest covers: those of its area's command table.
std::vector<std::string> table_commands(const std::string& key, const std::vector<platform::CommandArea>& areas) {
    std::vector<std::string> names;
    // "core" holds no commands of its own, because its default group only names other core areas'
    // groups.
    if (key == "core") return names;
    if (key == app_manifest_key) {
        for (const auto& c : app_commands()) names.push_back(c.name);
        return names;
    }
    // "core:window" is looked up as area "window", and plugin keys such as "dialog" are used as
    // they are; a key with no matching table throws logic_error.
    const std::string_view area = std::string_view(key).starts_with("core:") ? std::string_view(key).substr(5) : key;
    for (const auto& a : areas)
        if (a.name == area) {
            for (const auto& c : a.commands) names.push_back(c.name);
            return names;
        }
    throw std::logic_error("no command table for the permission manifest " + key);
}

}  // namespace

ManifestMap build_manifests() {
    ManifestMap manifests;
    const std::vector<platform::CommandArea> areas = platform::command_areas();
    for (const table::Area& area : table::areas()) {
        const std::string key = area.key;
        const bool allow_only = key == app_manifest_key;
        PermissionManifest manifest;
        // emplace keeps an existing entry, so an alias whose hyphenated name equals a command's
        // keeps the command's permission.
        auto add_pair = [&](const std::string& name, const std::string& command) {
            std::string allow = "allow-" + hyphenated(name);
            manifest.permissions.emplace(allow, permission(allow, command, true));
            if (allow_only) return;
            std::string deny = "deny-" + hyphenated(name);
            manifest.permissions.emplace(deny, permission(deny, command, false));
        };
        for (const std::string& command : table_commands(key, areas)) add_pair(command, command);
        for (const std::string& alias : words(area.aliases)) {
            auto colon = alias.find(':');
            // Example: "ask:message" gives "allow-ask" and "deny-ask", both for the command
            // "message".
            add_pair(alias.substr(0, colon), alias.substr(colon + 1));
        }
        if (area.default_group) {
            PermissionGroup group{"default", "", {}};
            for (const std::string& member : words(area.default_group))
                group.permissions.push_back(key == "core" ? "core:" + member + ":default"
                                                          : "allow-" + hyphenated(member));
            manifest.default_group = std::move(group);
        }
        manifests.emplace(key, std::move(manifest));
    }
    return manifests;
}

std::optional<std::vector<GrantedPermission>> resolve_permission(const ManifestMap& manifests,
                                                                 const std::string& reference) {
    // The last colon separates manifest from name: "core:window:allow-close" gives manifest
    // "core:window" and name "allow-close".
    auto colon = reference.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string key = reference.substr(0, colon), name = reference.substr(colon + 1);
    auto manifest = manifests.find(key);
    if (manifest == manifests.end()) return std::nullopt;

    if (name != "default") {
        auto it = manifest->second.permissions.find(name);
        if (it == manifest->second.permissions.end()) return std::nullopt;
        // The result points into manifests, which must outlive it.
        return std::vector<GrantedPermission>{{key, &it->second}};
    }
    if (!manifest->second.default_group) return std::nullopt;
    std::vector<GrantedPermission> granted;
    for (const std::string& member : manifest->second.default_group->permissions) {
        // A member with a colon names another manifest's group ("core:window:default").
        auto resolved =
            resolve_permission(manifests, member.find(':') != std::string::npos ? member : key + ":" + member);
        // One unresolvable member fails the whole group rather than granting part of it.
        if (!resolved) return std::nullopt;
        granted.insert(granted.end(), resolved->begin(), resolved->end());
    }
    return granted;
}

std::vector<std::string> permissions_in_effect(const ManifestMap& manifests) {
    // The stock grants come first, then one reference for each permission of the application's
    // manifest, in the map's order.
    std::vector<std::string> references(table::stock_grants().begin(), table::stock_grants().end());
    if (auto app = manifests.find(app_manifest_key); app != manifests.end())
        for (const auto& [identifier, permission] : app->second.permissions)
            references.push_back(std::string(app_manifest_key) + ":" + identifier);
    return references;
}

std::string command_key(const std::string& manifest, const std::string& command) {
    // Application commands keep their bare name: "core:window" with "close" gives
    // "plugin:window|close", and "dialog" with "open" gives "plugin:dialog|open".
    if (manifest == app_manifest_key) return command;
    std::string_view area = manifest;
    if (area.starts_with("core:")) area.remove_prefix(5);
    return "plugin:" + std::string(area) + "|" + command;
}

}  // namespace ovelo::manifest
