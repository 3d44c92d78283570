// The permission manifests: for each area of the window shell's core, each stock
// facility with commands, and the application itself, the permissions that allow
// or deny its commands and the default group a capability receives for the area.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace ovelo::manifest {

// The key of the application's own manifest.
inline constexpr const char* app_manifest_key = "__app-acl__";

struct CommandPermission {
    std::string identifier;  // "allow-read-text"
    std::vector<std::string> commands_allowed;  // "read_text"
    std::vector<std::string> commands_denied;
    std::optional<std::string> description;
    std::optional<std::vector<platform::Json>> scopes_allowed;
    std::optional<std::vector<platform::Json>> scopes_denied;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint32_t> version;
};

struct PermissionGroup {
    std::string identifier;
    std::string description;
    // Permissions of the same manifest; in "core", default groups of other
    // manifests ("core:window:default").
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::optional<PermissionGroup> default_group;
    std::map<std::string, CommandPermission> permissions;  // identifier -> permission
    std::map<std::string, PermissionGroup> named_groups;
    std::optional<platform::Json> global_scope_schema;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// All eighteen manifests, derived from the command table in permission_table.cpp.
ManifestMap build_manifests();

// A permission that a capability grants, resolved: its manifest and the permission itself.
struct GrantedPermission {
    std::string manifest;
    const CommandPermission* permission;
};

// Resolves a reference "{manifest}:{permission}" or "{manifest}:default" (group
// members in turn, "core:window:default" included) to the permissions it stands for.
// Nothing for an unknown manifest, permission or group.
std::optional<std::vector<GrantedPermission>> resolve_permission(const ManifestMap& manifests,
                                                                 const std::string& reference);

// The permissions the enabled capabilities ("desktop-updater", "window-controls",
// "desktop-dialog") grant together, as references.
std::vector<std::string> permissions_in_effect(const ManifestMap& manifests);

// The access-table key of a command of a manifest: bare for the application,
// "plugin:{area}|{command}" otherwise ("core:window" -> "plugin:window|close").
std::string command_key(const std::string& manifest, const std::string& command);

}  // namespace ovelo::manifest
