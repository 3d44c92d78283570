// Shared pieces of the server tests: a scripted loopback HTTP server, node lookup,
// and an application on the headless backend with its folders in a temp folder.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/os_test_util.h"
#include "platform/app.h"
#include "platform/headless.h"
#include "platform/os.h"

namespace servertest {

namespace fs = std::filesystem;
namespace os = platform::os;

// Runs `body` in a forked child (for limits or namespaces the test process must keep out
// of) and gives back the text it returned.
inline std::string text_from_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string text = body();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

inline fs::path fixture(const std::string& name) {
    return fs::path(OVELO_SOURCE_DIR) / "tests" / "server" / "fixtures" / name;
}

inline fs::path node_program() {
    for (const std::string& dir : os::split_paths(os::env_var("PATH").value_or(""), false))
        if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return fs::path(dir) / "node";
    return {};
}

// 64 lowercase hex digits, fresh for every call, like an instance id.
inline std::string random_id() {
    std::array<std::uint8_t, 32> bytes{};
    EXPECT_TRUE(os::os_random_bytes(bytes).ok());
    std::string out;
    for (auto b : bytes) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 0xF];
    }
    return out;
}

// A free port outside 38471..38503, so tests running side by side do not meet on the defaults.
inline std::uint16_t free_port() {
    for (;;) {
        auto l = os::TcpListener::bind({"127.0.0.1", 0});
        const std::uint16_t p = l->local_addr()->port;
        if (p < 38471 || p > 38503) return p;
    }
}

// One scripted answer of CannedServer.
struct Answer {
    std::string bytes;
    bool close = true;  // false: the connection stays open after the bytes
    bool silent = false;  // read the request, never answer
    std::function<void()> before;  // runs before answering
    std::chrono::milliseconds per_byte{0};  // > 0: the bytes go out one at a time, this far apart

    Answer(std::string b = {}, bool keep_open = false, bool never = false)
        : bytes(std::move(b)), close(!keep_open), silent(never) {}
};

inline Answer good_answer(const std::string& instance_id) {
    return {"HTTP/1.1 204 No Content\r\nx-ovelo-desktop-instance: " + instance_id + "\r\n\r\n"};
}

// Answers the n-th connection with script[n], later ones with `rest`.
class CannedServer {
public:
    explicit CannedServer(std::vector<Answer> script, std::optional<Answer> rest = std::nullopt)
        : script_(std::move(script)), rest_(std::move(rest)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_fd_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
        for (int fd : open_) ::close(fd);
    }
    os::SocketAddr addr() const { return {"127.0.0.1", port_}; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> l(m_);
        return requests_;
    }
    std::size_t connections() const {
        std::lock_guard<std::mutex> l(m_);
        return requests_.size();
    }

private:
    void serve() {
        for (std::size_t n = 0;; ++n) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 2000) <= 0) break;
                const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r <= 0) break;
                request.append(buf, static_cast<std::size_t>(r));
            }
            {
                std::lock_guard<std::mutex> l(m_);
                requests_.push_back(request);
            }
            const Answer* answer = n < script_.size() ? &script_[n] : rest_ ? &*rest_ : nullptr;
            if (answer && answer->before) answer->before();
            if (answer && !answer->silent && answer->per_byte.count() > 0) {
                for (char c : answer->bytes) {
                    if (stopping_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(answer->per_byte);
                }
            } else if (answer && !answer->silent) {
                ::send(fd, answer->bytes.data(), answer->bytes.size(), MSG_NOSIGNAL);
            }
            if (answer && (answer->silent || !answer->close))
                open_.push_back(fd);
            else
                ::close(fd);
        }
    }

    std::vector<Answer> script_;
    std::optional<Answer> rest_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex m_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
    std::thread thread_;
};

// An application on the headless backend whose folders (XDG) and resource folder
// live in a temp folder of their own.
class ServerApp {
public:
    // `app_folder`: the name of the install folder (its bytes as they stand).
    explicit ServerApp(std::string app_folder = "app") : app_folder_(std::move(app_folder)) {
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            ::setenv(var, (home_.path() / var).c_str(), 1);
        platform::ShellContext context;
        context.product_name = "Ovelo Durer";
        context.version = "0.8.9";
        context.identifier = "com.tovrin.ovelo-agent";
        context.resource_dir = resources();
        auto app = platform::TestApp::start(platform::AppBuilder{}, std::move(context));
        EXPECT_TRUE(app.ok()) << app.error();
        if (app) app_.emplace(std::move(app.value()));
    }

    const platform::AppHandle& handle() const { return app_->handle(); }
    fs::path resources() const { return home_.path() / app_folder_; }
    fs::path runtime() const { return resources() / "resources/node/node"; }
    fs::path server_dir() const { return resources() / "resources/server"; }
    fs::path script() const { return server_dir() / "desktop-server.cjs"; }
    fs::path log_dir() const { return home_.path() / "XDG_DATA_HOME" / "com.tovrin.ovelo-agent" / "logs"; }
    fs::path cache_dir() const { return home_.path() / "XDG_CACHE_HOME" / "com.tovrin.ovelo-agent"; }
    fs::path prefs_file() const {
        return home_.path() / "XDG_CONFIG_HOME" / "com.tovrin.ovelo-agent" / "ui-prefs.json";
    }
    std::string desktop_log() const { return ostest::read_file(log_dir() / "desktop.log"); }

    // resources/node/node pointing at the machine's node, and `script` as the server.
    void install(const fs::path& script_source) {
        fs::create_directories(runtime().parent_path());
        fs::create_directories(server_dir());
        fs::create_symlink(node_program(), runtime());
        fs::copy_file(script_source, script(), fs::copy_options::overwrite_existing);
    }
    // The next launch starts from a saved port that is free right now.
    void save_free_port() { write_prefs("{\"serverPort\": " + std::to_string(free_port()) + "}"); }
    void write_prefs(const std::string& text) {
        fs::create_directories(prefs_file().parent_path());
        ostest::write_file(prefs_file(), text);
    }

private:
    ostest::TempDir home_;
    std::string app_folder_;
    std::optional<platform::TestApp> app_;
};

}  // namespace servertest
