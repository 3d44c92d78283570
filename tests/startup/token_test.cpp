/*
 * Checks the hex encoder, the API token and instance id generators, and the Unicode white-space
 * trimmer. An environment value becomes the token after trimming when at least 32 bytes remain;
 * otherwise a random token of 64 lowercase hex digits is made. Lengths are counted in UTF-8 bytes,
 * not characters.
 */
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "lib/run.h"
#include "lib/text.h"
#include "platform/os.h"

namespace {

// The whole string must be exactly 64 lowercase hex digits, the shape of a random token and of an
// instance id.
bool is_lower_hex_64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

TEST(HexEncode, EncodesEveryByteAsTwoLowercaseDigits) {
    EXPECT_EQ("", platform::os::hex_encode({}));
    std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ("000fa0ff", platform::os::hex_encode(bytes));
}

TEST(ApiToken, RandomWhenUnsetAndDifferentEachTime) {
    std::string a = ovelo::make_api_token(std::nullopt);
    std::string b = ovelo::make_api_token(std::nullopt);
    EXPECT_TRUE(is_lower_hex_64(a));
    EXPECT_NE(a, b);
    std::string id = ovelo::make_instance_id();
    EXPECT_TRUE(is_lower_hex_64(id));
    EXPECT_NE(a, id);
}

TEST(ApiToken, EnvironmentValueTrimmedAndAtLeast32Bytes) {
    const std::string k32(32, 'k');
    struct Case {
        std::string env;
        std::optional<std::string> expected;  // none: a random token
    } cases[] = {
        {" \t\n" + k32 + "\r\n ", k32},
        {k32.substr(1), std::nullopt},  // 31 bytes
        {"   \t\n  ", std::nullopt},  // only white space
        {"not hex at all, but long enough!!", "not hex at all, but long enough!!"},
        {"inner white  space stays as it is....", "inner white  space stays as it is...."},
        {std::string(500, 'z'), std::string(500, 'z')},  // no upper limit
        {"\u00a0" + k32 + "\u3000", k32},  // no-break and ideographic spaces
        // 16 two-byte characters are 32 bytes: enough, although only 16 characters.
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
    };
    // A case with no expected value must fall back to a random token, so only the token's shape is
    // checked.
    for (const auto& c : cases) {
        std::string token = ovelo::make_api_token(c.env);
        if (c.expected)
            EXPECT_EQ(*c.expected, token) << c.env;
        else
            EXPECT_TRUE(is_lower_hex_64(token)) << c.env;
    }
}

TEST(TrimUnicodeWhiteSpace, KeepsOtherCharactersAtTheEnds) {
    // Line separator and next line at the start, hair space and medium mathematical space at the
    // end are all White_Space and are removed.
    EXPECT_EQ("a b", ovelo::trim_unicode_white_space("\u2028\u0085a b\u200a\u205f"));
    EXPECT_EQ("\u200bx\u200b",
              ovelo::trim_unicode_white_space("\u200bx\u200b"));  // zero width space is not White_Space
    // A string of white space only trims to empty.
    EXPECT_EQ("", ovelo::trim_unicode_white_space(" \u3000 "));
}

}  // namespace
