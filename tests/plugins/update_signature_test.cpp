// Update signatures, made by the minisign tool with fresh key pairs, checked by the updater.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../platform/src/plugins/internal.h"
#include "plugins/support.h"
#include "support/test_support.h"

namespace pl = platform::plugins;
using plugins_test::TempDir;

namespace {

// Binary mode with truncation leaves exactly `text` in the file.
void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A failed ASSERT here returns only from run; SetUpTestSuite goes on with its next command.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// The span only views the string's bytes, so the string must outlive it; a temporary such as
// content() lasts to the end of the full expression around the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Key pairs and signatures made once for the whole suite.
class UpdateSignature : public ::testing::Test {
protected:
    // Two key pairs, a and b, and one file signed three ways: by a, by a in the legacy form (-l),
    // and by b. Tests compare these with each other.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto d = dir_->path().string();
        run("minisign -G -W -p " + d + "/a.pub -s " + d + "/a.key");
        run("minisign -G -W -p " + d + "/b.pub -s " + d + "/b.key");
        spit(dir_->path() / "update.bin", "the new program\n");
        // The trusted comment given with -t is signed too, so changing that line later must break
        // verification.
        run("minisign -S -s " + d + "/a.key -m " + d + "/update.bin -x " + d + "/a.sig -t 'release 1.2.3'");
        run("minisign -S -l -s " + d + "/a.key -m " + d + "/update.bin -x " + d + "/a-legacy.sig -t 'legacy'");
        run("minisign -S -s " + d + "/b.key -m " + d + "/update.bin -x " + d + "/b.sig -t 'release 1.2.3'");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Returns Base64 of the whole file, as the updater expects keys and signatures.
    static std::string b64(const std::string& file) {
        return plugins_test::base64(test_support::read_file(dir_->path() / file));
    }
    static std::string content() { return test_support::read_file(dir_->path() / "update.bin"); }
    static std::string sig_text(const std::string& file) { return test_support::read_file(dir_->path() / file); }

    static TempDir* dir_;
};
TempDir* UpdateSignature::dir_ = nullptr;

// Reads n+1 lines and returns the last one read, so n is 0-based.
std::string line_of(const std::string& text, std::size_t n) {
    std::stringstream ss(text);
    std::string l;
    for (std::size_t i = 0; i <= n; ++i) std::getline(ss, l);
    return l;
}

// Replaces line `n` (0-based) of a signature file.
std::string with_line(const std::string& text, std::size_t n, const std::string& line) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    lines.at(n) = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// The legacy form is accepted as well as the default form made with the same key.
TEST_F(UpdateSignature, AcceptsGoodSignaturesInBothForms) {
    auto pub = b64("a.pub");
    EXPECT_TRUE(pl::check_minisign_public_key(pub));
    auto s = pl::verify_minisign(bytes(content()), pub, b64("a.sig"));
    EXPECT_TRUE(s) << s.error();
    s = pl::verify_minisign(bytes(content()), pub, b64("a-legacy.sig"));
    EXPECT_TRUE(s) << s.error();
}

TEST_F(UpdateSignature, RefusesEverythingElse) {
    const auto pub = b64("a.pub");
    const auto good = sig_text("a.sig");
    std::string tampered_content = content();
    // Flipping the lowest bit of the first byte keeps the length but changes the content.
    tampered_content[0] ^= 1;

    // The other key's signature carrying our key id: the id check passes, the signature does not.
    const auto other = sig_text("b.sig");
    std::string forged = plugins_test::unbase64(line_of(other, 1));
    forged.replace(2, 8, plugins_test::unbase64(line_of(good, 1)).substr(2, 8));
    const std::string forged_line = plugins_test::base64(forged);

    // error is a piece of text that the message must contain, not the whole message.
    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        const char* error;
    };
    // Each case breaks one thing: the signer, the key id, the content, the trusted comment, or the
    // signature's form (empty, not Base64, a key, or cut before the trusted comment).
    const std::vector<Case> cases = {
        {"signed by another key", content(), b64("b.sig"), "another key"},
        {"another key, our key id", content(), plugins_test::base64(with_line(other, 1, forged_line)),
         "does not match"},
        {"tampered file", tampered_content, b64("a.sig"), "does not match its content"},
        {"tampered legacy file", tampered_content, b64("a-legacy.sig"), "does not match its content"},
        {"tampered trusted comment", content(),
         plugins_test::base64(with_line(good, 2, "trusted comment: release 9.9.9")), "trusted comment"},
        {"missing signature", content(), "", "not a minisign signature"},
        {"not Base64", content(), "%%%", "not valid Base64"},
        {"public key instead of a signature", content(), pub, "not a minisign signature"},
        {"truncated signature file", content(), plugins_test::base64(good.substr(0, good.find("trusted"))),
         "not a minisign signature"},
    };
    // ASSERT_FALSE stops the test at the first case that is wrongly accepted.
    for (const auto& c : cases) {
        auto s = pl::verify_minisign(bytes(c.data), pub, c.signature);
        ASSERT_FALSE(s) << c.name;
        EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
    }
}

// Empty, not Base64, comment only, a signature in place of a key, and a payload too short to be a
// key must each be refused both by the key check and by verification.
TEST_F(UpdateSignature, RefusesBrokenPublicKeys) {
    for (const auto& key : {std::string(), std::string("not base64!"), plugins_test::base64("untrusted comment: x\n"),
                            b64("a.sig"), plugins_test::base64("untrusted comment: x\nAAAA\n")}) {
        EXPECT_FALSE(pl::check_minisign_public_key(key)) << key;
        EXPECT_FALSE(pl::verify_minisign(bytes(content()), key, b64("a.sig"))) << key;
    }
}
