// Helpers for the Windows tests: temp folders, files, polling, the helper child.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include "platform/os.h"  // before <windows.h> (its CREATE_NO_WINDOW macro)

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace wintest {

namespace fs = std::filesystem;
namespace os = platform::os;

// True when the program runs under Wine rather than Windows itself.
inline bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline fs::path exe_dir() { return os::current_exe().parent_path(); }

// The helper child program (tests/windows/helpers/child.cpp), beside the test program.
inline fs::path helper() {
    const fs::path beside = exe_dir() / "ovelo-test-child.exe";
    return fs::exists(beside) ? beside : exe_dir().parent_path() / "ovelo-test-child.exe";
}

inline std::string text_of(const fs::path& p) {
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

inline fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

class TempDir {
public:
    explicit TempDir(const std::string& tag = "ovelo-win") {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() /
                (tag + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

struct Ran {
    os::ExitStatus status;
    std::string output;  // standard output and standard error, in the order written
};

// Starts the command with both output streams appending to one file, waits for it and
// gives its exit status and output.
inline Ran run(os::Command command, const fs::path& out_file) {
    auto out = os::open_append(out_file);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return {};
    auto err = out->duplicate();
    EXPECT_TRUE(err);
    if (!err) return {};
    command.stdout_ = os::Stdio::from(std::move(*out));
    command.stderr_ = os::Stdio::from(std::move(*err));
    command.stdin_ = os::Stdio::null();
    auto child = os::spawn_process(std::move(command));
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return {};
    auto status = child->wait();
    EXPECT_TRUE(status);
    return {status ? *status : os::ExitStatus{}, read_file(out_file)};
}

// Ends the child at the end of the scope, whatever the test did before.
class EndsAtScopeExit {
public:
    explicit EndsAtScopeExit(os::Child& child) : child_(child) {}
    ~EndsAtScopeExit() {
        if (!child_.impl()) return;
        (void)child_.kill();
        (void)child_.wait();
    }
    EndsAtScopeExit(const EndsAtScopeExit&) = delete;
    EndsAtScopeExit& operator=(const EndsAtScopeExit&) = delete;

private:
    os::Child& child_;
};

inline os::Command helper_command(std::vector<std::string> args) {
    os::Command c = os::new_process(helper());
    c.args = std::move(args);
    return c;
}

// Sets an environment variable of this process for one scope.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring* value) : name_(name) {
        std::wstring old(32768, L'\0');
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(name, old.data(), static_cast<DWORD>(old.size()));
        had_ = !(n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND);
        old.resize(n);
        old_ = old;
        ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_, old_;
    bool had_ = false;
};

}  // namespace wintest
