// UTF-8 and UTF-16 conversions for the Windows half of platform::os.
#pragma once

// Before <windows.h>: its CREATE_NO_WINDOW macro would hide the constant of the same name.
#include "platform/os.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::os::detail {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);
// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8_strict(std::wstring_view wide);
std::string path_utf8(const std::filesystem::path& p);

}  // namespace platform::os::detail
