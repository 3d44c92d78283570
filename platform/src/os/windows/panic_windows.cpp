// Unhandled exceptions, thread names, backtraces and whole writes on Windows.
#include "platform/panic.h"

#include "win_text.h"  // before <windows.h>, which it includes

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace platform::os {
namespace {

// The callback is atomic because install_fatal_signal_handler may replace it while a handler on
// another thread is loading it.
std::atomic<FatalSignalCallback> g_callback{nullptr};
// Set on the first install only. Later installs just swap the callback and leave the exception
// filter and SIGABRT handler in place.
std::atomic<bool> g_installed{false};
// The filter that was in place before ours; on_unhandled_exception passes each exception on to it.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
// The SIGABRT handler that was in place before ours; on_abort restores it before raising the
// signal again.
void (*g_previous_abort)(int) = SIG_DFL;
// The thread that first installed the handler. current_thread_name reports it as "main" when it
// has no other name.
DWORD g_main_thread_id = 0;

// Per-thread name set through set_current_thread_name: up to 127 bytes plus the terminator. When
// set, it takes precedence over the system thread description.
thread_local char t_name[128];
// Stops a second report on the same thread, for example when the callback itself faults or aborts.
thread_local bool t_in_handler = false;

const char* exception_name(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
        case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
        case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
        default: return "unhandled exception";
    }
}

// Invokes the callback at most once per thread, and does nothing when no callback is set.
void report(const char* description) {
    FatalSignalCallback callback = g_callback.load();
    if (callback == nullptr || t_in_handler) return;
    t_in_handler = true;
    callback(description);
}

// The code is printed as eight zero-padded hex digits alongside its name. The previous filter's
// verdict is returned; with no previous filter, EXCEPTION_CONTINUE_SEARCH leaves the exception to
// the system's default handling.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    char description[80];
    std::snprintf(description, sizeof description, "exception 0x%08lx (%s)", static_cast<unsigned long>(code),
                  exception_name(code));
    report(description);
    return g_previous_filter != nullptr ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// After reporting, the handler that was in place before is restored and SIGABRT is raised again,
// so the process ends the way it would have without this hook.
void on_abort(int sig) {
    char description[48];
    std::snprintf(description, sizeof description, "signal %d (SIGABRT)", sig);
    report(description);
    std::signal(SIGABRT, g_previous_abort);
    std::raise(SIGABRT);
}

// Thread descriptions exist from Windows 10 1607 on; look them up at run time.
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// GetModuleHandleW takes no reference, so nothing needs freeing. A function that is absent yields
// null, and callers then skip it.
FARPROC kernel32_proc(const char* name) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
}

}  // namespace

// The callback is stored before the installed check, so repeat calls take effect even though they
// install nothing further.
void install_fatal_signal_handler(FatalSignalCallback callback) {
    g_callback.store(callback);
    if (g_installed.exchange(true)) return;
    g_main_thread_id = GetCurrentThreadId();
    ensure_alternate_signal_stack();
    g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
    auto previous = std::signal(SIGABRT, on_abort);
    g_previous_abort = previous == SIG_ERR ? SIG_DFL : previous;
}

// Only the calling thread's guarantee changes; other threads keep the default unless they call
// this themselves.
void ensure_alternate_signal_stack() {
    // Keeps room on the thread's own stack for the handler after a stack overflow.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
}

// Looks in order at the name cached on this thread, then the system thread description, then
// whether this is the main thread, and finally falls back to "<unnamed>".
std::string current_thread_name() {
    if (t_name[0] != '\0') return t_name;
    if (auto get =
            reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(kernel32_proc("GetThreadDescription")))) {
        PWSTR description = nullptr;
        if (SUCCEEDED(get(GetCurrentThread(), &description)) && description != nullptr) {
            std::string name = detail::to_utf8(description);
            // The description string returned by GetThreadDescription is released with LocalFree
            // once it has been converted.
            LocalFree(description);
            if (!name.empty()) return name;
        }
    }
    if (g_main_thread_id != 0 && GetCurrentThreadId() == g_main_thread_id) return "main";
    return "<unnamed>";
}

