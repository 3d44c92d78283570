// Shared helpers of the window-shell tests: a context, a started application and a
// thread-safe record of what handlers saw.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/app.h"
#include "platform/headless.h"
#include "platform/window.h"

namespace platform_test {

using namespace std::chrono_literals;
using platform::wait_until;

// The identifier is the folder name that the app-folder tests expect to be appended to each base
// folder.
inline platform::ShellContext test_context() {
    platform::ShellContext c;
    c.product_name = "Shell Test";
    c.version = "1.2.3";
    c.identifier = "com.example.shell-test";
    return c;
}

// Throws instead of returning an error, so a failed start ends the test with the reason. The
// defaults start an app with no handlers and the test context.
inline platform::TestApp start(platform::AppBuilder builder = {}, platform::ShellContext context = test_context(),
                               platform::RunEventHandler handler = nullptr) {
    auto app = platform::TestApp::start(std::move(builder), std::move(context), std::move(handler));
    if (!app) throw std::runtime_error("start failed: " + app.error());
    return std::move(app).value();
}

// The default url starts with the prefix that admitting_the_server admits, and the title is
// derived from the label.
inline platform::WindowOptions options(const std::string& label, const std::string& url = "http://127.0.0.1:9/") {
    platform::WindowOptions o;
    o.label = label;
    o.url = url;
    o.title = "title of " + label;
    return o;
}

// Throws with the error text when build_webview_window fails, so tests can use the window
// directly.
inline platform::Window build(platform::TestApp& app, platform::WindowOptions o) {
    auto w = platform::build_webview_window(app.handle(), std::move(o));
    if (!w) throw std::runtime_error("window: " + w.error());
    return *w;
}

// Lines appended from any thread.
class Trace {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy taken under the lock, so callers get a stable snapshot while other threads
    // keep adding lines.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> l(m_);
        return lines_;
    }
    // Copies the whole vector under the lock just to count it.
    std::size_t size() const { return lines().size(); }

private:
    // Mutable so the const readers can still lock it.
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// Injects an IPC call into the given window and waits at most 2 s; if no answer arrives, it
// returns a failed answer reading "no answer" instead of hanging.
inline platform::IpcAnswer call(platform::TestApp& app, const std::string& label, const std::string& command,
                                platform::Json args = platform::Json::object(), std::string page_url = {},
                                bool local = false) {
    auto f = app.backend().inject_ipc(label, command, std::move(args), std::move(page_url), local);
    if (f.wait_for(2s) != std::future_status::ready) return {false, "no answer"};
    return f.get();
}

}  // namespace platform_test
