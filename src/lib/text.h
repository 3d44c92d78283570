// Small text helpers shared by the shell's modules.
#pragma once

#include <string_view>

namespace ovelo {

// Removes Unicode White_Space code points at both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace ovelo
