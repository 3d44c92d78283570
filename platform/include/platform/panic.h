// What a panic report needs from the operating system: fatal signals (or unhandled
// structured exceptions on Windows) on any thread, the current thread's name, a
// backtrace of the current thread, and one whole write to an open file.
#pragma once

#include <string>
#include <string_view>

#include "platform/os.h"
#include "platform/result.h"

namespace platform::os {

// Called on the failing thread with a description such as "signal 11 (SIGSEGV)".
// It runs inside a signal handler: keep it short, and expect the process to end.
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

// Writes all of `data` to the open file, retrying short writes; one write call
// when the OS takes it whole (so appended entries of several writers do not mix).
Status write_all_to_file(const FileHandle& file, std::string_view data);

}  // namespace platform::os
