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
    // Pages send these numbers as they stand: Audio is 1 and each entry after it is one more, so
    // Home is 21 and Template is 23. Inserting or reordering entries changes what an existing
    // number means.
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

// The one error given for every base folder that cannot be worked out from the environment.
Error unknown_path() { return make_error("unknown path"); }

// An unset or empty HOME gives none, so callers return an error instead of a path relative to the
// current folder.
std::optional<fs::path> home() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    return std::nullopt;
}

// $VAR when it holds an absolute path, else $HOME/fallback.
Result<fs::path> xdg(const char* var, const char* fallback) {
    // A relative or empty value is ignored as if unset: with XDG_CACHE_HOME="cache" and
    // HOME=/home/u, Cache gives /home/u/.cache.
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    if (auto h = home()) return *h / fallback;
    return unknown_path();
}

// GLib gives null when the user has no such folder configured; an empty text is treated the same.
Result<fs::path> special(GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    if (!dir || !*dir) return unknown_path();
    return fs::path(dir);
}

// `which` comes straight from the page, so any number outside 1..23 reaches the default branch and
// its error names the number.
Result<fs::path> base_directory(AppCore& core, std::int64_t which) {
    AppHandle app = core.handle();
    switch (which) {
        case Audio: return special(G_USER_DIRECTORY_MUSIC);
        case Cache: return xdg("XDG_CACHE_HOME", ".cache");
        case Config: return xdg("XDG_CONFIG_HOME", ".config");
        // Data and LocalData name the same folder here, as do AppData and AppLocalData below.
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
            // Without XDG_BIN_HOME the folder is "bin" beside the data folder:
            // /home/u/.local/share gives /home/u/.local/bin, and XDG_DATA_HOME=/d/share gives
            // /d/bin.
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
        // Unlike the other XDG folders, the runtime folder has no fallback below HOME.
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
    // fs::path("") would normalize to an empty text, so the empty case is answered directly.
    if (text.empty()) return ".";
    // lexically_normal keeps a trailing separator ("a/b/" stays "a/b/"), hence the loop; a lone
    // "/" has size 1 and survives it.
    std::string out = fs::path(text).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
}

// The argument "paths": a list of texts.
struct PathsArg {};
// One element that is not a string rejects the whole list, and the message describes that element.
Result<std::vector<std::string>> decode_arg(const Invocation& inv, const PathsArg&) {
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

// Paths put together one after another; `resolve` starts in the current folder and
// restarts at an absolute path, `join` only appends.
Answer combined(const std::vector<std::string>& paths, bool resolve) {
    fs::path out;
    // Only `resolve` starts from the current folder; if it cannot be read, the call fails before
    // any part is looked at.
    if (resolve) {
        std::error_code ec;
        out = fs::current_path(ec);
        if (ec) return make_error(fmt::format("no current folder: {}", ec.message()));
    }
    for (const auto& p : paths) {
        // Empty parts are skipped: join(["", "a"]) gives "a".
        if (p.empty()) continue;
        // fs::path's /= would replace the whole path when given an absolute part. So `resolve`
        // restarts on purpose, and `join` strips the root from later absolute parts. With cwd /w:
        // resolve(["a", "/b"]) is "/b" and resolve(["a"]) is "/w/a"; join(["a", "/b"]) is "a/b".
        // The first join part is taken as is, so join(["/a", "b"]) stays absolute.
        if (resolve && fs::path(p).is_absolute())
            out = p;
        else if (!resolve && out.empty())
            out = p;
        else
            out /= (fs::path(p).is_absolute() ? fs::path(p).relative_path() : fs::path(p));
    }
    // A join of only empty parts leaves `out` empty, which normalize turns into ".".
    return normalize(out.string());
}

// The path with trailing separators dropped: they name the same entry ("a/b/" is "a/b").
fs::path trimmed(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The loop stops at one character, so "/" stays the root instead of becoming empty.
    return fs::path(text);
}

// The last part of the path ("" when there is none to speak of).
std::string file_part(const fs::path& t) {
    // A bare root such as "/" has no relative part; "." and ".." also count as no file, so
    // basename and extname refuse them.
    std::string file = t.has_relative_path() ? t.filename().string() : std::string();
    return file == "." || file == ".." ? std::string() : file;
}

}  // namespace

CommandArea path_area() {
    return {"path",
            {
                command(
                    "resolve_directory",
                    [](Invocation& inv, std::int64_t which, std::optional<std::string> sub) -> Answer {
                        // An absolute `path` is refused, because /= would otherwise drop the base
                        // folder and return that path unchanged.
                        auto base = base_directory(calling_core(inv), which);
                        if (!base) return std::move(base).take_error();
                        fs::path out = *base;
                        if (sub && !sub->empty()) {
                            fs::path rel(*sub);
                            if (rel.is_absolute()) return make_error("the path must be relative to the folder");
                            out /= rel;
                        }
                        return out.string();
                    },
                    Arg<std::int64_t>{"directory"}, Opt<std::string>{"path"}),
                command(
                    "join", [](Invocation&, const std::vector<std::string>& paths) { return combined(paths, false); },
                    PathsArg{}),
                command(
                    "resolve", [](Invocation&, const std::vector<std::string>& paths) { return combined(paths, true); },
                    PathsArg{}),
                command(
                    "normalize", [](Invocation&, const std::string& text) -> Answer { return normalize(text); },
                    Arg<std::string>{"path"}),
                command(
                    "is_absolute",
                    [](Invocation&, const std::string& text) -> Answer { return fs::path(text).is_absolute(); },
                    Arg<std::string>{"path"}),
                command(
                    "dirname",
                    [](Invocation&, const std::string& text) -> Answer {
                        // "a" (no parent) and "/" (no relative part) are errors; "/a" gives "/"
                        // and "a/b/" gives "a".
                        fs::path t = trimmed(text);
                        if (!t.has_relative_path() || !t.has_parent_path())
                            return make_error("Couldn't get the parent directory");
                        return t.parent_path().string();
                    },
                    Arg<std::string>{"path"}),
                command(
                    "extname",
                    [](Invocation&, const std::string& text) -> Answer {
                        // For a leading-dot name such as ".bashrc", std::filesystem gives no
                        // extension, so it fails. "a." gives "." (size 1) and also fails;
                        // "x.tar.gz" gives "gz".
                        fs::path t = trimmed(text);
                        std::string ext = t.extension().string();
                        if (file_part(t).empty() || ext.size() <= 1)
                            return make_error("Couldn't get the extension of the file");
                        return ext.substr(1);
                    },
                    Arg<std::string>{"path"}),
                command(
                    "basename",
                    [](Invocation&, const std::string& text, std::optional<std::string> ext) -> Answer {
                        // The suffix is cut only when the name is longer than it:
                        // basename("a/b.txt", ".txt") is "b", but basename("a/.txt", ".txt") stays
                        // ".txt".
                        std::string file = file_part(trimmed(text));
                        if (file.empty()) return make_error("Couldn't get the basename");
                        if (ext && !ext->empty() && file.size() > ext->size() &&
                            file.compare(file.size() - ext->size(), ext->size(), *ext) == 0)
                            file.erase(file.size() - ext->size());
                        return file;
                    },
                    Arg<std::string>{"path"}, Opt<std::string>{"ext"}),
            }};
}

}  // namespace platform::detail::facilities
