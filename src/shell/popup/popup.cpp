// show_popup_menu: number the popup, build its native items, show it on the calling
// window from the blocking pool and answer the pick that the menu handler passes back
// through PopupMenuSelection. And on_app_menu_event, which hears every menu click.
#include "shell/popup/popup.h"

#include <array>
#include <cstdio>
#include <deque>
#include <string_view>

#include <fmt/format.h>

#include "lib/log.h"

namespace ovelo::shell::popup {

using platform::AppHandle;
using platform::Json;
using platform::MenuItem;
using platform::Result;

std::atomic<std::uint64_t> next_popup_id{1};

// ---- channel ------------------------------------------------------------------------

class PopupChannel : public std::enable_shared_from_this<PopupChannel> {
public:
    using Then = std::function<void(std::optional<std::string>)>;

    bool send(const std::string& id) {
        std::unique_lock<std::mutex> l(m_);
        if (!receiver_alive_) return false;
        if (waiter_) {
            deliver(take_waiter(), id);
            return true;
        }
        queue_.push_back(id);
        return true;
    }

    // The first id queued or sent from now on, none once the senders are gone, or none
    // after `timeout`, whichever comes first.
    void wait(const AppHandle& app, std::chrono::milliseconds timeout, Then then) {
        std::unique_lock<std::mutex> l(m_);
        Waiter waiter{app, std::move(then)};
        if (!queue_.empty()) {
            std::string id = std::move(queue_.front());
            queue_.pop_front();
            return deliver(std::move(waiter), std::move(id));
        }
        if (!sender_alive_) return deliver(std::move(waiter), std::nullopt);
        waiter_ = std::move(waiter);
        const std::uint64_t serial = ++wait_serial_;
        l.unlock();
        (void)platform::run_on_ui_thread_after(app, timeout, [self = shared_from_this(), serial] {
            std::unique_lock<std::mutex> lock(self->m_);
            if (!self->waiter_ || self->wait_serial_ != serial) return;
            Waiter expired = self->take_waiter();
            self->receiver_alive_ = false;
            lock.unlock();
            expired.then(std::nullopt);
        });
    }

    void sender_gone() {
        std::lock_guard<std::mutex> l(m_);
        sender_alive_ = false;
        if (waiter_) deliver(take_waiter(), std::nullopt);
    }

    void receiver_gone() {
        std::lock_guard<std::mutex> l(m_);
        receiver_alive_ = false;
        queue_.clear();
        waiter_.reset();
    }

private:
    struct Waiter {
        AppHandle app;
        Then then;
    };

    Waiter take_waiter() {
        Waiter w = std::move(*waiter_);
        waiter_.reset();
        return w;
    }

    // The answer goes through the UI thread's queue, never at once: senders call under
    // the PopupMenuSelection lock, which the waiting popup then takes. The channel
    // receives nothing more once it answered. Called with m_ held.
    void deliver(Waiter waiter, std::optional<std::string> id) {
        receiver_alive_ = false;
        queue_.clear();
        (void)platform::run_on_ui_thread_after(waiter.app, std::chrono::milliseconds(0),
                                               [then = std::move(waiter.then), id = std::move(id)] { then(id); });
    }

