// Native popup menus described by the web UI, and the application-wide menu handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc.h"
#include "platform/menu.h"
#include "shell/popup/entry.h"

namespace ovelo::shell::popup {

// ---- channel of picked item ids --------------------------------------------------

// An unbounded channel of item ids: one receiving end (kept by the popup command) and
// a sending end (parked in PopupMenuSelection). Copies of a sender share it; the
// channel counts as closed for the receiver once the last copy is gone.
class PopupChannel;
class PopupReceiver;

class PopupSender {
public:
    // False when nobody receives any more.
    bool send(const std::string& id) const;
    // Whether this sender feeds the receiver whose channel() this is.
    bool feeds(const std::weak_ptr<const void>& channel) const;

private:
    friend std::pair<PopupSender, PopupReceiver> make_popup_channel();
    struct Life;
    std::shared_ptr<Life> life_;
};

class PopupReceiver {
public:
    PopupReceiver(PopupReceiver&&) noexcept = default;
    PopupReceiver& operator=(PopupReceiver&&) noexcept = default;
    ~PopupReceiver();

    // Names the channel (for PopupSender::feeds) without keeping it open.
    std::weak_ptr<const void> channel() const { return channel_; }

    // Waits for the next id without holding a thread: `then` runs once, on the UI thread,
    // with the id, or with nothing after `timeout` or once every sender is gone. The
    // receiver is spent: the wait holds the channel, which receives nothing after it.
    void recv_then(const platform::AppHandle& app, std::chrono::milliseconds timeout,
                   std::function<void(std::optional<std::string>)> then) &&;

private:
    friend std::pair<PopupSender, PopupReceiver> make_popup_channel();
    explicit PopupReceiver(std::shared_ptr<PopupChannel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<PopupChannel> channel_;
};

std::pair<PopupSender, PopupReceiver> make_popup_channel();

// Shared state: the sending end of the most recent popup, if any.
struct PopupMenuSelection {
    std::mutex lock;
    std::optional<PopupSender> sender;
};

// ---- popup menus -----------------------------------------------------------------

// Numbers the popups of a run: the first is 1; a number is used up even when its call fails.
extern std::atomic<std::uint64_t> next_popup_id;

// How long a pick may follow the menu's closing.
inline constexpr std::chrono::milliseconds kPopupPickWait{400};

// "popup:{number}:{id}", the native id of an item.
std::string popup_item_id(std::uint64_t popup_number, const std::string& id);

// Native items in entry order; predefined entries of unknown names build nothing.
platform::Result<std::vector<platform::MenuItem>> build_popup_items(const platform::AppHandle& app,
                                                                    std::uint64_t popup_number,
                                                                    const std::vector<PopupMenuEntry>& entries);

// Body of the show_popup_menu command (runs as an async task; answers the call).
void show_popup_menu(platform::Invocation call);

// Every click on any native menu: popup ids go to the waiting popup, three ids are
// forwarded to the web UI as "ovelo-agent-menu-action".
void on_app_menu_event(const platform::AppHandle& app, const std::string& id);

}  // namespace ovelo::shell::popup
