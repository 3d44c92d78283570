// Fatal signals, thread names, backtraces and whole writes on POSIX (Linux, glibc).
#include "platform/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace platform::os {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

struct sigaction g_previous[kSignalCount];
std::atomic<FatalSignalCallback> g_callback{nullptr};
std::atomic<bool> g_installed{false};

// The name every thread inherits from the process unless it is given its own.
char g_process_comm[16];
std::atomic<bool> g_process_comm_known{false};

// Plain arrays (no constructor), so a signal handler can read them safely.
thread_local char t_name[128];
thread_local bool t_in_handler = false;

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        default: return "unknown";
    }
}

void remember_process_comm() {
    if (g_process_comm_known.load(std::memory_order_acquire)) return;
    int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[sizeof g_process_comm] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return;
    if (buf[n - 1] == '\n') buf[n - 1] = '\0';
    std::memcpy(g_process_comm, buf, sizeof buf);
    g_process_comm_known.store(true, std::memory_order_release);
}

// Fixed-size text for signal handlers: no allocation, cut when full.
struct SignalText {
    char* out;
    std::size_t cap;
    std::size_t len = 0;
    void add(const char* text) {
        while (*text != '\0' && len + 1 < cap) out[len++] = *text++;
        out[len] = '\0';
    }
    void add_uint(unsigned long value, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = ' ';
        char text[sizeof digits + 1];
        for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
        text[n] = '\0';
        add(text);
    }
};

std::atomic<bool> g_alarm_armed{false};

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    // Whatever the report runs into (a lock the failing code held, a second fault in
    // a handler that blocks it), the process ends within 2 s: SIGALRM's default
    // action ends it. Armed once, by the first fatal signal of the process.
    if (!g_alarm_armed.exchange(true)) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGALRM, &dfl, nullptr);
        sigset_t alarm_set;
        sigemptyset(&alarm_set);
        sigaddset(&alarm_set, SIGALRM);
        ::pthread_sigmask(SIG_UNBLOCK, &alarm_set, nullptr);
        ::alarm(2);
    }
    FatalSignalCallback callback = g_callback.load();
    if (callback != nullptr && !t_in_handler) {
        t_in_handler = true;
        char description[48];
        SignalText text{description, sizeof description};
        text.add("signal ");
        text.add_uint(static_cast<unsigned long>(sig));
        text.add(" (");
        text.add(signal_name(sig));
        text.add(")");
        callback(description);
    }
    // Hand the signal on to what was installed before (usually the default action).
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
    }
    // A signal that was sent (kill, raise, abort) is sent again; it stays blocked until
    // this handler returns. A fault simply happens again when the instruction re-runs.
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
    errno = saved_errno;
}

// The folder of fatal reports (set_fatal_report_folder), -1 until one is open.
std::atomic<int> g_report_folder{-1};

bool write_all_fd(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct AltStack {
    void* memory = nullptr;
    std::size_t length = 0;
    ~AltStack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, length);
    }
};
thread_local AltStack t_alt_stack;

std::string demangle_frame(const char* symbol) {
    // glibc renders a frame as "file(mangled+0x1f) [0x5555...]".
    std::string text = symbol;
    auto open = text.find('(');
    auto plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
    std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && plain != nullptr) text.replace(open + 1, mangled.size(), plain);
    std::free(plain);
    return text;
}

}  // namespace

void install_fatal_signal_handler(FatalSignalCallback callback) {
    g_callback.store(callback);
    if (g_installed.exchange(true)) return;
    remember_process_comm();
    ensure_alternate_signal_stack();
    // The first backtrace() loads the unwinder; do it now rather than inside a handler.
    void* warm_up[1];
    ::backtrace(warm_up, 1);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        ::sigaction(kFatalSignals[i], nullptr, &g_previous[i]);
        ::sigaction(kFatalSignals[i], &action, nullptr);
    }
}

void ensure_alternate_signal_stack() {
    if (t_alt_stack.memory != nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one

    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t usable = 256 * 1024;  // room for formatting and the backtrace
    const std::size_t length = usable + page;
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    ::mprotect(memory, page, PROT_NONE);  // guard page below the stack

    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = usable;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, length);
        return;
    }
    t_alt_stack.memory = memory;
    t_alt_stack.length = length;
}

std::string current_thread_name() {
    if (t_name[0] != '\0') return t_name;
    if (::gettid() == ::getpid()) return "main";
    remember_process_comm();
    char os_name[16] = {};
    if (::pthread_getname_np(::pthread_self(), os_name, sizeof os_name) == 0 && os_name[0] != '\0' &&
        !(g_process_comm_known.load(std::memory_order_acquire) && std::strcmp(os_name, g_process_comm) == 0)) {
        return os_name;
    }
    return "<unnamed>";
}

void set_current_thread_name(const std::string& name) {
    std::size_t n = std::min(name.size(), sizeof t_name - 1);
    std::memcpy(t_name, name.data(), n);
    t_name[n] = '\0';
    std::string os_name = name.substr(0, 15);  // Linux keeps 15 bytes
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

void current_thread_name_into(char* out, std::size_t size) {
    if (size == 0) return;
    char os_name[16] = {};
    const char* name = "<unnamed>";
    if (t_name[0] != '\0') {
        name = t_name;
    } else if (::gettid() == ::getpid()) {
        name = "main";
    } else if (::prctl(PR_GET_NAME, os_name, 0, 0, 0) == 0 && os_name[0] != '\0' &&
               !(g_process_comm_known.load(std::memory_order_acquire) && std::strcmp(os_name, g_process_comm) == 0)) {
        name = os_name;
    }
    SignalText text{out, size};
    text.add(name);
}

void set_fatal_report_folder(const std::filesystem::path& dir) {
    if (g_report_folder.load(std::memory_order_acquire) >= 0) return;
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int expected = -1;
    if (!g_report_folder.compare_exchange_strong(expected, fd)) ::close(fd);
}

void append_fatal_report(const char* name, const char* rotated_name, std::uintmax_t rotate_above,
                         std::string_view head) {
    const int folder = g_report_folder.load(std::memory_order_acquire);
    if (folder < 0) return;
    struct stat st {};
    if (::fstatat(folder, name, &st, 0) == 0 && static_cast<std::uintmax_t>(st.st_size) > rotate_above)
        (void)::renameat(folder, name, folder, rotated_name);
    int fd;
    do {
        fd = ::openat(folder, name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    if (write_all_fd(fd, head.data(), head.size())) {
        // backtrace() was loaded at install time, so it no longer allocates; the
        // symbols are written straight to the file, one frame at a time.
        void* frames[128];
        const int count = ::backtrace(frames, 128);
        for (int i = 0; i < count; ++i) {
            char prefix[32];
            SignalText text{prefix, sizeof prefix};
            text.add_uint(static_cast<unsigned long>(i), 4);
            text.add(": ");
            if (!write_all_fd(fd, prefix, text.len)) break;
            ::backtrace_symbols_fd(&frames[i], 1, fd);
        }
    }
    ::close(fd);
}

std::string capture_backtrace() {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += '\n';
        std::string frame = symbols != nullptr ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]);
        out += fmt::format("{:>4}: {}", i, frame);
    }
    std::free(symbols);
    return out;
}

Status write_all_to_file(const FileHandle& file, std::string_view data) {
    const int fd = static_cast<int>(file.native());
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec(errno, std::generic_category());
            return make_error(fmt::format("{} (os error {})", ec.message(), ec.value()));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

}  // namespace platform::os