    std::mutex m_;
    std::deque<std::string> queue_;
    std::optional<Waiter> waiter_;
    std::uint64_t wait_serial_ = 0;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
};

// Shared by every copy of one sender; its end closes the channel for the receiver.
struct PopupSender::Life {
    explicit Life(std::shared_ptr<PopupChannel> c) : channel(std::move(c)) {}
    Life(const Life&) = delete;
    Life& operator=(const Life&) = delete;
    ~Life() { channel->sender_gone(); }
    std::shared_ptr<PopupChannel> channel;
};

bool PopupSender::send(const std::string& id) const { return life_ && life_->channel->send(id); }

bool PopupSender::feeds(const std::weak_ptr<const void>& channel) const {
    const auto alive = channel.lock();
    return life_ && alive && alive == std::static_pointer_cast<const void>(life_->channel);
}

PopupReceiver::~PopupReceiver() {
    if (channel_) channel_->receiver_gone();
}

void PopupReceiver::recv_then(const AppHandle& app, std::chrono::milliseconds timeout,
                              std::function<void(std::optional<std::string>)> then) && {
    auto channel = std::move(channel_);
    channel_.reset();
    if (!channel) return then(std::nullopt);
    channel->wait(app, timeout, std::move(then));
}

std::pair<PopupSender, PopupReceiver> make_popup_channel() {
    auto channel = std::make_shared<PopupChannel>();
    PopupSender sender;
    sender.life_ = std::make_shared<PopupSender::Life>(channel);
    return {std::move(sender), PopupReceiver(std::move(channel))};
}

// ---- building ---------------------------------------------------------------------

namespace {

struct PredefinedName {
    std::string_view name;
    platform::PredefinedItem kind;
};
constexpr std::array<PredefinedName, 6> kPredefinedNames{{
    {"Cut", platform::PredefinedItem::Cut},
    {"Copy", platform::PredefinedItem::Copy},
    {"Paste", platform::PredefinedItem::Paste},
    {"Undo", platform::PredefinedItem::Undo},
    {"Redo", platform::PredefinedItem::Redo},
    {"SelectAll", platform::PredefinedItem::SelectAll},
}};

// The native item of one entry; nothing for a predefined entry of an unknown name.
Result<std::optional<MenuItem>> build_entry(const AppHandle& app, std::uint64_t popup_number,
                                            const PopupMenuEntry& entry) {
    auto wrap = [](Result<MenuItem> made) -> Result<std::optional<MenuItem>> {
        if (!made) return std::move(made).take_error();
        return std::optional<MenuItem>(std::move(*made));
    };
    if (const auto* item = std::get_if<PopupItem>(&entry.value)) {
        const std::string id = popup_item_id(popup_number, item->id);
        if (item->checked) {
            return wrap(
                platform::new_check_menu_item(app, id, item->text, item->enabled, *item->checked, std::nullopt));
        }
        return wrap(platform::new_menu_item(app, id, item->text, item->enabled, std::nullopt));
    }
    if (const auto* submenu = std::get_if<PopupSubmenu>(&entry.value)) {
        auto children = build_popup_items(app, popup_number, submenu->items);
        if (!children) return std::move(children).take_error();
        return wrap(platform::new_submenu(app, submenu->text, submenu->enabled, std::move(*children)));
    }
    if (const auto* predefined = std::get_if<PopupPredefined>(&entry.value)) {
        for (const auto& known : kPredefinedNames) {
            if (known.name == predefined->item) {
                return wrap(platform::new_predefined_item(app, known.kind, predefined->text));
            }
        }
        return std::optional<MenuItem>{};
    }
    return wrap(platform::new_separator_item(app));
}

// An argument by reference: a copy of a hostile, deeply nested value would recurse as
// deep as it nests. Missing and null both count as not given.
const Json* find_arg(const platform::Invocation& call, const char* key) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    return it == call.args.end() || it->is_null() ? nullptr : &*it;
}

// The optional `at` argument: {"x": number, "y": number} in logical pixels.
Result<std::optional<platform::LogicalPosition>> read_position(const platform::Invocation& call) {
    const Json* at = find_arg(call, "at");
    if (!at) return std::optional<platform::LogicalPosition>{};

    auto refuse = [&](const std::string& message) {
        return platform::make_error(platform::invalid_args_message("at", call.command, message));
    };
    if (!at->is_object()) {
        return refuse(fmt::format("invalid type: {}, expected struct Position", platform::describe_json_value(*at)));
    }
    platform::LogicalPosition position;
    for (auto [name, target] : {std::pair<const char*, double*>{"x", &position.x}, {"y", &position.y}}) {
        auto member = at->find(name);
        if (member == at->end()) return refuse(fmt::format("missing field `{}`", name));
        if (!member->is_number()) {
            return refuse(fmt::format("invalid type: {}, expected f64", platform::describe_json_value(*member)));
        }
        *target = member->get<double>();
    }
    return std::optional<platform::LogicalPosition>{position};
}

// None, or Some("...") with the text quoted and escaped as value descriptions show strings.
std::string describe_pick(const std::optional<std::string>& pick) {
    if (!pick) return "None";
    std::string quoted = platform::describe_json_value(Json(*pick));  // string "..."
    quoted.erase(0, std::string_view("string ").size());
    return "Some(" + quoted + ")";
}

}  // namespace

std::string popup_item_id(std::uint64_t popup_number, const std::string& id) {
    return fmt::format("popup:{}:{}", popup_number, id);
}

Result<std::vector<MenuItem>> build_popup_items(const AppHandle& app, std::uint64_t popup_number,
                                                const std::vector<PopupMenuEntry>& entries) {
    std::vector<MenuItem> items;
    items.reserve(entries.size());
    for (const auto& entry : entries) {
        auto item = build_entry(app, popup_number, entry);
        if (!item) return std::move(item).take_error();
        if (*item) items.push_back(std::move(**item));
    }
    return items;
}

// ---- show_popup_menu ----------------------------------------------------------------

