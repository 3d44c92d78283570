// The panic hook, seen from outside: a child process panics, the parent reads the log.
#include <pthread.h>
#include <sys/mman.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "support.h"

namespace {
using namespace files_test;

// The thread matters because its name appears in the entry: "main", a set name, or '<unnamed>'.
enum class Where { MainThread, NamedThread, UnnamedThread };
enum class What { Exception, Integer, Fault, StackOverflow, PanicCall };

// One panic scenario, run in a child process by EXPECT_EXIT.
struct PanicCase {
    const char* label;
    Where where;
    What what;
    bool folder_known;  // a log line was written before the panic
    // Checks the child's exit status, such as death by a given signal or a given exit code.
    std::function<bool(int)> how_it_ends;
    const char* entry;  // regex of the whole entry's head; empty: no log file
};

// Makes gtest print the label for a parameter instead of its raw bytes.
void PrintTo(const PanicCase& c, std::ostream* os) { *os << c.label; }

[[noreturn]] void throw_exception() { throw std::runtime_error("boom"); }
[[noreturn]] void throw_integer() { throw 42; }

// Maps one page with no access rights, so the write below raises SIGSEGV; volatile keeps the write
// from being dropped.
void fault() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

volatile int g_depth_limit = -1;  // never reached: the stack runs out first

// Each frame holds a 512-byte volatile array, and adding frame[0] after the call keeps it from
// becoming a loop, so the stack runs out and SIGSEGV follows.
int recurse_forever(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == g_depth_limit) return 0;
    return recurse_forever(depth + 1) + frame[0];
}

// Each case is meant to end the process, by an uncaught throw, a signal, or the panic call.
void fail(What what) {
    switch (what) {
        case What::Exception: throw_exception();
        case What::Integer: throw_integer();
        case What::Fault: fault(); break;
        case What::StackOverflow: recurse_forever(0); break;
        case What::PanicCall: ovelo::panic("fatal set-up failure");
    }
}

void fail_on(Where where, What what) {
    // An exception leaving this noexcept lambda calls std::terminate on the thread that threw,
    // which is why the exception cases expect SIGABRT.
    auto body = [what]() noexcept { fail(what); };
    if (where == Where::MainThread) {
        body();
        return;
    }
    std::thread worker([where, body] {
        // The name is set before the body runs, so the entry reports 'panic-worker'; the unnamed
        // case expects '<unnamed>'.
        if (where == Where::NamedThread) ::pthread_setname_np(::pthread_self(), "panic-worker");
        body();
    });
    worker.join();
}

class PanicEntry : public ::testing::TestWithParam<PanicCase> {};

TEST_P(PanicEntry, IsWrittenOnceTheFolderIsKnownAndTheProcessStillEnds) {
    const PanicCase& c = GetParam();
    // In the threadsafe style the child re-runs the test binary and this whole body, which is why
    // the root folder is passed on through the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this body again and finds the folders the parent made.
    const char* inherited = std::getenv("OVELO_FILES_PANIC_ROOT");
    const fs::path root = inherited ? fs::path(inherited) : unique_temp_path();
    // The parent picks a fresh root and exports it, so the child writes its log where the parent
    // will read it.
    if (!inherited) ::setenv("OVELO_FILES_PANIC_ROOT", root.c_str(), 1);
    ShellFolders shell(root);

    EXPECT_EXIT(
        {
            ovelo::install_panic_hook();
            if (c.folder_known) ovelo::append_log_line(shell.handle(), "startup");
            fail_on(c.where, c.what);
        },
        c.how_it_ends, "");
    ::unsetenv("OVELO_FILES_PANIC_ROOT");

    const fs::path log = shell.log_dir() / "desktop.log";
    // An empty entry marks a panic before any log folder was known, in which case no log file may
    // appear.
    if (std::string(c.entry).empty()) {
        EXPECT_FALSE(fs::exists(log));
        return;
    }
    const std::string text = read_file(log);
    // Line by line: std::regex recurses per character, and a whole backtrace of long
    // frame lines can exhaust the stack in a sanitizer build.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // At least the startup line, the PANIC head, and the first backtrace frame numbered 0.
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\S+Z startup)"))) << text;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(R"(\S+Z )") + c.entry))) << text;
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"( {3}0: .+)"))) << text;
    EXPECT_EQ(text.back(), '\n') << "the entry ends its last line";
    EXPECT_EQ(text.find("PANIC"), text.rfind("PANIC")) << "one entry per panic";
}

// Exceptions end by SIGABRT and faults by SIGSEGV, so after writing its entry the hook still lets
// the original signal end the process.
const auto kAbort = ::testing::KilledBySignal(SIGABRT);
const auto kSegv = ::testing::KilledBySignal(SIGSEGV);

// Only the ovelo::panic call names a source file and line and exits with code 101; the other cases
// report "unknown location".
INSTANTIATE_TEST_SUITE_P(
    Cases, PanicEntry,
    ::testing::Values(
        PanicCase{"MainThreadException", Where::MainThread, What::Exception, true, kAbort,
                  R"(PANIC v0\.8\.9 on thread 'main' at unknown location: boom)"},
        PanicCase{"NamedThreadException", Where::NamedThread, What::Exception, true, kAbort,
                  R"(PANIC v0\.8\.9 on thread 'panic-worker' at unknown location: boom)"},
        PanicCase{"UnnamedThreadInteger", Where::UnnamedThread, What::Integer, true, kAbort,
                  R"(PANIC v0\.8\.9 on thread '<unnamed>' at unknown location: non-string panic payload)"},
        PanicCase{"NamedThreadFault", Where::NamedThread, What::Fault, true, kSegv,
                  R"(PANIC v0\.8\.9 on thread 'panic-worker' at unknown location: signal 11 \(SIGSEGV\))"},
        PanicCase{"MainThreadStackOverflow", Where::MainThread, What::StackOverflow, true, kSegv,
                  R"(PANIC v0\.8\.9 on thread 'main' at unknown location: signal 11 \(SIGSEGV\))"},
        PanicCase{"PanicCallWithLocation", Where::MainThread, What::PanicCall, true, ::testing::ExitedWithCode(101),
                  R"(PANIC v0\.8\.9 on thread 'main' at \S+panic_test\.cpp:\d+:\d+: fatal set-up failure)"},
        PanicCase{"BeforeTheFolderIsKnown", Where::NamedThread, What::Exception, false, kAbort, ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
