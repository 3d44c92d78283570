// Desktop hand-offs on Linux: the freedesktop default handler (gio, else xdg-open)
// and the file manager's ShowItems call over D-Bus. Programs get their arguments
// one by one, never through a shell, and are reaped in the background. Their error
// output goes to a file of their own, which is read back when one of them fails, so
// that the failure reaches the reporter (the desktop log) instead of the terminal.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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

constexpr std::size_t kErrorOutputKept = 2048;

// An unnamed file for a child's error output; an invalid handle when none can be made
// (the child then keeps the shell's standard error).
FileHandle error_output_file() {
    std::FILE* file = std::tmpfile();  // already unlinked
    if (!file) return {};
    int fd = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0);
    std::fclose(file);
    return FileHandle(fd);
}

// The first bytes of the child's error output, without trailing line breaks.
std::string read_error_output(const FileHandle& file) {
    if (!file.valid()) return {};
    std::string text(kErrorOutputKept, '\0');
    ssize_t n = ::pread(static_cast<int>(file.native()), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return utf8_lossy(text);
}

// "gio open https://example.org"
std::string command_text(const Command& c) {
    std::string text = c.program.string();
    for (const auto& a : c.args) text += " " + a;
    return text;
}

struct Handoff {
    Child child;
    FileHandle errors;
    std::string what;  // command_text of the program
};

// Starts the program with its error output captured; a failure to start is reported.
Result<Handoff> start_handoff(Command c) {
    std::string what = command_text(c);
    FileHandle errors = error_output_file();
    if (errors.valid()) {
        if (auto copy = errors.duplicate()) c.stderr_ = Stdio::from(std::move(copy.value()));
    }
    auto child = spawn_process(std::move(c));
    if (!child) {
        detail::report_desktop_handoff_failure("desktop hand-off could not start `" + what + "`: " + child.error());
        return std::move(child).take_error();
    }
    return Handoff{std::move(child.value()), std::move(errors), std::move(what)};
}

// The report of a hand-off whose program ended unsuccessfully.
std::string failure_text(const Handoff& h, const Result<ExitStatus>& status) {
    std::string text = "desktop hand-off failed: `" + h.what + "` ended with ";
    text += status ? status->to_string() : "an unknown status (" + status.error() + ")";
    if (std::string output = read_error_output(h.errors); !output.empty()) text += ": " + output;
    return text;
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

Result<Handoff> start_default_handler(const std::string& target) {
    Command c;
    if (program_on_path("gio")) {
        c = new_process("gio");
        process_arg(c, "open");
    } else {
        c = new_process("xdg-open");
    }
    process_arg(c, target);
    c.stdin_ = Stdio::null();
    return start_handoff(std::move(c));
}

Status open_target(const std::string& target) {
    auto started = start_default_handler(target);
    if (!started) return std::move(started).take_error();
    auto handoff = std::make_shared<Handoff>(std::move(started.value()));
    reap_in_background(std::move(handoff->child), [handoff](Result<ExitStatus> status) {
        if (!status || !status->success()) detail::report_desktop_handoff_failure(failure_text(*handoff, status));
    });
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
    auto started = start_handoff(std::move(c));
    if (!started) return open_in_file_manager(parent);
    // No file manager on the bus: show the folder instead.
    auto handoff = std::make_shared<Handoff>(std::move(started.value()));
    reap_in_background(std::move(handoff->child), [handoff, parent](Result<ExitStatus> status) {
        if (status && status->success()) return;
        detail::report_desktop_handoff_failure(failure_text(*handoff, status) + "; showing the folder instead");
        (void)open_in_file_manager(parent);
    });
    return ok_status();
}

}  // namespace platform::os
