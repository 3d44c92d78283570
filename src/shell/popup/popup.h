// Native popup menus described by the web UI, and the application-wide menu handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ipc.h"
#include "platform/menu.h"

namespace ovelo::shell::popup {

struct PopupMenuEntry;

struct PopupItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<bool> checked;
};
struct PopupSeparator {};
struct PopupSubmenu {
    std::string text;
    bool enabled = true;
    std::vector<PopupMenuEntry> items;
};
struct PopupPredefined {
    std::string item;
    std::optional<std::string> text;
};

struct PopupMenuEntry {
    std::variant<PopupItem, PopupSeparator, PopupSubmenu, PopupPredefined> value;
};

// Decodes the `items` argument; the error is the decoder's text (without the
// invalid-arguments wrapper).
platform::Result<std::vector<PopupMenuEntry>> decode_popup_entries(const platform::Json& items);

// An unbounded channel of item ids; the popup keeps the receiving end.
class PopupChannel;
struct PopupSender {
    std::shared_ptr<PopupChannel> channel;
    bool send(const std::string& id) const;   // false when nobody receives any more
};

// Shared state: the sending end of the most recent popup, if any.
struct PopupMenuSelection {
    std::mutex lock;
    std::optional<PopupSender> sender;
};

extern std::atomic<std::uint64_t> next_popup_id;

platform::Result<std::vector<platform::MenuItem>> build_popup_items(const platform::AppHandle& app,
                                                                    std::uint64_t popup_number,
                                                                    const std::vector<PopupMenuEntry>& entries);

// Body of the show_popup_menu command (runs as an async task; answers the call).
void show_popup_menu(platform::Invocation call);

void on_app_menu_event(const platform::AppHandle& app, const std::string& id);

}  // namespace ovelo::shell::popup
