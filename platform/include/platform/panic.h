// What a panic report needs from the operating system: fatal signals (or unhandled
// structured exceptions on Windows) on any thread, the current thread's name, a
// backtrace of the current thread, and one whole write to an open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "platform/result.h"

namespace platform::os {

// Called on the failing thread with a description such as "signal 11 (SIGSEGV)".
// On POSIX it runs inside a signal handler, with whatever lock the failing code held
// still held: it may only make async-signal-safe calls (no allocation, no stdio, no
// lock), such as the *_into and fatal-report functions below. Whatever it runs into,
// the process ends within 2 seconds of the signal.
using FatalSignalCallback = void (*)(const char* description);

// Routes SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL of every thread to `callback`,
// then to whatever was installed before (or the default action, which ends the
// process the way it would have ended anyway). The calling thread gets an
// alternate signal stack, so a stack overflow is reported too. A second call
// replaces the callback and keeps the handlers of the first.
// Windows: unhandled structured exceptions and SIGABRT.
void install_fatal_signal_handler(FatalSignalCallback callback);

// Gives the calling thread its own alternate signal stack (freed when the thread
// ends). Threads without one still report every fatal signal but a stack overflow.
void ensure_alternate_signal_stack();

// The calling thread's name as panic reports show it: the name given through
// set_current_thread_name or by the OS; "main" for the process's main thread
// without one; "<unnamed>" for any other thread without one.
std::string current_thread_name();

// Names the calling thread: the full name for current_thread_name, and the OS's
// thread name (cut to what the OS allows) for debuggers and process lists.
void set_current_thread_name(const std::string& name);

// The calling thread's stack, innermost frame first, one frame per line
// ("   0: symbol"), with no line feed after the last frame.
std::string capture_backtrace();

// current_thread_name without allocating (async-signal-safe): cut to fit `size` - 1
// bytes, always NUL-terminated.
void current_thread_name_into(char* out, std::size_t size);

// The folder fatal reports go to: opened now and kept open for the life of the
// process, so a report needs no path work. The first call that can open it wins.
void set_fatal_report_folder(const std::filesystem::path& dir);

// Async-signal-safe on POSIX: appends `head` and then the calling thread's stack, one
// frame per line ("   0: frame"), each line ending in a line feed, to the file `name`
// in the report folder, creating it; a file larger than `rotate_above` bytes is
// renamed to `rotated_name` first. Nothing happens before set_fatal_report_folder.
void append_fatal_report(const char* name, const char* rotated_name, std::uintmax_t rotate_above,
                         std::string_view head);

// Writes all of `data` to the open file, retrying short writes; one write call
// when the OS takes it whole (so appended entries of several writers do not mix).
Status write_all_to_file(const FileHandle& file, std::string_view data);

}  // namespace platform::os
