// File dialogs: "open" and "save" through the desktop's native file chooser (portal or
// GTK), shown without blocking the UI thread. The answer is the chosen path, a list of
// paths for a multiple selection, or null when the user cancelled.
#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "platform/command_table.h"
#include "platform/plugins.h"

namespace platform {

namespace {

// A named group of extensions, given without the dot, that becomes one filter in the chooser.
struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

// Anything the page leaves out keeps these defaults.
struct DialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    bool multiple = false;
    bool directory = false;
    std::vector<Filter> filters;
};

// The options come from args["options"], or from the arguments themselves when that key is missing
// or null. Every key is optional and null counts as missing. A value of the wrong type rejects the
// whole call, naming the key.
Result<DialogOptions> read_options(const Invocation& inv) {
    const Json* o = &inv.args;
    if (auto it = inv.args.find("options"); it != inv.args.end() && !it->is_null()) o = &*it;
    if (!o->is_object()) return make_error(invalid_args_message("options", inv.command, "expected an object"));
    auto bad = [&](const char* key, const char* what) {
        return make_error(invalid_args_message("options", inv.command, fmt::format("`{}` must be {}", key, what)));
    };
    DialogOptions d;
    for (auto [key, target] : {std::pair{"title", &d.title}, std::pair{"defaultPath", &d.default_path}}) {
        auto it = o->find(key);
        if (it == o->end() || it->is_null()) continue;
        if (!it->is_string()) return bad(key, "a string");
        *target = it->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"multiple", &d.multiple}, std::pair{"directory", &d.directory}}) {
        auto it = o->find(key);
        if (it == o->end() || it->is_null()) continue;
        if (!it->is_boolean()) return bad(key, "a boolean");
        *target = it->get<bool>();
    }
    if (auto it = o->find("filters"); it != o->end() && !it->is_null()) {
        if (!it->is_array()) return bad("filters", "a list");
        for (const auto& f : *it) {
            // A single malformed filter, or a non-string extension, rejects every filter.
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
                !f["extensions"].is_array())
                return bad("filters", "a list of {name, extensions}");
            Filter filter{f["name"].get<std::string>(), {}};
            for (const auto& e : f["extensions"]) {
                if (!e.is_string()) return bad("filters", "a list of {name, extensions}");
                filter.extensions.push_back(e.get<std::string>());
            }
            d.filters.push_back(std::move(filter));
        }
    }
    return d;
}

// "png" -> "*.[pP][nN][gG]": extensions match whatever their case.
std::string extension_pattern(const std::string& ext) {
    // "*" or an empty extension matches every file.
    if (ext == "*" || ext.empty()) return "*";
    std::string out = "*.";
    for (char c : ext) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            out += '[';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// Becomes the dialog's parent. It is null when no window has focus, and the dialog is then shown
// without a parent.
GtkWindow* active_toplevel() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        if (gtk_window_is_active(GTK_WINDOW(l->data))) {
            found = GTK_WINDOW(l->data);
            break;
        }
    }
    g_list_free(all);
    return found;
}

// Reads back the invocation and the selection flag that show attached to the dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer) {
    auto* inv = static_cast<Invocation*>(g_object_get_data(G_OBJECT(dialog), "ovelo-invocation"));
    auto* multiple = g_object_get_data(G_OBJECT(dialog), "ovelo-multiple");
    // Cancelling or closing the dialog answers null.
    if (response != GTK_RESPONSE_ACCEPT) {
        inv->reply.resolve(nullptr);
    } else {
        Json paths = Json::array();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
            // Each returned file name is a separately allocated string, freed once copied.
            paths.push_back(std::string(static_cast<char*>(f->data)));
            g_free(f->data);
        }
        g_slist_free(files);
        if (multiple)
            inv->reply.resolve(paths);
        else
            inv->reply.resolve(paths.empty() ? Json(nullptr) : paths[0]);
    }
    // Unreferencing finalizes the dialog, and its destroy notify deletes the Invocation, so inv
    // must not be used after this line.
    g_object_unref(dialog);  // the invocation goes with it
}

void show(const Invocation& inv, const DialogOptions& o, bool save) {
    if (!gdk_display_get_default()) return inv.reply.reject("file dialogs need a desktop session");
    // A save dialog wins over "directory", which only changes the open dialog.
    GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = o.title.value_or(save ? "Save File" : (o.directory ? "Open Folder" : "Open File"));
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), active_toplevel(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // "multiple" is ignored for a save dialog.
    bool multiple = !save && o.multiple;
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

    // A folder opens the chooser there. For a save, the path is split into folder and suggested
    // name; for example, "/home/u/a.txt" gives folder /home/u and name a.txt. An open of an
    // existing file preselects it, and a missing one falls back to its parent folder.
    if (o.default_path && !o.default_path->empty()) {
        std::filesystem::path p(*o.default_path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (save) {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else if (std::filesystem::exists(p, ec)) {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        } else if (p.has_parent_path()) {
            gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        }
    }
    for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }

    // The dialog owns its own copy of the invocation, which is freed when the dialog is finalized
    // in on_response.
    g_object_set_data_full(G_OBJECT(native), "ovelo-invocation", new Invocation(inv),
                           [](gpointer p) { delete static_cast<Invocation*>(p); });
    // The dialog's own pointer is stored only as a non-null flag for on_response.
    g_object_set_data(G_OBJECT(native), "ovelo-multiple", multiple ? native : nullptr);
    g_signal_connect(native, "response", G_CALLBACK(on_response), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The dialog's options, from the argument "options".
struct OptionsArg {};
// Lets command() decode its DialogOptions parameter through read_options.
Result<DialogOptions> decode_arg(const Invocation& inv, const OptionsArg&) { return read_options(inv); }

Command file_dialog(const char* name, bool save) {
    return command(
        name,
        [save](Invocation& inv, DialogOptions options) -> Answer {
            // The options move into the UI-thread job. If scheduling fails, the error is returned
            // at once instead of a later answer.
            auto s = run_on_ui_thread(inv.app, [inv, o = std::move(options), save] { show(inv, o, save); });
            if (!s) return std::move(s).take_error();
            return Answer::later();
        },
        OptionsArg{});
}

}  // namespace

Plugin dialog_plugin() {
    Plugin p;
    p.name = "dialog";
    // Message boxes are the application's own (not offered to pages).
    p.commands = {file_dialog("open", false), file_dialog("save", true), Command{"message", {}}};
    return p;
}

}  // namespace platform
