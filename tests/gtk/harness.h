// Runs the shell's window layer on the real GTK backend for a test: the application
// runs on the test thread (the UI thread) while a driver runs on a thread of its own.
// Pages are served under the shell's own origin from `pages`; every command the test
// does not answer itself is recorded in `inbox` and answered with null.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/backend.h"
#include "platform/ipc.h"
#include "platform/window.h"

namespace gtk_test {

using namespace std::chrono_literals;
using platform::Json;

// Named reports from pages and handlers, in arrival order.
class Inbox {
public:
    void put(const std::string& name, Json value = nullptr);
    // Takes the oldest unread report with this name, waiting up to `timeout`.
    std::optional<Json> take(const std::string& name, std::chrono::milliseconds timeout = 20s);
    std::size_t count(const std::string& name);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, Json>> items_;
    std::map<std::string, std::size_t> counts_;
};

class GtkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the application on the GTK backend and runs it until `drive` returns.
    void run(std::function<void(const platform::AppHandle&)> drive);

    // A page at ovelo://localhost<path> running `script`.
    void page(const std::string& path, const std::string& script, std::optional<std::string> csp = std::nullopt,
              const std::string& title = "page");
    static std::string url(const std::string& path) { return "ovelo://localhost" + path; }

    platform::Window open(const platform::AppHandle& app, const std::string& label, const std::string& url,
                          bool visible = true);

    platform::AppBuilder builder;
    platform::ShellContext context;
    // Answers a command itself when it returns true.
    std::function<bool(platform::Invocation&)> commands;
    Inbox inbox;

private:
    std::unique_ptr<platform::Backend> backend_;
    std::map<std::string, platform::AssetResponse> pages_;
    std::filesystem::path temp_;
};

// ---- the machine around the shell ------------------------------------------------

// Runs a shell command line; gives what it printed.
std::string sh(const std::string& command);

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
// The visible X windows and where they are.
std::vector<Geometry> visible_windows();

// Ids of this process's descendants whose process name is `comm`.
std::vector<int> descendants_named(const std::string& comm);

// Polls `pred` every 20 ms until it holds or `timeout` passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s);

}  // namespace gtk_test
