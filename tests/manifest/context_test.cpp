/*
 * Checks the application context built from the built-in asset table: the shell configuration,
 * package metadata, the version parser, the default window icon, and the shell context that hands
 * identity, the access check and asset serving to the platform layer. Tests share one context
 * built lazily on first use.
 */
#include <gtest/gtest.h>

#include "manifest/app_context.h"

namespace ovelo::manifest {
namespace {

const AppContext& context() {
    // Built once on first call and reused by every later test.
    static const AppContext instance = build_app_context(embedded_asset_table());
    return instance;
}

TEST(AppContext, IdentityAndConfiguration) {
    const ShellConfig& config = *context().config;
    EXPECT_EQ(config.product_name, "Ovelo Durer");
    EXPECT_EQ(config.version, "0.8.9");
    EXPECT_EQ(config.identifier, "com.tovrin.ovelo-agent");
    EXPECT_EQ(config.content_security_policy, content_security_policy);
    EXPECT_FALSE(config.dev_content_security_policy);
    EXPECT_FALSE(config.freeze_prototype);
    EXPECT_EQ(config.enabled_capabilities,
              (std::vector<std::string>{"desktop-updater", "window-controls", "desktop-dialog"}));
    EXPECT_TRUE(config.windows.empty());
    EXPECT_FALSE(config.tray_icon);
    EXPECT_EQ(config.dev_url.str(), "http://127.0.0.1:30141/");
    EXPECT_EQ(config.frontend_dist, "../desktop/frontend");
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.ico"}));
}

TEST(AppContext, UpdaterIsTheOnlyPluginSection) {
    const platform::Json& plugins = context().config->plugins;
    ASSERT_EQ(plugins.size(), 1u);
    const platform::Json& updater = plugins.at("updater");
    // The updater section holds exactly two members, the public key and endpoints; the key is
    // compared to updater_pubkey() rather than to a literal.
    ASSERT_EQ(updater.size(), 2u);
    EXPECT_EQ(updater.at("pubkey"), updater_pubkey());
    const platform::Json& endpoints = updater.at("endpoints");
    ASSERT_TRUE(endpoints.is_array());
    ASSERT_EQ(endpoints.size(), 1u);
    // The endpoint is parsed so scheme, path and the absence of a query are checked separately.
    auto url = platform::url_parse(endpoints[0].get<std::string>());
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->path, "/tovrin/ovelo-agent-desktop/releases/latest/download/latest.json");
    EXPECT_FALSE(url->query);
}

TEST(AppContext, PackageMetadata) {
    const PackageMetadata& package = *context().package;
    EXPECT_EQ(package.name, "Ovelo Durer");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 8u);
    EXPECT_EQ(package.version.patch, 9u);
    EXPECT_EQ(package.version.pre_release, "");
    EXPECT_EQ(package.version.build, "");
    EXPECT_FALSE(package.authors.empty());
    EXPECT_NE(package.description.find("Ovelo Durer"), std::string::npos);
    EXPECT_EQ(package.package_name, "ovelo-agent-desktop");
}

TEST(SemVer, ParsesAndRefuses) {
    auto full = parse_semver("1.20.3-rc.1+build.5");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->major, 1u);
    EXPECT_EQ(full->minor, 20u);
    EXPECT_EQ(full->patch, 3u);
    EXPECT_EQ(full->pre_release, "rc.1");
    EXPECT_EQ(full->build, "build.5");
    // Refused: fewer or more than three parts, a leading zero, a non-numeric part, an empty
    // pre-release after '-' or build after '+', a leading sign, and an empty part.
    for (const char* bad : {"", "0.8", "0.8.9.1", "01.8.9", "0.8.x", "0.8.9-", "0.8.9+", "-1.0.0", "0..9"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, DefaultWindowIconIsTheDrawnIcon) {
    const auto& icon = context().default_window_icon;
    ASSERT_TRUE(icon);
    EXPECT_GE(icon->width, 64);
    EXPECT_EQ(icon->width, icon->height);
    ASSERT_EQ(icon->rgba.size(), static_cast<std::size_t>(icon->width) * icon->height * 4);
    // Pixels are four bytes, alpha last; at width 64 the centre pixel (32,32) has alpha at byte
    // (32*64+32)*4+3 = 8323.
    auto alpha = [&](int x, int y) { return icon->rgba[(static_cast<std::size_t>(y) * icon->width + x) * 4 + 3]; };
    // The corner pixel is fully transparent and the centre pixel fully opaque.
    EXPECT_EQ(alpha(0, 0), 0);  // rounded corner
    EXPECT_EQ(alpha(icon->width / 2, icon->height / 2), 255);
}

TEST(AppContext, ShellContextCarriesIdentityCheckAndPages) {
    platform::ShellContext shell = context().shell_context();
    EXPECT_EQ(shell.product_name, "Ovelo Durer");
    EXPECT_EQ(shell.version, "0.8.9");
    EXPECT_EQ(shell.identifier, "com.tovrin.ovelo-agent");
    ASSERT_TRUE(shell.default_window_icon);
    EXPECT_EQ(shell.default_window_icon->rgba, context().default_window_icon->rgba);
    EXPECT_EQ(shell.plugin_config, context().config->plugins);

    ASSERT_TRUE(shell.access_check);
    // The shell's access check applies the same rules: a loopback page in "main" is allowed and
    // the same call from "other" is refused.
    EXPECT_TRUE(shell.access_check({"set_ui_theme", "main", "main", "http://127.0.0.1:4242/", false}));
    EXPECT_FALSE(shell.access_check({"set_ui_theme", "other", "other", "http://127.0.0.1:4242/", false}));

    ASSERT_TRUE(shell.serve_asset);
    // Serving "/" through the shell context gives the built-in page with the policy header.
    auto response = shell.serve_asset("/");
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find("<title>Ovelo Web</title>"), std::string::npos);
    EXPECT_EQ(response->csp_header, std::string(content_security_policy));
}

}  // namespace
}  // namespace ovelo::manifest
