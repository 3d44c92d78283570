// Small helpers shared by the stock facilities' tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace plugins_test {

// A fresh folder, removed with its contents at the end of the test.
class TempDir {
public:
    // Builds the name from the system temp folder plus a six-X pattern, which mkdtemp replaces in
    // place and creates with a unique name. A failure throws, so no TempDir exists without its
    // folder.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ovelo-plugins-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    // Errors are taken into the error_code and ignored, so a folder that is already gone or partly
    // removable never throws from the destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted because two copies would remove the same folder twice.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls pred every 5 ms until it holds or the steady-clock deadline passes. After the deadline
// pred is asked once more, so a condition that turns true right at the limit still counts; with a
// zero timeout pred runs at most twice.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace plugins_test

namespace plugins_test {

// Packs each 3 input bytes into a 24-bit value and emits four 6-bit indexes, high bits first. A
// tail of 1 byte gives two characters plus "==", a tail of 2 gives three plus "=". For "ab" the
// loop never runs (0+2 < 2 is false), so the output is 4 characters.
inline std::string base64(const std::string& in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += tbl[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Accumulates 6 bits per alphabet character and emits a byte each time 8 or more are held. Any
// other character, padding and newlines included, is skipped. Leftover bits under 8 are dropped:
// two characters give 12 bits, so one byte.
inline std::string unbase64(const std::string& in) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else
            continue;
        // High bits shifted out of the unsigned value do not matter, since only the low bits+8 are
        // read.
        v = v << 6 | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace plugins_test

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace plugins_test {

// A child process started from `argv` (looked up in PATH), its output going to
// `out_file`; killed and reaped by the destructor.
class Process {
public:
    // In the child, stdout and stderr both go to out_file; if the file cannot be opened they stay
    // inherited. Strings from argv are passed as char* into the child's own copy, and exit code
    // 127 marks a failed exec.
    Process(std::vector<std::string> argv, const std::filesystem::path& out_file) {
        pid_ = fork();
        if (pid_ == 0) {
            FILE* f = std::fopen(out_file.c_str(), "w");
            if (f) {
                dup2(fileno(f), 1);
                dup2(fileno(f), 2);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    // A pid of -1 (failed fork) is skipped. SIGKILL then waitpid reaps the child so no zombie
    // remains.
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace plugins_test
