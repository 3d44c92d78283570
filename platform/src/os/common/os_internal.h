// What the POSIX and Windows halves of platform::os share privately.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace platform::os::detail {

// The operating system's text for an error number (errno / GetLastError / WSA code),
// in the form "No such file or directory (os error 2)".
std::string os_error_text(int code);
// The same for the calling thread's last error.
Error last_os_error();

#ifndef _WIN32
// Opens `path` with `flags` (O_NONBLOCK, O_CLOEXEC added) only when it is a regular file;
// never blocks on a FIFO. The descriptor is left in blocking mode.
Result<int> open_regular(const std::filesystem::path& path, int flags, unsigned mode);
#endif

// "SIGKILL" for 9 on POSIX; nullptr when the number has no name (always on Windows).
const char* signal_abbrev(int signal);

using EnvList = std::vector<std::pair<std::string, std::string>>;
using NameEquals = std::function<bool(std::string_view, std::string_view)>;

// The inherited environment with the overrides applied in order: a variable of the
// same name is replaced in place, a new one is appended.
EnvList merge_environment(EnvList base, const EnvList& overrides, const NameEquals& same_name);

// True when `text` looks like "scheme:..." (a letter, then letters, digits, "+", "-", "."),
// with a scheme of two characters or more so that "C:\dir" is not taken for a URL.
bool has_url_scheme(std::string_view text);

// "file://" followed by the absolute path with every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

// Hands a failure of a desktop hand-off to the reporter that is set, if any.
void report_desktop_handoff_failure(const std::string& message);

}  // namespace platform::os::detail
