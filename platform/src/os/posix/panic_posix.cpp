// Fatal signals, thread names, backtraces and whole writes on POSIX (Linux, glibc).
#include "platform/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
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

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    FatalSignalCallback callback = g_callback.load();
    if (callback != nullptr && !t_in_handler) {
        t_in_handler = true;
        char description[48];
        std::snprintf(description, sizeof description, "signal %d (%s)", sig, signal_name(sig));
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

    struct sigaction action{};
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
