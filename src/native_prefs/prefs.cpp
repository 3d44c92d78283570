// "ui-prefs.json", the version marker and the small environment helpers.
#include "native_prefs/prefs.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/ipc.h"
#include "platform/os.h"

namespace ovelo {
namespace fs = std::filesystem;
using platform::Json;

namespace {

std::string io_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Deeper nesting than this is refused before parsing: a file nested 100,000 levels deep
// is no preferences file, and writing such a value back grows with the square of its depth.
constexpr std::size_t kMaxJsonDepth = 128;

// The file's whole text as one JSON value; nothing when it is missing, unreadable (a FIFO
// or anything else that is not a regular file included), not UTF-8, nested too deep, or
// not exactly one JSON value (white space around it allowed).
std::optional<Json> read_json_file(const fs::path& path) {
    auto text = platform::os::read_regular_file(path);
    if (!text || !platform::os::is_valid_utf8(*text)) return std::nullopt;
    // A byte order mark is no JSON white space (the parser would skip it silently).
    if (text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!platform::json_nesting_within(*text, kMaxJsonDepth)) return std::nullopt;
    Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Writes the text as the whole file, in place; never waits on a FIFO in its place.
platform::Status write_whole_file(const fs::path& path, const std::string& text) {
    return platform::os::write_regular_file(path, text);
}

// Before the file is written afresh, a file that does not read as JSON is kept beside it
// as "{name}.bad" (replacing an older one), so a bad byte never silently costs the user
// what the file held.
platform::Status keep_unreadable_file(const fs::path& path) {
    std::error_code ec;
    // Only a regular file is kept aside; anything else in its place (a folder, a FIFO) makes
    // the write below refuse, and stays as it is.
    if (!fs::is_regular_file(path, ec)) return platform::ok_status();
    if (read_json_file(path)) return platform::ok_status();
    fs::path bad = path;
    bad += ".bad";
    fs::rename(path, bad, ec);
    if (ec)
        return platform::make_error(
            fmt::format("cannot keep the unreadable {} as {}: {}", path.string(), bad.string(), io_error_text(ec)));
    return platform::ok_status();
}

platform::Result<fs::path> config_file(const platform::AppHandle& app, const char* name) {
    auto dir = platform::app_config_dir(app);
    if (!dir) return std::move(dir).take_error();
    return *dir / name;
}

}  // namespace

platform::Result<fs::path> ui_prefs_path(const platform::AppHandle& app) { return config_file(app, "ui-prefs.json"); }

platform::Result<fs::path> last_version_path(const platform::AppHandle& app) {
    return config_file(app, "last-version.json");
}

Json load_ui_prefs(const platform::AppHandle& app) {
    auto path = ui_prefs_path(app);
    if (!path) return Json::object();
    return read_json_file(*path).value_or(Json::object());
}

platform::Status save_ui_prefs(const platform::AppHandle& app, const Json& value) {
    auto path = ui_prefs_path(app);
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return platform::make_error(io_error_text(ec));
    std::string text;
    try {
        text = value.dump(2);
    } catch (const Json::exception& e) {
        return platform::make_error(e.what());
    }
    if (auto kept = keep_unreadable_file(*path); !kept) return kept;
    return write_whole_file(*path, text);
}

void remember_server_port(const platform::AppHandle& app, std::uint16_t port) {
    remember_server_port(app, load_ui_prefs(app), port);
}

void remember_server_port(const platform::AppHandle& app, Json prefs, std::uint16_t port) {
    // A file holding another kind of value has no members to keep: start afresh.
    if (!prefs.is_object()) prefs = Json::object();
    prefs["serverPort"] = port;
    (void)save_ui_prefs(app, prefs);
}

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::optional<platform::Theme> parse_theme_name(std::string_view text) {
    if (text == "dark") return platform::Theme::Dark;
    if (text == "light") return platform::Theme::Light;
    return std::nullopt;
}

const char* theme_name(platform::Theme theme) { return theme == platform::Theme::Dark ? "dark" : "light"; }

bool is_wayland_session() {
    if (platform::os::env_var("WAYLAND_DISPLAY")) return true;
    auto backend = platform::os::env_var("GDK_BACKEND");
    return backend && backend->find("wayland") != std::string::npos;
}

bool args_request_autostart(const std::vector<std::string>& args) {
    // Every argument counts, the program path (the first) included.
    for (const std::string& arg : args) {
        if (arg == "--autostart") return true;
    }
    return false;
}

bool launched_by_autostart() { return args_request_autostart(platform::os::process_args()); }

std::optional<std::string> read_version_marker(const platform::AppHandle& app) {
    auto path = last_version_path(app);
    if (!path) return std::nullopt;
    auto marker = read_json_file(*path);
    if (!marker || !marker->is_object()) return std::nullopt;
    auto version = marker->find("version");
    if (version == marker->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

void write_version_marker(const platform::AppHandle& app) {
    auto path = last_version_path(app);
    if (!path) return;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    (void)write_whole_file(*path, to_pretty_json(Json{{"version", kAppVersion}}));
}

void purge_webview_caches(const platform::AppHandle& app) {
    auto local = platform::app_local_data_dir(app);
    if (!local) return;
    const fs::path profiles = *local / "EBWebView";
    std::error_code ec;
    if (!fs::is_directory(profiles, ec)) return;
    for (fs::directory_iterator it(profiles, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path cache = it->path() / "Cache";
        std::error_code entry_ec;
        if (fs::is_directory(cache, entry_ec)) fs::remove_all(cache, entry_ec);
    }
}

}  // namespace ovelo
