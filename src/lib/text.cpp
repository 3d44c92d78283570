// Small text helpers shared by the shell's modules.
#include "lib/text.h"

#include <cstddef>

namespace ovelo {
namespace {

// Unicode White_Space code points.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 starting at `i`; gives its length.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    out = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Start of the last code point ending at `end` (exclusive).
std::size_t utf8_last_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c = 0;
        std::size_t len = utf8_decode(s, begin, c);
        if (!is_unicode_white_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = utf8_last_start(s, end);
        char32_t c = 0;
        utf8_decode(s, start, c);
        if (!is_unicode_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace ovelo
