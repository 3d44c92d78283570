// The content security policy and the embedded web assets: the pages the window
// shell serves under its own origin, stored Brotli-compressed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/embedded_data.h"
#include "platform/app.h"

namespace ovelo::manifest {

// The 424-character policy text (eleven directives joined by "; ").
extern const char* const content_security_policy;

// Constant table of compressed web assets, keyed by path ("/index.html").
class EmbeddedAssetTable {
public:
    EmbeddedAssetTable() = default;
    explicit EmbeddedAssetTable(std::span<const embedded::StoredAsset> assets);

    // Exact lookup (case included); the asset decompressed into a fresh buffer, or
    // nothing for a miss or a stored form that does not decompress.
    std::optional<std::string> get(std::string_view path) const;
    // One (path, stored bytes) pair per asset, still compressed.
    std::vector<std::pair<std::string, std::string_view>> iterate() const;
    // The script and style hashes of a page: the global ones, then the page's own.
    std::vector<std::string> policy_hashes(std::string_view path) const;

private:
    std::map<std::string, std::string_view, std::less<>> assets_;
    std::vector<std::string> global_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The table the build compiled in.
EmbeddedAssetTable embedded_asset_table();

// Answers a request under the shell's own origin: the path without a trailing "/"
// ("" means "index.html"), then that path + ".html", + "/index.html", then "index.html".
// HTML pages carry the content security policy.
std::optional<platform::AssetResponse> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path);

// One complete Brotli stream, decoded; nothing when it is damaged, truncated or followed by extra bytes.
std::optional<std::string> brotli_decompress(std::string_view stored);

}  // namespace ovelo::manifest
