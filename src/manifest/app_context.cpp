/*
 * Assembles the launch's application context from the compiled-in configuration, package data,
 * window icon, access authority and the given asset table, then derives the window shell's context
 * from it. The shared parts are pointers to const, so copies of the context share one instance of
 * each.
 */
#include "manifest/app_context.h"

namespace ovelo::manifest {

AppContext build_app_context(EmbeddedAssetTable assets) {
    AppContext context;
    context.config = std::make_shared<const ShellConfig>(shell_config());
    context.package = std::make_shared<const PackageMetadata>(package_metadata());
    context.default_window_icon = default_window_icon();
    context.authority = std::make_shared<const AccessAuthority>(build_access_authority());
    context.assets = std::make_shared<const EmbeddedAssetTable>(std::move(assets));
    return context;
}

platform::ShellContext AppContext::shell_context() const {
    platform::ShellContext shell;
    shell.product_name = package->name;
    shell.version = config->version;
    shell.identifier = config->identifier;
    shell.default_window_icon = default_window_icon;
    shell.plugin_config = config->plugins;
    // Capturing the shared pointers by value keeps the authority and the assets alive for as long
    // as the shell holds these callbacks.
    shell.access_check = [authority = authority](const platform::CallOrigin& call) { return authority->allows(call); };
    shell.serve_asset = [assets = assets](const std::string& path) { return serve_asset(*assets, path); };
    return shell;
}

}  // namespace ovelo::manifest
