// The launch-at-login entry: a desktop entry in the user's XDG autostart folder.
#include <fmt/format.h>

#include "platform/os.h"
#include "plugins/internal.h"

namespace platform::plugins {

namespace {

// Escapes a value as desktop-entry string values want it.
std::string escape_value(const std::string& s) {
    // Backslash, newline, tab and carriage return become their escapes; for example, a tab becomes
    // "\t". A space is escaped only at the start of the value, as "\s".
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path(const std::string& identifier) {
    std::filesystem::path base;
    // XDG_CONFIG_HOME is used only when it holds an absolute path. An empty or relative value
    // falls back to $HOME/.config.
    if (auto xdg = os::env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        base = *xdg;
    } else if (auto home = os::env_var("HOME"); home && !home->empty()) {
        base = std::filesystem::path(*home) / ".config";
    } else {
        return make_error("cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
    }
    // For example, the identifier "org.demo.app" gives ".../autostart/org.demo.app.desktop" when
    // file_name_for leaves it unchanged.
    return base / "autostart" / (file_name_for(identifier) + ".desktop");
}

std::string desktop_exec_arg(const std::string& arg) {
    // Field codes start with '%'; a literal one is doubled, quoted or not.
    std::string text;
    for (char c : arg) {
        if (c == '%')
            text += "%%";
        else
            text.push_back(c);
    }
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An argument with no reserved characters goes through bare, like "100%%". An empty argument
    // never does and comes out as a pair of quotes.
    if (!text.empty() && text.find_first_of(reserved) == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        // Inside double quotes, only these four characters need a backslash. For example, a"b
        // becomes "a\"b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string autostart_entry_text(const std::string& app_name, const std::string& icon, const std::filesystem::path& exe,
                                 const std::vector<std::string>& args) {
    std::string exec = desktop_exec_arg(exe.string());
    for (const auto& a : args) exec += " " + desktop_exec_arg(a);
    // The Exec line is escaped twice: quoted by desktop_exec_arg, then escaped as a string value.
    // So the backslash in "a\"b" is written to the file doubled.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Comment=Starts {} when you log in\n"
        "TryExec={}\n"
        "Exec={}\n"
        "Icon={}\n"
        "StartupNotify=false\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        escape_value(app_name), escape_value(app_name), escape_value(exe.string()), escape_value(exec),
        escape_value(icon));
}

}  // namespace platform::plugins
