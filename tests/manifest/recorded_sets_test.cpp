// The permission sets and the access table, written out in full and held against the
// record in permission-sets.txt: moving where command names come from must not change
// a byte of what a capability grants. OVELO_RECORD_PERMISSION_SETS=1 writes the record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "manifest/access.h"

namespace ovelo::manifest {
namespace {

// Joins the words with single spaces and no trailing separator. An empty list gives an empty
// string, which leaves two spaces between the surrounding keywords in the record.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// A remote origin is written as its pattern's source text, so two patterns that match alike but
// are spelled differently produce different records.
std::string origin_text(const CommandOrigin& origin) {
    if (std::holds_alternative<LocalOrigin>(origin)) return "local";
    return "remote " + std::get<RemoteOrigin>(origin).pattern->source();
}

// Writes one header line per command key, then one indented line per grant. The table's own
// iteration order sets the line order, and the byte comparison depends on that order.
void write_table(std::ostream& out, const char* name, const CommandAccessTable& table) {
    for (const auto& [key, grants] : table) {
        out << name << ' ' << key << '\n';
        for (const auto& g : grants) {
            std::vector<std::string> windows, webviews;
            for (const auto& w : g.windows) windows.push_back(w.source());
            for (const auto& w : g.webviews) webviews.push_back(w.source());
            out << "  " << origin_text(g.origin) << " | windows " << joined(windows) << " | webviews "
                << joined(webviews) << " | scope " << (g.scope_id ? std::to_string(*g.scope_id) : "-") << '\n';
        }
    }
}

// Writes the manifests first, then the allowed and denied tables, then the app-manifest flag. Any
// change to this format makes the recorded file differ until it is written again.
std::string written_out(const AccessAuthority& a) {
    std::ostringstream out;
    for (const auto& [key, manifest] : a.manifests) {
        out << "manifest " << key << '\n';
        if (manifest.default_group)
            out << "  default " << manifest.default_group->identifier << ": "
                << joined(manifest.default_group->permissions) << '\n';
        for (const auto& [id, p] : manifest.permissions)
            out << "  " << id << " allows " << joined(p.commands_allowed) << " denies " << joined(p.commands_denied)
                << '\n';
    }
    write_table(out, "allowed", a.allowed);
    write_table(out, "denied", a.denied);
    out << "app manifest " << a.has_app_manifest << '\n';
    return out.str();
}

TEST(RecordedPermissionSets, ManifestsAndAccessTableAreByteForByteAsRecorded) {
    const std::string record = std::string(OVELO_SOURCE_DIR) + "/tests/manifest/permission-sets.txt";
    const std::string now = written_out(build_access_authority());
    // Only the exact value 1 rewrites the record. The test is then skipped rather than compared.
    if (const char* write = std::getenv("OVELO_RECORD_PERMISSION_SETS"); write && std::string(write) == "1") {
        // Binary mode on both the write and the read, so line endings are stored and compared
        // unchanged.
        std::ofstream(record, std::ios::binary) << now;
        GTEST_SKIP() << "recorded " << record;
    }
    std::ifstream in(record, std::ios::binary);
    // A missing record fails here rather than being compared as empty text.
    ASSERT_TRUE(in) << record;
    std::stringstream recorded;
    recorded << in.rdbuf();
    EXPECT_EQ(now, recorded.str());
}

}  // namespace
}  // namespace ovelo::manifest
