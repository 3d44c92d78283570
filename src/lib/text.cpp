// Small text helpers shared by the shell's modules.
#include "lib/text.h"

#include <cstddef>

#include "platform/os.h"

namespace ovelo {
namespace {

// Unicode White_Space code points.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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
        std::size_t next = begin;
        if (!is_unicode_white_space(platform::os::next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = utf8_last_start(s, end);
        std::size_t at = start;
        if (!is_unicode_white_space(platform::os::next_code_point(s, at))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace ovelo