void set_current_thread_name(const std::string& name) {
    // Longer names are cut for the cache. For example, a 200-byte name keeps its first 127 bytes
    // here, while the system description still receives the full name.
    std::size_t n = std::min(name.size(), sizeof t_name - 1);
    std::memcpy(t_name, name.data(), n);
    t_name[n] = '\0';
    if (auto set =
            reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(kernel32_proc("SetThreadDescription")))) {
        // Passing -1 as the length makes the first call return the wide length including the
        // terminator, so the buffer can be sized before the second call converts.
        int len = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
        if (len > 0) {
            std::wstring wide(static_cast<std::size_t>(len), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), len);
            set(GetCurrentThread(), wide.c_str());
        }
    }
}

// Each of up to 62 frames becomes a line of the form "index: module path+hex offset from the
// module base", or the raw address when no module contains it. Frame 0 is this function itself.
std::string capture_backtrace() {
    void* frames[62];
    const USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < count; ++i) {
        if (i > 0) out += '\n';
        HMODULE module = nullptr;
        char path[MAX_PATH] = {};
        // UNCHANGED_REFCOUNT looks the module up without adding a reference, so no FreeLibrary is
        // needed.
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(frames[i]), &module) &&
            GetModuleFileNameA(module, path, MAX_PATH) > 0) {
            auto offset = static_cast<std::uintptr_t>(reinterpret_cast<std::uintptr_t>(frames[i]) -
                                                      reinterpret_cast<std::uintptr_t>(module));
            out += fmt::format("{:>4}: {}+{:#x}", i, path, offset);
        } else {
            out += fmt::format("{:>4}: {}", i, frames[i]);
        }
    }
    return out;
}

// Writes at most 1 GiB per call and keeps going after partial writes until all the data is
// written.
Status write_all_to_file(const FileHandle& file, std::string_view data) {
    HANDLE handle = reinterpret_cast<HANDLE>(file.native());
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!WriteFile(handle, data.data(), chunk, &written, nullptr)) {
            std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
            return make_error(fmt::format("{} (os error {})", ec.message(), ec.value()));
        }
        data.remove_prefix(written);
    }
    return ok_status();
}

// A report on Windows is written from an exception filter or the SIGABRT handler,
// not from inside a POSIX signal handler, so the ordinary calls serve here.
namespace {
// Set at most once. The path it points to is never freed here, so a pointer loaded by a report
// stays valid.
std::atomic<const std::filesystem::path*> g_report_folder{nullptr};
}  // namespace

// Copies the name into a caller's buffer, truncated to size - 1 bytes and terminated. A size of 0
// writes nothing.
void current_thread_name_into(char* out, std::size_t size) {
    if (size == 0) return;
    const std::string name = current_thread_name();
    const std::size_t n = std::min(name.size(), size - 1);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

// The first folder set is kept. If two threads race, compare_exchange_strong lets only one copy be
// published, and the other copy is deleted.
void set_fatal_report_folder(const std::filesystem::path& dir) {
    if (g_report_folder.load() != nullptr) return;
    const auto* fresh = new std::filesystem::path(dir);
    const std::filesystem::path* expected = nullptr;
    if (!g_report_folder.compare_exchange_strong(expected, fresh)) delete fresh;
}

// When the file is already larger than rotate_above bytes, it is renamed to rotated_name and a new
// file is started. For example, a 1.2 MiB file with a 1 MiB limit is rotated. A missing file sets
// ec and is not rotated, and a failed rename leaves the append going to the old file.
void append_fatal_report(const char* name, const char* rotated_name, std::uintmax_t rotate_above,
                         std::string_view head) {
    const std::filesystem::path* folder = g_report_folder.load();
    // Nothing is written until set_fatal_report_folder has been called.
    if (folder == nullptr) return;
    const std::filesystem::path file = *folder / name;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec && size > rotate_above) std::filesystem::rename(file, *folder / rotated_name, ec);
    auto handle = open_append(file);
    if (!handle) return;
    std::string entry(head);
    entry += capture_backtrace();
    entry += '\n';
    (void)write_all_to_file(*handle, entry);
}

}  // namespace platform::os
