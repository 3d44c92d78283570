/*
 * Checks the embedded page table and asset serving: pages are stored Brotli-compressed under exact
 * paths, decompressed on lookup, and served with a fallback order, with the content-security
 * policy header on HTML only. Most tests build their own tables from strings compressed here to
 * drive damaged input, large output and fallbacks, and the rest read the built-in table for the
 * real pages and policy.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "manifest/assets.h"

namespace ovelo::manifest {
namespace {

// The exact bytes the built-in /index.html must decompress to, whitespace and newlines included.
const std::string page =
    "<!DOCTYPE html><html lang=\"en\"><head>\n"
    "    <meta charset=\"utf-8\">\n"
    "    <title>Ovelo Web</title>\n"
    "  </head>\n"
    "  <body>\n"
    "\n"
    "</body></html>";

// Compresses at quality 5 into a buffer sized by the encoder's worst-case bound, then shrinks it
// to the written size; a failed encode fails the current test but still returns a buffer.
std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A table over test data; the stored bytes must outlive it.
struct TestTable {
    // Owns the path and byte strings; entries hold raw pointers into them, so these strings must
    // stay unchanged while the table is used.
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<embedded::StoredAsset> entries;
    EmbeddedAssetTable table;

    explicit TestTable(std::vector<std::pair<std::string, std::string>> assets) : stored(std::move(assets)) {
        for (const auto& [path, bytes] : stored)
            entries.push_back({path.c_str(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        // The table is built only after every entry is pushed, since push_back may reallocate
        // entries and move them.
        table = EmbeddedAssetTable(entries);
    }
};

TEST(ContentSecurityPolicy, IsElevenDirectivesIn424Characters) {
    const std::string policy = content_security_policy;
    EXPECT_EQ(policy.size(), 424u);
    std::vector<std::string> directives;
    // Splits on "; "; the last piece has end equal to npos, so substr takes the rest, e.g. "a; b"
    // gives "a" and "b".
    for (std::size_t start = 0;;) {
        auto end = policy.find("; ", start);
        directives.push_back(policy.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    ASSERT_EQ(directives.size(), 11u);
    EXPECT_EQ(directives.front(), "default-src 'self' http://127.0.0.1:*");
    EXPECT_EQ(directives[1], "connect-src 'self' http://127.0.0.1:* https: ws: wss:");
    EXPECT_EQ(directives[5], "script-src 'self' 'unsafe-inline' 'unsafe-eval' http://127.0.0.1:*");
    EXPECT_EQ(directives[9], "object-src 'none'");
    EXPECT_EQ(directives.back(), "base-uri 'self'");
}

TEST(EmbeddedAssets, ThePageRoundTripsExactly) {
    const EmbeddedAssetTable table = embedded_asset_table();
    EXPECT_EQ(table.get("/index.html"), page);
}

TEST(EmbeddedAssets, LookupIsExact) {
    const EmbeddedAssetTable table = embedded_asset_table();
    for (const char* path : {"/index.htm", "/", "", "index.html", "/INDEX.HTML", "/index.html/", "/other.html"})
        EXPECT_FALSE(table.get(path)) << path;
}

TEST(EmbeddedAssets, IteratesTheCompressedPages) {
    const auto pairs = embedded_asset_table().iterate();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "/index.html");
    // A stored form shorter than the page shows it is kept compressed and not as plain text.
    EXPECT_LT(pairs[0].second.size(), page.size());
    EXPECT_EQ(brotli_decompress(pairs[0].second), page);
    // The shell's own page for a server that is gone.
    EXPECT_EQ(pairs[1].first, "/service-stopped.html");
    // value_or("") turns a failed decompression into an empty string so the find checks fail
    // instead of throwing.
    const std::string stopped = brotli_decompress(pairs[1].second).value_or("");
    EXPECT_NE(stopped.find("The background service stopped"), std::string::npos);
    EXPECT_NE(stopped.find("plugin:process|restart"), std::string::npos);
}

TEST(EmbeddedAssets, NoPolicyHashes) {
    const EmbeddedAssetTable table = embedded_asset_table();
    EXPECT_TRUE(table.policy_hashes("/index.html").empty());
    EXPECT_TRUE(table.policy_hashes("/elsewhere").empty());
}

TEST(EmbeddedAssets, DamagedStoredFormsGiveNothing) {
    std::string good = compress("hello, page");
    TestTable t(
        {{"/good", good}, {"/truncated", good.substr(0, good.size() - 1)}, {"/trailing", good + "x"}, {"/empty", ""}});
    EXPECT_EQ(t.table.get("/good"), "hello, page");
    for (const char* path : {"/truncated", "/trailing", "/empty"}) EXPECT_FALSE(t.table.get(path)) << path;
}

TEST(EmbeddedAssets, LargeAssetsGrowTheBuffer) {
    std::string big;
    // Builds 288,890 bytes: the digits of 0 to 49,999 plus one newline per number.
    for (int i = 0; i < 50000; ++i) big += std::to_string(i) + '\n';
    TestTable t({{"/big.txt", compress(big)}});
    EXPECT_EQ(t.table.get("/big.txt"), big);
}

TEST(ServeAsset, FallsBackInOrder) {
    TestTable t({{"/index.html", compress("root")},
                 {"/docs.html", compress("docs")},
                 {"/guide/index.html", compress("guide")},
                 {"/guide.html", compress("guide page")},
                 {"/app.js", compress("js")}});
    struct Case {
        const char* request;
        const char* body;
    };
    // Traced: "/docs", "/docs/" and "docs" find "/docs.html"; "/guide" takes "/guide.html" before
    // "/guide/index.html"; "/guide/index" finds "/guide/index.html"; unknown paths fall back to
    // "/index.html".
    const Case cases[] = {
        {"", "root"},         {"/", "root"},           {"/index.html", "root"},  {"/docs", "docs"},
        {"/docs/", "docs"},   {"docs", "docs"},        {"/guide", "guide page"}, {"/guide/index", "guide"},
        {"/missing", "root"}, {"/deep/path/", "root"}, {"/docs.html", "docs"},   {"/app.js", "js"},
    };
    for (const auto& c : cases) {
        auto response = serve_asset(t.table, c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->body, c.body) << c.request;
    }
}

TEST(ServeAsset, HtmlCarriesThePolicyOthersDoNot) {
    TestTable t({{"/index.html", compress("root")}, {"/app.js", compress("js")}});
    auto html = serve_asset(t.table, "/");
    ASSERT_TRUE(html);
    EXPECT_EQ(html->mime_type, "text/html; charset=utf-8");
    EXPECT_EQ(html->csp_header, std::string(content_security_policy));

    auto script = serve_asset(t.table, "/app.js");
    ASSERT_TRUE(script);
    // A script gets an octet-stream type and no policy header; only HTML gets the policy.
    EXPECT_NE(script->mime_type.find("octet-stream"), std::string::npos);
    EXPECT_FALSE(script->csp_header);
}

TEST(ServeAsset, NothingWithoutAFallbackPage) {
    TestTable t({{"/docs.html", compress("docs")}});
    // When the request misses and there is no "/index.html" to fall back to, serving gives
    // nothing.
    EXPECT_FALSE(serve_asset(t.table, "/missing"));
}

TEST(ServeAsset, AnyPathOfTheShellsOwnOriginGetsTheEmptyPage) {
    const EmbeddedAssetTable table = embedded_asset_table();
    // The built-in table answers any path with its index page and the policy header.
    for (const char* request : {"/", "/settings", "/a/b/c/"}) {
        auto response = serve_asset(table, request);
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->body, page);
        EXPECT_EQ(response->csp_header, std::string(content_security_policy));
    }
}

}  // namespace
}  // namespace ovelo::manifest
