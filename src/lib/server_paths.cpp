// The server's resource paths and its PATH: plain text rules, no application state.
#include <algorithm>
#include <string_view>
#include <vector>

#include "lib/server.h"
#include "platform/os.h"

namespace ovelo {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;

#ifdef _WIN32
constexpr const char* kRuntime = "resources/node/node.exe";
#else
constexpr const char* kRuntime = "resources/node/node";
#endif

// "\\?\C:\dir" reads as "C:\dir" when the plain form names the same file.
bool plain_form_is_equivalent(std::string_view rest) {
    // At least "X:\" is needed, and 260 characters or more are refused. Example: "C:\Program
    // Files\Ovelo" passes; a rest such as "UNC\server\share" fails the drive check below.
    if (rest.size() < 3 || rest.size() >= 260) return false;
    const char drive = rest[0];
    if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) || rest[1] != ':' || rest[2] != '\\')
        return false;
    std::string_view tail = rest.substr(3);
    while (!tail.empty()) {
        const std::size_t sep = tail.find('\\');
        const std::string_view part = tail.substr(0, sep);
        tail = sep == std::string_view::npos ? std::string_view() : tail.substr(sep + 1);
        // A doubled backslash makes an empty part in the middle and fails; only an empty last part
        // is allowed.
        if (part.empty()) {
            if (sep == std::string_view::npos) break;  // a trailing backslash
            return false;
        }
        // The plain form would resolve or trim these parts (".", "..", a trailing dot or space)
        // and so name another file.
        if (part == "." || part == ".." || part.back() == '.' || part.back() == ' ') return false;
        for (char c : part) {
            if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/|?*").find(c) != std::string_view::npos)
                return false;
        }
        // Device names stay devices in the plain form, with or without an extension.
        std::string_view stem = part.substr(0, part.find('.'));
        while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
        for (const char* device : {"CON", "PRN", "AUX", "NUL"})
            if (os::equals_ignoring_ascii_case(stem, device)) return false;
        // COM1 to COM9 and LPT1 to LPT9 are refused; "COM0" and "COM10" pass.
        if (stem.size() == 4 &&
            (os::equals_ignoring_ascii_case(stem.substr(0, 3), "COM") ||
             os::equals_ignoring_ascii_case(stem.substr(0, 3), "LPT")) &&
            stem[3] >= '1' && stem[3] <= '9')
            return false;
    }
    return true;
}

}  // namespace

std::filesystem::path strip_extended_length_prefix(const std::filesystem::path& path) {
    const std::string text = os::path_to_utf8(path);
    constexpr std::string_view kPrefix = R"(\\?\)";
    // Anything without the prefix, or whose plain form is not equivalent, comes back as the same
    // path. Example: "\\?\D:\Apps\Ovelo" gives "D:\Apps\Ovelo".
    if (!text.starts_with(kPrefix)) return path;
    const std::string_view rest = std::string_view(text).substr(kPrefix.size());
    if (!plain_form_is_equivalent(rest)) return path;
    return os::path_from_utf8(rest);
}

std::optional<std::string> server_path_env(const std::filesystem::path& runtime,
                                           const std::optional<std::string>& current_path, bool windows_rules) {
    if (!runtime.has_relative_path()) return std::nullopt;  // empty, or a root: no folder above it
    // The runtime's folder comes first, so a lookup through this PATH finds the bundled runtime
    // before any other of the same name.
    std::vector<std::string> entries{os::path_to_arg(runtime.parent_path())};
    for (std::string& entry : os::split_paths(current_path.value_or(""), windows_rules)) {
        // On POSIX an empty entry would mean the current folder.
        if (!windows_rules && entry.empty()) continue;
        entries.push_back(std::move(entry));
    }
    return os::join_paths(entries, windows_rules);
}

// kRuntime is relative, so the `/` join places it below `resource_dir`.
std::filesystem::path server_runtime_path(const std::filesystem::path& resource_dir) { return resource_dir / kRuntime; }

std::filesystem::path server_script_path(const std::filesystem::path& resource_dir) {
    return resource_dir / "resources/server" / "desktop-server.cjs";
}

}  // namespace ovelo
