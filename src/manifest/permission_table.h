// The readable source of the permission manifests (permission_table.cpp); the
// manifests themselves are derived from it and the command tables by permissions.cpp.
#pragma once

#include <span>

namespace ovelo::manifest::table {

struct Area {
    const char* key;  // manifest key: "__app-acl__", "core", "core:{area}" or a plugin's area
    // The default group: the commands whose "allow-" permissions it holds, in order;
    // nullptr for no default group. For "core": the core areas whose default groups it holds.
    const char* default_group;
    // Extra permission names that stand for a command ("ask:message" gives
    // "allow-ask" and "deny-ask" for "message"), blank-separated.
    const char* aliases;
};

std::span<const Area> areas();

// What the enabled capabilities grant: "{manifest}:{permission}" or "{manifest}:default",
// beside every permission of the application's own manifest.
std::span<const char* const> stock_grants();

}  // namespace ovelo::manifest::table
