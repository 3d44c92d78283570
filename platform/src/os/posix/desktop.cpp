// Desktop hand-offs on Linux: the freedesktop default handler (gio, else xdg-open)
// and the file manager's ShowItems call over D-Bus. Programs get their arguments
// one by one, never through a shell, and are reaped in the background.
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>

#include "../common/os_internal.h"
#include "platform/os.h"

namespace platform::os {
namespace {

// Reaps the child on a thread of its own so it leaves no zombie; `after` runs with its status.
void reap_in_background(Child child, std::function<void(Result<ExitStatus>)> after = nullptr) {
    try {
        std::thread([child = std::move(child), after = std::move(after)]() mutable {
            auto status = child.wait();
            if (after) after(std::move(status));
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the child stays a zombie until the shell exits; nothing else is lost.
    }
}

bool program_on_path(const char* name) {
    const auto path = env_var("PATH");
    for (const std::string& dir : split_paths(path.value_or(""), false)) {
        if (dir.empty() || dir.front() != '/') continue;
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A target that gio or xdg-open can never read as an option: URLs stay as they are,
// anything else becomes an absolute path.
std::string handler_target(const std::string& url_or_path, bool is_path) {
    if (!is_path && detail::has_url_scheme(url_or_path)) return url_or_path;
    std::error_code ec;
    auto abs = std::filesystem::absolute(url_or_path, ec);
    if (!ec) return abs.string();
    return url_or_path.starts_with("/") ? url_or_path : "./" + url_or_path;
}

Result<Child> start_default_handler(const std::string& target) {
    Command c;
    if (program_on_path("gio")) {
        c = new_process("gio");
        process_arg(c, "open");
    } else {
        c = new_process("xdg-open");
    }
    process_arg(c, target);
    c.stdin_ = Stdio::null();
    return spawn_process(std::move(c));
}

Status open_target(const std::string& target) {
    auto child = start_default_handler(target);
    if (!child) return std::move(child).take_error();
    reap_in_background(std::move(child.value()));
    return ok_status();
}

}  // namespace

Status open_with_default_handler(const std::string& url_or_path) {
    return open_target(handler_target(url_or_path, false));
}

Status open_in_file_manager(const std::filesystem::path& path) {
    return open_target(handler_target(path.string(), true));
}

Status reveal_in_file_manager(const std::filesystem::path& path) {
    const std::filesystem::path target = handler_target(path.string(), true);
    std::filesystem::path parent = target.parent_path();
    if (parent.empty()) parent = "/";

    // The URI holds only unreserved characters, "/" and "%": safe inside the quoted
    // GVariant text gdbus parses.
    Command c = new_process("gdbus");
    for (const char* a : {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                          "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems"})
        process_arg(c, a);
    process_arg(c, "['" + detail::file_uri(target.string()) + "']");
    process_arg(c, "");
    c.stdin_ = Stdio::null();
    c.stdout_ = Stdio::null();
    c.stderr_ = Stdio::null();
    auto child = spawn_process(std::move(c));
    if (!child) return open_in_file_manager(parent);
    // No file manager on the bus: show the folder instead.
    reap_in_background(std::move(child.value()), [parent](Result<ExitStatus> status) {
        if (!status || !status->success()) (void)open_in_file_manager(parent);
    });
    return ok_status();
}

}  // namespace platform::os
