// "plugin:path|…": path texts taken apart and put together, and the usual base folders
// (XDG folders and the application's own) by their number.
#include <glib.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/facilities/facilities.h"

namespace platform::detail::facilities {

namespace {

namespace fs = std::filesystem;

// The numbers pages use for base folders.
enum BaseDirectory {
    Audio = 1,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Public,
    Video,
    Resource,
    Temp,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
    Desktop,
    Executable,
    Font,
    Home,
    Runtime,
    Template
};

Error unknown_path() { return make_error("unknown path"); }

std::optional<fs::path> home() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    return std::nullopt;
}

// $VAR when it holds an absolute path, else $HOME/fallback.
Result<fs::path> xdg(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    if (auto h = home()) return *h / fallback;
    return unknown_path();
}

Result<fs::path> special(GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    if (!dir || !*dir) return unknown_path();
    return fs::path(dir);
}

Result<fs::path> base_directory(AppCore& core, std::int64_t which) {
    AppHandle app = core.handle();
    switch (which) {
        case Audio: return special(G_USER_DIRECTORY_MUSIC);
        case Cache: return xdg("XDG_CACHE_HOME", ".cache");
        case Config: return xdg("XDG_CONFIG_HOME", ".config");
        case Data:
        case LocalData: return xdg("XDG_DATA_HOME", ".local/share");
        case Document: return special(G_USER_DIRECTORY_DOCUMENTS);
        case Download: return special(G_USER_DIRECTORY_DOWNLOAD);
        case Picture: return special(G_USER_DIRECTORY_PICTURES);
        case Public: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
        case Video: return special(G_USER_DIRECTORY_VIDEOS);
        case Resource: return resource_dir(app);
        case Temp: return fs::path(g_get_tmp_dir());
        case AppConfig: return app_config_dir(app);
        case AppData:
        case AppLocalData: return app_local_data_dir(app);
        case AppCache: return app_cache_dir(app);
        case AppLog: return app_log_dir(app);
        case Desktop: return special(G_USER_DIRECTORY_DESKTOP);
        case Executable: {
            if (const char* v = std::getenv("XDG_BIN_HOME"); v && *v && fs::path(v).is_absolute()) return fs::path(v);
            auto data = xdg("XDG_DATA_HOME", ".local/share");
            if (!data) return data;
            return data->parent_path() / "bin";
        }
        case Font: {
            auto data = xdg("XDG_DATA_HOME", ".local/share");
            if (!data) return data;
            return *data / "fonts";
        }
        case Home: {
            if (auto h = home()) return *h;
            return unknown_path();
        }
        case Runtime: {
            if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v && fs::path(v).is_absolute())
                return fs::path(v);
            return unknown_path();
        }
        case Template: return special(G_USER_DIRECTORY_TEMPLATES);
        default: return make_error(fmt::format("unknown base directory {}", which));
    }
}

// "a/./b/../c/" -> "a/c"; "" -> "."; a trailing separator is dropped (the root keeps its own).
std::string normalize(const std::string& text) {
    if (text.empty()) return ".";
    std::string out = fs::path(text).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
}

Result<std::vector<std::string>> read_paths(const Invocation& inv) {
    auto value = read_command_arg<Json>(inv, "paths");
    if (!value) return std::move(value).take_error();
    std::vector<std::string> out;
    if (!value->is_array())
        return make_error(invalid_args_message(
            "paths", inv.command, fmt::format("invalid type: {}, expected a sequence", describe_json_value(*value))));
    for (const auto& p : *value) {
        if (!p.is_string())
            return make_error(invalid_args_message(
                "paths", inv.command, fmt::format("invalid type: {}, expected a string", describe_json_value(p))));
        out.push_back(p.get<std::string>());
    }
    return out;
}

}  // namespace

bool path_command(AppCore& core, const std::string& name, Invocation& inv) {
    if (name == "resolve_directory") {
        auto which = read_command_arg<std::int64_t>(inv, "directory");
        if (!which) return inv.reply.reject(which.error()), true;
        auto sub = read_optional_command_arg<std::string>(inv, "path");
        if (!sub) return inv.reply.reject(sub.error()), true;
        auto base = base_directory(core, *which);
        if (!base) return inv.reply.reject(base.error()), true;
        fs::path out = *base;
        if (*sub && !(*sub)->empty()) {
            fs::path rel(**sub);
            if (rel.is_absolute())
                return inv.reply.reject(std::string("the path must be relative to the folder")), true;
            out /= rel;
        }
        return inv.reply.resolve(out.string()), true;
    }
    if (name == "join" || name == "resolve") {
        auto paths = read_paths(inv);
        if (!paths) return inv.reply.reject(paths.error()), true;
        fs::path out;
        if (name == "resolve") {
            std::error_code ec;
            out = fs::current_path(ec);
            if (ec) return inv.reply.reject(fmt::format("no current folder: {}", ec.message())), true;
        }
        for (const auto& p : *paths) {
            if (p.empty()) continue;
            if (name == "resolve" && fs::path(p).is_absolute())
                out = p;
            else if (name == "join" && out.empty())
                out = p;
            else
                out /= (fs::path(p).is_absolute() ? fs::path(p).relative_path() : fs::path(p));
        }
        return inv.reply.resolve(normalize(out.string())), true;
    }
    if (name != "normalize" && name != "dirname" && name != "extname" && name != "basename" && name != "is_absolute")
        return false;
    auto text = read_command_arg<std::string>(inv, "path");
    if (!text) return inv.reply.reject(text.error()), true;
    fs::path p(*text);
    if (name == "normalize") return inv.reply.resolve(normalize(*text)), true;
    if (name == "is_absolute") return inv.reply.resolve(p.is_absolute()), true;
    // Trailing separators name the same entry ("a/b/" is "a/b").
    std::string trimmed = *text;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    fs::path t(trimmed);
    if (name == "dirname") {
        if (!t.has_relative_path() || !t.has_parent_path())
            return inv.reply.reject(std::string("Couldn't get the parent directory")), true;
        return inv.reply.resolve(t.parent_path().string()), true;
    }
    std::string file = t.has_relative_path() ? t.filename().string() : std::string();
    if (file.empty() || file == "." || file == "..") {
        return inv.reply.reject(name == "extname" ? std::string("Couldn't get the extension of the file")
                                                  : std::string("Couldn't get the basename")),
               true;
    }
    if (name == "extname") {
        std::string ext = t.extension().string();
        if (ext.size() <= 1) return inv.reply.reject(std::string("Couldn't get the extension of the file")), true;
        return inv.reply.resolve(ext.substr(1)), true;
    }
    auto ext = read_optional_command_arg<std::string>(inv, "ext");
    if (!ext) return inv.reply.reject(ext.error()), true;
    if (*ext && !(*ext)->empty() && file.size() > (*ext)->size() &&
        file.compare(file.size() - (*ext)->size(), (*ext)->size(), **ext) == 0)
        file.erase(file.size() - (*ext)->size());
    return inv.reply.resolve(file), true;
}

}  // namespace platform::detail::facilities
