/*
 * Supplies the compiled-in identity and shell configuration. The product name and version text
 * feed both shell_config and package_metadata, and package_metadata also parses the version as a
 * semantic version. Each throws logic_error when a compiled-in constant fails to parse. The
 * update-signature key comes from a build macro, and the window icon is loaded from a resource on
 * Windows or copied from embedded pixels elsewhere.
 */
#include "manifest/config.h"

#include <charconv>
#include <stdexcept>

#include "manifest/app_context.h"
#include "manifest/assets.h"

#ifdef _WIN32
#include "platform/resources.h"
#else
#include "manifest/embedded_data.h"
#endif

#ifndef OVELO_UPDATER_PUBKEY
#error "OVELO_UPDATER_PUBKEY must be defined by the build (empty for no updater)"
#endif

namespace ovelo::manifest {

namespace {

constexpr const char* product_name = "Ovelo Durer";
constexpr const char* version_text = "0.8.9";
constexpr const char* release_manifest_url =
    "https://github.com/tovrin/ovelo-agent-desktop/releases/latest/download/latest.json";

// A number of a version: digits only, no leading zero.
std::optional<std::uint64_t> version_number(std::string_view text) {
    // Rejects empty text and a leading zero on anything but "0" itself: "0" and "10" pass, "01"
    // fails.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For an unsigned type, from_chars accepts no sign and reports overflow as an error, and the
    // end check rejects trailing characters, so "3a" and a value above 2^64-1 both give nothing.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SemVer> parse_semver(const std::string& text) {
    std::string_view rest = text;
    SemVer version;
    // Build metadata is split off before the pre-release, so a hyphen after "+" stays in the build
    // part: "1.2.3-rc.1+b-5" gives build "b-5", pre-release "rc.1" and core "1.2.3".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = rest.substr(plus + 1);
        if (version.build.empty()) return std::nullopt;
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = rest.substr(dash + 1);
        if (version.pre_release.empty()) return std::nullopt;
        rest = rest.substr(0, dash);
    }
    auto first = rest.find('.');
    auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = version_number(rest.substr(0, first));
    auto minor = version_number(rest.substr(first + 1, second - first - 1));
    auto patch = version_number(rest.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

const std::string& updater_pubkey() {
    // Initialised on the first call from the build macro, which the #error above makes mandatory.
    static const std::string key = OVELO_UPDATER_PUBKEY;
    return key;
}

ShellConfig shell_config() {
    ShellConfig config;
    config.product_name = product_name;
    config.version = version_text;
    config.identifier = "com.tovrin.ovelo-agent";
    config.content_security_policy = content_security_policy;
    config.enabled_capabilities = {"desktop-updater", "window-controls", "desktop-dialog"};
    auto dev_url = platform::url_parse("http://127.0.0.1:30141/");
    // The address is a fixed constant, so a parse failure throws rather than being returned.
    if (!dev_url) throw std::logic_error("development address: " + dev_url.error());
    config.dev_url = std::move(*dev_url);
    config.frontend_dist = "../desktop/frontend";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
    config.plugins = {
        {"updater", {{"endpoints", platform::Json::array({release_manifest_url})}, {"pubkey", updater_pubkey()}}},
    };
    return config;
}

PackageMetadata package_metadata() {
    auto version = parse_semver(version_text);
    if (!version) throw std::logic_error("version is not a semantic version");
    return PackageMetadata{
        product_name,
        std::move(*version),
        "The Ovelo Durer contributors",
        "Ovelo Durer desktop shell: the local Ovelo server's web UI in a native window",
        "ovelo-agent-desktop",
    };
}

std::optional<platform::Icon> default_window_icon() {
#ifdef _WIN32
    return platform::os::load_icon_resource(32512);  // the application's icon group
#else
    embedded::StoredIcon stored = embedded::app_icon();
    platform::Icon icon;
    icon.width = stored.width;
    icon.height = stored.height;
    // The width is widened to size_t before the multiplication, so the byte count width*height*4
    // (32*32*4 = 4096, for example) is not computed in int.
    icon.rgba.assign(stored.rgba, stored.rgba + static_cast<std::size_t>(stored.width) * stored.height * 4);
    return icon;
#endif
}

}  // namespace ovelo::manifest