namespace {

// The menu has closed (UI thread): wait, holding no thread, for the pick that the menu
// handler passes on, then answer it.
void answer_pick(const AppHandle& app, const platform::Reply& reply, std::uint64_t number, PopupReceiver receiver,
                 std::optional<PopupSender> kept) {
    const auto selection = platform::lookup_state<PopupMenuSelection>(app);
    const std::weak_ptr<const void> channel = receiver.channel();
    auto held = std::make_shared<std::optional<PopupSender>>(std::move(kept));
    std::move(receiver).recv_then(
        app, kPopupPickWait, [app, reply, number, selection, channel, held](std::optional<std::string> first) {
            const std::string prefix = popup_item_id(number, "");
            std::optional<std::string> pick;
            if (first && first->starts_with(prefix)) pick = first->substr(prefix.size());
            // Only this popup's own sending end is taken out; a later popup's stays.
            if (selection) {
                std::lock_guard<std::mutex> l(selection->lock);
                if (selection->sender && selection->sender->feeds(channel)) selection->sender.reset();
            }
            held->reset();
            append_log_line(app, fmt::format("popup #{} selected {}", number, describe_pick(pick)));
            reply.resolve(pick ? Json(*pick) : Json(nullptr));
        });
}

// UI thread: park this popup's sending end where the menu handler finds it, replacing
// (and so closing) an earlier popup's, and show the menu; nothing waits for it to close.
void open_popup(const AppHandle& app, const platform::Window& window, const platform::Reply& reply,
                std::uint64_t number, std::size_t entries, platform::Menu menu,
                std::optional<platform::LogicalPosition> at) {
    auto [sender, receiver] = make_popup_channel();
    std::optional<PopupSender> kept;  // without the shared state it stays here, unreachable
    if (const auto selection = platform::lookup_state<PopupMenuSelection>(app)) {
        std::lock_guard<std::mutex> l(selection->lock);
        selection->sender = std::move(sender);
    } else {
        kept = std::move(sender);
    }

    append_log_line(app, fmt::format("popup #{} open ({} entries)", number, entries));

    const auto started = std::chrono::steady_clock::now();
    auto waiting =
        std::make_shared<std::pair<PopupReceiver, std::optional<PopupSender>>>(std::move(receiver), std::move(kept));
    auto shown = platform::popup_menu_async(
        window, std::move(menu), at, [app, reply, number, started, waiting](platform::Status closed) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            append_log_line(app, fmt::format("popup #{} closed after {}ms", number, elapsed.count()));
            if (!closed) return reply.reject(closed.error());
            // The click arrives as a menu event, as a rule just after the menu closed.
            answer_pick(app, reply, number, std::move(waiting->first), std::move(waiting->second));
        });
    if (!shown) reply.reject(shown.error());
}

}  // namespace

void show_popup_menu(platform::Invocation call) {
    const AppHandle app = call.app;
    const platform::Window window = call.window;

    // Present but null is a value of the wrong type for the decoder, not a missing key.
    const Json* items = call.args.is_object() && call.args.contains("items") ? &*call.args.find("items") : nullptr;
    if (!items) {
        return call.reply.reject(platform::invalid_args_message(
            "items", call.command, fmt::format("command {} missing required key items", call.command)));
    }
    auto entries = decode_popup_entries(*items);
    if (!entries) return call.reply.reject(platform::invalid_args_message("items", call.command, entries.error()));
    auto at = read_position(call);
    if (!at) return call.reply.reject(at.error());

    const std::uint64_t number = next_popup_id.fetch_add(1);

    auto built = build_popup_items(app, number, *entries);
    if (!built) return call.reply.reject(built.error());
    auto menu = platform::new_menu(app, std::move(*built));
    if (!menu) return call.reply.reject(menu.error());

    // Parking the sending end and showing the menu happen in one job on the UI thread, so
    // the popup shown last is the one whose sending end is parked.
    auto shown = platform::run_on_ui_thread(
        app, [app, window, reply = call.reply, number, count = entries->size(), menu = std::move(*menu),
              at = *at]() mutable { open_popup(app, window, reply, number, count, std::move(menu), at); });
    if (!shown) return call.reply.reject(shown.error());
}

// ---- menu events --------------------------------------------------------------------

void on_app_menu_event(const AppHandle& app, const std::string& id) {
    if (id.starts_with("popup:")) {
        if (auto selection = platform::lookup_state<PopupMenuSelection>(app)) {
            std::lock_guard<std::mutex> l(selection->lock);
            if (selection->sender) (void)selection->sender->send(id);
        }
        return;
    }
    if (id == "new-session" || id == "settings-general" || id == "settings-models") {
        if (auto sent = platform::emit_event(app, "ovelo-agent-menu-action", Json(id)); !sent) {
            std::fputs(fmt::format("Ovelo Durer menu action failed: {}\n", sent.error()).c_str(), stderr);
        }
    }
}

}  // namespace ovelo::shell::popup
