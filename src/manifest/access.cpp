/*
 * Decides whether an IPC call goes through. A grant matches a call first by origin (the local
 * flag, or a URL pattern for remote pages), then by window or web-view label. AccessAuthority
 * refuses on any match in its deny table before consulting its allow table. build_access_authority
 * fills both tables from the permissions in effect, giving every command the same two grants, both
 * limited to window "main".
 */
#include "manifest/access.h"

#include <stdexcept>

#include <fmt/format.h>

#include "platform/command_table.h"

namespace ovelo::manifest {

// ---- Grants and the authority -----------------------------------------------

bool CommandGrant::matches(const platform::CallOrigin& call) const {
    // A local grant matches only local calls; a remote grant matches only non-local calls whose
    // page URL fits its pattern.
    bool origin_matches = std::holds_alternative<LocalOrigin>(origin)
                              ? call.local_origin
                              : !call.local_origin && std::get<RemoteOrigin>(origin).pattern->matches(call.page_url);
    if (!origin_matches) return false;
    // One matching window or web-view pattern is enough. A grant with both lists empty matches
    // nothing.
    for (const auto& window : windows)
        if (window.matches(call.window_label)) return true;
    for (const auto& webview : webviews)
        if (webview.matches(call.webview_label)) return true;
    return false;
}

namespace {

bool any_grant_matches(const CommandAccessTable& table, const platform::CallOrigin& call) {
    auto it = table.find(call.command);
    if (it == table.end()) return false;
    for (const auto& grant : it->second)
        if (grant.matches(call)) return true;
    return false;
}

}  // namespace

bool AccessAuthority::allows(const platform::CallOrigin& call) const {
    bool app_command = !platform::parse_command_name(call.command).plugin;
    // Commands with no plugin part from local pages skip the tables when the app carries no
    // manifest of its own.
    if (app_command && !has_app_manifest && call.local_origin) return true;
    // Deny is checked first, so a command listed in both tables is refused.
    if (any_grant_matches(denied, call)) return false;
    return any_grant_matches(allowed, call);
}

AccessAuthority build_access_authority() {
    AccessAuthority authority;
    authority.manifests = build_manifests();
    authority.has_app_manifest = authority.manifests.contains(app_manifest_key);

    auto server_pages = UrlPattern::compile("http://127.0.0.1:*/*");
    if (!server_pages) throw std::logic_error(server_pages.error());
    auto pattern = std::make_shared<const UrlPattern>(std::move(server_pages).value());
    const std::vector<CommandGrant> grants = {
        {LocalOrigin{}, {GlobPattern("main")}, {}, std::nullopt},
        {RemoteOrigin{pattern}, {GlobPattern("main")}, {}, std::nullopt},
    };

    for (const std::string& reference : permissions_in_effect(authority.manifests)) {
        auto granted = resolve_permission(authority.manifests, reference);
        // An unresolvable reference throws, so inconsistent compiled-in data fails at build time
        // rather than on a call.
        if (!granted) throw std::logic_error(fmt::format("unknown permission '{}'", reference));
        for (const auto& [manifest, permission] : *granted) {
            for (const auto& command : permission->commands_allowed)
                authority.allowed.try_emplace(command_key(manifest, command), grants);
            for (const auto& command : permission->commands_denied)
                authority.denied.try_emplace(command_key(manifest, command), grants);
        }
    }
    return authority;
}

}  // namespace ovelo::manifest
