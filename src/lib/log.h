// The desktop log ("desktop.log", rotated once into "desktop.log.1") and the panic hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace ovelo {

// The start instant: set once (the first call wins), read by every "(+{}ms)" figure.
void set_startup_instant();
// Whole milliseconds since the start instant; 0 when it was never set.
std::uint64_t ms_since_startup();

// The folder remembered by the first successful append_log_line (read by the panic hook).
std::optional<std::filesystem::path> log_dir_cell();

// Rotation threshold: a file larger than this is rotated before the next entry.
inline constexpr std::uintmax_t kLogRotateBytes = 262144;

// Appends "{timestamp} {message}\n" to desktop.log in the app's log folder. Never fails visibly.
// An entry is one line: control characters in the message are escaped (escape_log_text), so
// text that came from the page or the server cannot start lines of its own.
void append_log_line(const platform::AppHandle& app, const std::string& message);
void write_log_line(const std::filesystem::path& dir, const std::string& message);
// One entry of several lines: each is escaped as above, and they are joined by line feeds.
void append_log_lines(const platform::AppHandle& app, std::initializer_list<std::string_view> lines);

// The text with every character that could break a log line escaped: line feed, carriage
// return and tab as "\n", "\r", "\t"; the other C0 controls, DEL and the C1 controls as
// "\u00XX"; the line and paragraph separators as "\u2028" and "\u2029". Everything else,
// bytes that are not UTF-8 included, is kept.
std::string escape_log_text(std::string_view text);

// Where entries are echoed besides the file: standard error when it is a terminal (the
// default, decided at the first entry), or the given stream; nullptr echoes nothing.
// The first echoed line names the log file: "desktop log: {path}".
void set_log_echo(std::FILE* stream);

// Failures of the desktop hand-offs (opening URLs and files, the file manager call) are
// written to the desktop log of this application from now on.
void log_desktop_handoff_failures(const platform::AppHandle& app);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, proleptic Gregorian, times before 1970 print as 1970).
std::string format_log_timestamp(std::chrono::system_clock::time_point t);
// The same from whole milliseconds (reaches years the system clock's type cannot hold).
std::string format_log_timestamp(std::chrono::sys_time<std::chrono::milliseconds> t);

// Installs panic_log_hook: uncaught exceptions and fatal signals (SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL) on any thread append the PANIC entry once the log folder is
// known, then the previous handler runs.
void install_panic_hook();

// Ends the process after writing the PANIC entry (fatal errors of start-up and set-up):
// the entry also goes to stderr, then the process ends with code 101 and runs no exit handlers.
[[noreturn]] void panic(const std::string& message, std::source_location location = std::source_location::current());

}  // namespace ovelo
