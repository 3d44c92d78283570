// The shell's identity and the window shell's configuration, as the build sets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/url.h"

namespace ovelo::manifest {

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the per-user folders
    std::string content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    bool freeze_prototype = false;
    std::vector<std::string> enabled_capabilities;  // by identifier
    std::vector<platform::Json> windows;  // declared windows: none
    std::optional<platform::Json> tray_icon;  // none
    platform::Url dev_url;
    std::string frontend_dist;  // a folder, not an address
    std::vector<std::string> bundle_icons;  // packaging inputs
    platform::Json plugins = platform::Json::object();  // plugin name -> settings
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

// "MAJOR.MINOR.PATCH[-pre][+build]"; numbers without leading zeros.
std::optional<SemVer> parse_semver(const std::string& text);

struct PackageMetadata {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

ShellConfig shell_config();
PackageMetadata package_metadata();

// The icon of the application's windows: on Windows the executable's icon resource
// 32512 at the system's large-icon size, elsewhere the icon the build drew. Nothing
// when it cannot be loaded.
std::optional<platform::Icon> default_window_icon();

}  // namespace ovelo::manifest
