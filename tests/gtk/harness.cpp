/*
 * Runs the shell on the GTK backend for a test and gives the helpers that look at the X display
 * and at /proc from outside it. Inbox takes reports from the UI thread and hands them to the
 * driver thread. The GtkTest fixture points the XDG folders at a fresh temp folder, serves the
 * pages the test registered, and runs the application until the driver's function returns. The
 * helpers work through shell commands and /proc. A test sets `page`, `commands` and the builder's
 * handlers before calling run, because run installs the command handler and the asset server and
 * then consumes the backend made in SetUp, so run can be called only once per test.
 */
#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace gtk_test {

namespace fs = std::filesystem;
using namespace platform;

// The lock is released before notifying, so woken takers do not block at once on the mutex.
// counts_ grows with every put and never shrinks, so count reports how many arrived, not how many
// are still unread.
void Inbox::put(const std::string& name, Json value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.emplace_back(name, std::move(value));
        ++counts_[name];
    }
    cv_.notify_all();
}

std::optional<Json> Inbox::take(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Json> found;
    // The predicate runs under the lock on each wake and scans from the front, so the oldest
    // report with this name is taken and reports under other names stay in their places. On
    // timeout found stays empty and the caller gets nullopt.
    cv_.wait_for(lock, timeout, [&] {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first != name) continue;
            found = std::move(it->second);
            items_.erase(it);
            return true;
        }
        return false;
    });
    return found;
}

std::size_t Inbox::count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[name];
}

void GtkTest::SetUp() {
    backend_ = make_gtk_backend();
    // A null backend means there is no display. The test is skipped before temp_ is set, which is
    // why TearDown checks temp_ for empty.
    if (!backend_) GTEST_SKIP() << "no display; run under xvfb-run";
    std::random_device random;
    // The random suffix keeps test processes that run side by side apart. Each folder is named
    // after its variable, as in <temp>/ovelo-gtk-test-123/XDG_CONFIG_HOME, and is created before
    // the variable points at it.
    temp_ = fs::temp_directory_path() / ("ovelo-gtk-test-" + std::to_string(random()));
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        fs::create_directories(temp_ / var);
        setenv(var, (temp_ / var).c_str(), 1);
    }
    context.product_name = "Ovelo GTK test";
    context.identifier = "com.test.ovelo-gtk";
}

void GtkTest::TearDown() {
    std::error_code ec;
    if (!temp_.empty()) fs::remove_all(temp_, ec);
}

void GtkTest::page(const std::string& path, const std::string& script, std::optional<std::string> csp,
                   const std::string& title) {
    // A second page() with the same path replaces the first. The script and the title go into the
    // HTML as they are, without escaping.
    pages_[path] = AssetResponse{"text/html",
                                 "<!doctype html><html><head><title>" + title + "</title></head><body><script>" +
                                     script + "</script></body></html>",
                                 std::move(csp)};
}

Window GtkTest::open(const AppHandle& app, const std::string& label, const std::string& url, bool visible) {
    WindowOptions options;
    options.label = label;
    options.url = url;
    options.title = label;
    options.inner_size = {400, 300};
    options.visible = visible;
    options.decorations = false;
    auto window = build_webview_window(app, std::move(options));
    EXPECT_TRUE(window.ok()) << window.error();
    // On failure the error is recorded and a default Window is returned, so the test carries on to
    // its own checks.
    return window.ok() ? window.value() : Window{};
}

void GtkTest::run(std::function<void(const AppHandle&)> drive) {
    // A handler set in `commands` sees each command first. Whatever it does not answer is recorded
    // under the command's name and resolved with null, so the page's promise settles and its
    // script goes on.
    builder.command_handler([this](Invocation& inv) {
        if (commands && commands(inv)) return true;
        inbox.put(inv.command, inv.args);
        inv.reply.resolve(nullptr);
        return true;
    });
    context.serve_asset = [this](const std::string& path) -> std::optional<AssetResponse> {
        auto it = pages_.find(path);
        if (it == pages_.end()) return std::nullopt;
        return it->second;
    };
    auto app = builder.build(context, std::move(backend_));
    ASSERT_TRUE(app.ok()) << app.error();
    std::thread driver;
    // run_return blocks this thread, which becomes the UI thread, until the application exits.
    app->run_return([&](const AppHandle& handle, RunEvent& event) {
        if (event.kind == RunEvent::Kind::Ready) {
            // drive runs off the UI thread so it can block on the inbox while the loop keeps
            // dispatching. drive is captured by reference and stays valid because run joins the
            // thread before it returns.
            driver = std::thread([&drive, handle] {
                drive(handle);
                exit_app(handle, 0);
            });
        } else if (event.kind == RunEvent::Kind::ExitRequested && !event.code) {
            // An exit request that carries no code is held off, so closing windows never ends the
            // loop. Only the driver ends the run, by calling exit_app.
            event.prevent_exit();  // windows come and go; the driver decides when it ends
        }
    });
    // If the loop ended before Ready, no thread was started and there is nothing to join.
    if (driver.joinable()) driver.join();
}

std::string sh(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

std::vector<Geometry> visible_windows() {
    std::vector<Geometry> out;
    // getwindowgeometry --shell prints KEY=value lines, starting with WINDOW= for each window.
    // Each WINDOW line opens a new Geometry and the X, Y, WIDTH and HEIGHT lines after it fill
    // that entry. Other keys, such as SCREEN, are ignored, and lines before the first WINDOW line
    // are skipped.
    std::istringstream fields(
        sh("for w in $(xdotool search --onlyvisible --class '' 2>/dev/null); do "
           "xdotool getwindowgeometry --shell $w 2>/dev/null; done"));
    std::string line;
    while (std::getline(fields, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "WINDOW")
            out.emplace_back();
        else if (out.empty())
            continue;
        else if (key == "X")
            out.back().x = value;
        else if (key == "Y")
            out.back().y = value;
        else if (key == "WIDTH")
            out.back().width = value;
        else if (key == "HEIGHT")
            out.back().height = value;
    }
    return out;
}

std::vector<int> descendants_named(const std::string& comm) {
    std::multimap<int, int> children;
    std::map<int, std::string> names;
    // Each numeric entry is a process. Its stat reads "pid (comm) state ppid ...", and since comm
    // may itself hold spaces or parentheses it is cut between the first '(' and the last ')'. The
    // state and ppid come after the ") " that close + 2 skips. A process that exits during the
    // scan leaves an empty text and is skipped.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        int pid = std::stoi(pid_text);
        names[pid] = text.substr(open + 1, close - open - 1);
        children.emplace(ppid, pid);
    }
    // The walk goes depth-first from this process through the parent-to-child map, so
    // grandchildren count too. For example, if this process has child 200, a shell, and 200 has a
    // child 300 named comm, then 300 is found.
    std::vector<int> found, todo{static_cast<int>(getpid())};
    while (!todo.empty()) {
        int parent = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            if (names[it->second] == comm) found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // pred is checked before the deadline, so it runs at least once even with a zero timeout. A
    // condition that becomes true is noticed up to about 20 ms later.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace gtk_test
