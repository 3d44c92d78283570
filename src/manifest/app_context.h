// The compiled-in application manifest: identity, configuration, icons, the access
// authority and the embedded assets, assembled once per launch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "manifest/access.h"
#include "manifest/assets.h"
#include "manifest/config.h"
#include "platform/app.h"

namespace ovelo::manifest {

struct AppContext {
    std::shared_ptr<const ShellConfig> config;
    std::shared_ptr<const PackageMetadata> package;
    std::optional<platform::Icon> default_window_icon;
    std::shared_ptr<const AccessAuthority> authority;
    std::shared_ptr<const EmbeddedAssetTable> assets;

    // What the window shell is built from: identity, icon, plugin settings, the
    // access check of every IPC call and the pages of its own origin.
    platform::ShellContext shell_context() const;
};

AppContext build_app_context(EmbeddedAssetTable assets);

// The compiled-in update-signature public key text (a build setting, empty by default).
const std::string& updater_pubkey();

}  // namespace ovelo::manifest
