/*
 * Holds the content security policy and the Brotli-compressed embedded web assets, and answers
 * requests under the shell's own origin. The constructor indexes the stored assets by path without
 * copying them, get decompresses on every lookup, and serve_asset tries a fixed sequence of
 * candidate paths through get, attaching the policy to HTML pages.
 */
#include "manifest/assets.h"

namespace ovelo::manifest {

const char* const content_security_policy =
    "default-src 'self' http://127.0.0.1:*; "
    "connect-src 'self' http://127.0.0.1:* https: ws: wss:; "
    "img-src 'self' data: blob: http://127.0.0.1:* https:; "
    "media-src 'self' blob: http://127.0.0.1:*; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval' http://127.0.0.1:*; "
    "font-src 'self' data:; "
    "frame-src 'self' blob: data: http://127.0.0.1:*; "
    "worker-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'self'";

namespace {

bool ends_with_html(std::string_view path) { return path.ends_with(".html"); }

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const embedded::StoredAsset> assets) {
    for (const auto& asset : assets) {
        // A view over the stored bytes, not a copy; if a path repeats, emplace keeps the first
        // entry.
        assets_.emplace(asset.path, std::string_view(reinterpret_cast<const char*>(asset.data), asset.size));
        // No page carries inline script or style hashes.
        if (ends_with_html(asset.path)) page_hashes_.emplace(asset.path, std::vector<std::string>{});
    }
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
    // The transparent comparator lets a string_view be looked up without building a string.
    auto it = assets_.find(path);
    if (it == assets_.end()) return std::nullopt;
    return brotli_decompress(it->second);
}

std::vector<std::pair<std::string, std::string_view>> EmbeddedAssetTable::iterate() const {
    // Copies every pair out of the map, so the result is ordered by path.
    return {assets_.begin(), assets_.end()};
}

std::vector<std::string> EmbeddedAssetTable::policy_hashes(std::string_view path) const {
    std::vector<std::string> hashes = global_hashes_;
    if (auto it = page_hashes_.find(path); it != page_hashes_.end())
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    return hashes;
}

EmbeddedAssetTable embedded_asset_table() { return EmbeddedAssetTable(embedded::stored_assets()); }

std::optional<platform::AssetResponse> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
    std::string_view path = request_path;
    if (path.ends_with('/')) path.remove_suffix(1);
    // Only one trailing slash is removed: "/docs/" gives "/docs", while "/" and "" both become
    // "/index.html" once the slash is prefixed below.
    std::string base = path.empty() ? "index.html" : std::string(path);
    if (!base.starts_with('/')) base.insert(0, 1, '/');

    // For "/docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and finally
    // "/index.html", so a miss falls back to the index page when it is stored; an asset that fails
    // to decompress counts as a miss.
    for (std::string key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
        auto body = table.get(key);
        if (!body) continue;
        platform::AssetResponse response;
        response.body = std::move(*body);
        if (ends_with_html(key)) {
            // The pages have no script or style hashes to add, so the header is the policy itself.
            response.mime_type = "text/html; charset=utf-8";
            response.csp_header = content_security_policy;
        } else {
            response.mime_type = "application/octet-stream";
        }
        return response;
    }
    return std::nullopt;
}

}  // namespace ovelo::manifest
