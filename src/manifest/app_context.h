// The compiled-in application manifest: identity, configuration, icons, the access
// authority and the embedded assets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace ovelo::manifest {

// Constant table of Brotli-compressed web assets (one page, "/index.html").
class EmbeddedAssetTable {
public:
    // The decompressed asset, or nothing for a miss or a stored form that does not decompress.
    std::optional<std::string> get(const std::string& path) const;
    // (path, stored bytes) pairs, still compressed.
    std::vector<std::pair<std::string, std::string>> iterate() const;
    std::vector<std::string> policy_hashes(const std::string& path) const;
};
EmbeddedAssetTable embedded_asset_table();

// The 424-character policy text.
extern const char* const content_security_policy;

struct ShellConfig;      // defined in manifest/config.h
struct PackageMetadata;  // defined in manifest/config.h
class AccessAuthority;   // defined in manifest/access.h

struct AppContext {
    std::shared_ptr<const ShellConfig> config;
    std::shared_ptr<const PackageMetadata> package;
    std::optional<platform::Icon> default_window_icon;
    std::shared_ptr<const AccessAuthority> authority;
    std::shared_ptr<const EmbeddedAssetTable> assets;

    // What the window shell is built from (identity, icon, access check, own pages).
    platform::ShellContext shell_context() const;
};

AppContext build_app_context(EmbeddedAssetTable assets);

// The compiled-in update-signature public key text (a build setting, empty by default).
const std::string& updater_pubkey();

}  // namespace ovelo::manifest
