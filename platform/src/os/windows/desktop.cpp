// Desktop hand-offs on Windows: rundll32's URL handler and Explorer, started
// without a console window and without waiting.
#include "win_text.h"

#include "../common/os_internal.h"
#include "platform/os.h"

namespace platform::os {
namespace {

// Starts the program and lets go of it at once (Windows keeps no zombies).
Status start_and_release(const char* program, std::vector<std::string> args) {
    Command c = new_process(program);
    for (auto& a : args) process_arg(c, std::move(a));
    c.creation_flags = CREATE_NO_WINDOW;
    auto child = spawn_process(std::move(c));
    if (!child) return std::move(child).take_error();
    return ok_status();
}

}  // namespace

Status open_with_default_handler(const std::string& url_or_path) {
    return start_and_release("rundll32.exe", {"url.dll,FileProtocolHandler", url_or_path});
}

Status open_in_file_manager(const std::filesystem::path& path) {
    return start_and_release("explorer.exe", {detail::path_utf8(path)});
}

Status reveal_in_file_manager(const std::filesystem::path& path) {
    return start_and_release("explorer.exe", {"/select," + detail::path_utf8(path)});
}

}  // namespace platform::os
