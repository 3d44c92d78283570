// show_popup_menu through real IPC calls on the headless backend, and the menu handler.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/shell_harness.h"

namespace ovelo::testing {
namespace {

using platform::MenuItem;

// Each test starts the shell with the popup counter reset, so the popup numbers in native ids and
// log lines are predictable.
class PopupTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // This reset happens before start() so the first popup of every test is #1, whatever
        // earlier tests used.
        shell::popup::next_popup_id = 1;  // as at the start of a run
        start();
    }

    // Shows a popup and waits until the backend has it on screen.
    std::future<platform::IpcAnswer> show(Json items, Json at = nullptr) {
        Json args = {{"items", std::move(items)}};
        // `at` is sent only when given, so the default sends no key and the backend gets no
        // position.
        if (!at.is_null()) args["at"] = std::move(at);
        // send returns a future at once; the answer comes only after the popup closes, so the
        // caller closes it through the backend and then reads the future.
        auto pending = send("show_popup_menu", std::move(args));
        // Blocks for up to 5 s until the backend reports a shown popup, which shown_ then keeps
        // for inspection.
        shown_ = backend().wait_popup(5s);
        EXPECT_TRUE(shown_.has_value()) << "no popup was shown";
        return pending;
    }

    static std::string text_of(const platform::IpcAnswer& a) {
        // Successful answers are compared as JSON text, so a picked id "a" reads "\"a\"" and no
        // pick reads "null".
        if (a.ok) return a.value.dump();
        return "error: " + a.value.get<std::string>();
    }

    // Keeps only the popup lines of the log, in order, as open, closed, then selected.
    std::vector<std::string> popup_lines() const {
        std::vector<std::string> out;
        for (auto& line : log_messages()) {
            if (!line.starts_with("popup #")) continue;
            // "closed after {}ms" varies: keep its shape only.
            if (auto at = line.find(" closed after "); at != std::string::npos) line = line.substr(0, at) + " closed";
            out.push_back(line);
        }
        return out;
    }

    // The popup the last show() saw on screen, or empty if none appeared in time.
    std::optional<platform::HeadlessPopup> shown_;
};

// Six top-level entries mixing object and array forms. The submenu uses integer kind 0, which is
// accepted only inside submenus, and predefined names that differ only in case.
const Json kItems = Json::parse(R"([
    {"kind": "item", "id": "copy-link", "text": "Copy link", "enabled": true},
    ["item", "a:b", "Colon", true, null],
    {"kind": "item", "id": "", "text": "Empty id", "enabled": false, "checked": true},
    {"kind": "separator"},
    {"kind": "submenu", "text": "More", "enabled": true, "items": [
        {"kind": 0, "id": "deep", "text": "Deep", "enabled": true, "checked": false},
        {"kind": "predefined", "item": "Copy", "text": "Kopieren"},
        {"kind": "predefined", "item": "SelectAll"},
        {"kind": "predefined", "item": "copy"},
        {"kind": "predefined", "item": "Paste", "text": ""},
        {"kind": "predefined", "item": "Cut", "text": null}
    ]},
    {"kind": "predefined", "item": "Nothing", "text": "builds nothing"}
])");

TEST_F(PopupTest, BuildsNumberedNativeItems) {
    auto pending = show(kItems, {{"x", 10}, {"y", 20.5}});
    ASSERT_TRUE(shown_);
    EXPECT_EQ(shown_->window_label, "main");
    ASSERT_TRUE(shown_->position);
    EXPECT_EQ(shown_->position->x, 10);
    EXPECT_EQ(shown_->position->y, 20.5);

    const auto& items = shown_->menu.items;
    // The log below still counts six entries, because only the native build drops the unknown
    // name.
    ASSERT_EQ(items.size(), 5u);  // the unknown predefined name builds nothing
    EXPECT_EQ(items[0].kind, MenuItem::Kind::Normal);
    // A native id is "popup:", the popup number, ":", then the given id.
    EXPECT_EQ(items[0].id, "popup:1:copy-link");
    EXPECT_EQ(items[0].text, "Copy link");
    EXPECT_FALSE(items[0].accelerator);
    // Colons inside the given id are kept as they are.
    EXPECT_EQ(items[1].id, "popup:1:a:b");
    // A present `checked` makes a Check item, even with an empty id and disabled state; an absent
    // or null one makes a Normal item.
    EXPECT_EQ(items[2].kind, MenuItem::Kind::Check);
    EXPECT_EQ(items[2].id, "popup:1:");
    EXPECT_TRUE(items[2].checked);
    EXPECT_FALSE(items[2].enabled);
    EXPECT_EQ(items[3].kind, MenuItem::Kind::Separator);
    EXPECT_EQ(items[4].kind, MenuItem::Kind::Submenu);
    EXPECT_EQ(items[4].text, "More");

    const auto& sub = items[4].children;
    // Six entries give five children because lower-case "copy" builds nothing, even though
    // decoding accepts it.
    ASSERT_EQ(sub.size(), 5u);
    EXPECT_EQ(sub[0].kind, MenuItem::Kind::Check);
    EXPECT_EQ(sub[0].id, "popup:1:deep");
    EXPECT_FALSE(sub[0].checked);
    EXPECT_EQ(sub[1].kind, MenuItem::Kind::Predefined);
    EXPECT_EQ(sub[1].predefined, platform::PredefinedItem::Copy);
    EXPECT_EQ(sub[1].text, "Kopieren");
    EXPECT_FALSE(sub[1].standard_label);
    EXPECT_EQ(sub[2].predefined, platform::PredefinedItem::SelectAll);
    // With no text given, the backend's standard label is used, with its underscore mnemonic.
    EXPECT_EQ(sub[2].text, "Select _All");
    EXPECT_TRUE(sub[2].standard_label);
    // The empty text is a given text: it is the label. Null is no text.
    EXPECT_EQ(sub[3].predefined, platform::PredefinedItem::Paste);
    EXPECT_EQ(sub[3].text, "");
    EXPECT_FALSE(sub[3].standard_label);
    EXPECT_EQ(sub[4].predefined, platform::PredefinedItem::Cut);
    // `"text": null` counts as no text, so Cut gets its standard label.
    EXPECT_TRUE(sub[4].standard_label);

    // Closing with the native id answers with the bare given id, and the log ends with the
    // selection.
    ASSERT_TRUE(backend().close_popup("popup:1:a:b"));
    EXPECT_EQ(text_of(answer_of(pending)), R"("a:b")");
    EXPECT_EQ(popup_lines(), (std::vector<std::string>{"popup #1 open (6 entries)", "popup #1 closed",
                                                       R"(popup #1 selected Some("a:b"))"}));
}

TEST_F(PopupTest, AnswersThePickOrNull) {
    // Each case drives one close of a fresh popup: which id is clicked, how long after closing,
    // and in which order relative to the close.
    struct Case {
        std::optional<std::string> click;  // the id the menu layer reports
        std::chrono::milliseconds delay;
        platform::PopupClickOrder order;
        std::string answer;
        std::string selected;
    };
    // Popups are numbered 1 to 7 in case order. A click for another number, a non-popup id or a
    // click 900 ms late answers null, while 150 ms after closing is still accepted. Quotes and
    // backslashes in the id survive.
    const Case cases[] = {
        {"popup:1:", 0ms, platform::PopupClickOrder::AfterClose, R"("")", R"(Some(""))"},
        {"popup:2:q\"x\\y", 150ms, platform::PopupClickOrder::AfterClose, R"("q\"x\\y")", R"(Some("q\"x\\y"))"},
        {"popup:3:a", 0ms, platform::PopupClickOrder::BeforeClose, R"("a")", R"(Some("a"))"},
        {std::nullopt, 0ms, platform::PopupClickOrder::AfterClose, "null", "None"},
        {"popup:5:a", 900ms, platform::PopupClickOrder::AfterClose, "null", "None"},  // too late
        {"popup:99:a", 0ms, platform::PopupClickOrder::AfterClose, "null", "None"},  // another popup's
        {"new-session", 0ms, platform::PopupClickOrder::AfterClose, "null", "None"},
    };
    // Tracks the popup number, which is the case's position since each case shows one popup.
    std::uint64_t number = 0;
    for (const auto& c : cases) {
        ++number;
        auto pending = show(Json::parse(R"([["item", "a", "A", true, null]])"));
        ASSERT_TRUE(backend().close_popup(c.click, c.delay, c.order));
        EXPECT_EQ(text_of(answer_of(pending)), c.answer) << number;
        // The log shows the selection as Some("id") or None.
        EXPECT_EQ(popup_lines().back(), fmt::format("popup #{} selected {}", number, c.selected));
    }
}

// An empty list is still shown, and it still uses number 1.
TEST_F(PopupTest, EmptyListStillShowsAndTakesANumber) {
    auto pending = show(Json::array());
    EXPECT_TRUE(shown_->menu.items.empty());
    // No `at` was sent, so no position reaches the backend.
    EXPECT_FALSE(shown_->position);
    ASSERT_TRUE(backend().close_popup());
    EXPECT_EQ(text_of(answer_of(pending)), "null");
    EXPECT_EQ(popup_lines(),
              (std::vector<std::string>{"popup #1 open (0 entries)", "popup #1 closed", "popup #1 selected None"}));
}

// Argument refusals are answered before a number is taken, so the first shown popup afterwards is
// still #1.
TEST_F(PopupTest, ArgumentErrorsTakeNoNumber) {
    const std::pair<Json, std::string> cases[] = {
        {Json::object(),
         "invalid args `items` for command `show_popup_menu`: command show_popup_menu missing "
         "required key items"},
        // Present as null: a value of the wrong type, not a missing key.
        {{{"items", nullptr}},
         "invalid args `items` for command `show_popup_menu`: invalid type: unit value, "
         "expected a sequence"},
        {{{"items", Json::parse(R"([["submenu","a",true,[["submenu","b",true,[{"kind":"Copy"}]]]]])")}},
         "invalid args `items` for command `show_popup_menu`: unknown variant `Copy`, expected one of `item`, "
         "`separator`, `submenu`, `predefined`"},
        {{{"items", "x"}},
         R"(invalid args `items` for command `show_popup_menu`: invalid type: string "x", expected a sequence)"},
        {{{"items", Json::array()}, {"at", 5}},
         "invalid args `at` for command `show_popup_menu`: invalid type: integer `5`, expected struct Position"},
        {{{"items", Json::array()}, {"at", {{"x", 1}}}},
         "invalid args `at` for command `show_popup_menu`: missing field `y`"},
        {{{"items", Json::array()}, {"at", {{"x", "1"}, {"y", 2}}}},
         R"(invalid args `at` for command `show_popup_menu`: invalid type: string "1", expected f64)"},
    };
    for (const auto& [args, message] : cases) {
        // The message names the refused argument, then the decoding refusal; a missing `items`
        // gives a different message from one present as null.
        EXPECT_EQ(call_text("show_popup_menu", args), "error: " + message) << args.dump();
    }
    EXPECT_TRUE(popup_lines().empty());
    auto pending = show(Json::array());
    ASSERT_TRUE(backend().close_popup());
    answer_of(pending);
    EXPECT_EQ(popup_lines().front(), "popup #1 open (0 entries)");
}

// A show that fails is answered with the backend's message. It still logs open and closed for #1,
// but no selection, and the next popup is #2.
TEST_F(PopupTest, PopupFailureIsAnsweredAndStillUsesItsNumber) {
    backend().fail_operation("show_popup", "the menu could not be shown");
    EXPECT_EQ(call_text("show_popup_menu", {{"items", Json::array()}}), "error: the menu could not be shown");
    backend().clear_failure("show_popup");
    // No "selected" line follows a failed show.
    EXPECT_EQ(popup_lines(), (std::vector<std::string>{"popup #1 open (0 entries)", "popup #1 closed"}));

    auto pending = show(Json::array());
    // The click must carry number 2, because the failed popup used 1.
    ASSERT_TRUE(backend().close_popup("popup:2:"));
    EXPECT_EQ(text_of(answer_of(pending)), R"("")");
}

TEST_F(PopupTest, ALaterPopupTakesTheSelectionFromAnEarlierOne) {
    // Popup 1 closes without a pick and waits for one.
    auto first = show(Json::parse(R"([["item", "a", "A", true, null]])"));
    // Closed with no click, popup 1 is left waiting for a selection.
    ASSERT_TRUE(backend().close_popup());

    // Popup 2 replaces popup 1's sending end: popup 1 answers null at once, and leaves
    // popup 2's sending end in place, so popup 2's pick is answered.
    auto second = show(Json::parse(R"([["item", "b", "B", true, null]])"));
    EXPECT_EQ(text_of(answer_of(first)), "null");
    ASSERT_TRUE(backend().close_popup("popup:2:b"));
    EXPECT_EQ(text_of(answer_of(second)), R"("b")");
    EXPECT_EQ(popup_lines().back(), R"(popup #2 selected Some("b"))");
}

// Twenty popups asked for at once: each new one closes the one still open, which
// answers null; the one left open holds no worker of the async runtime, so every worker
// serves other commands meanwhile; its pick is answered.
TEST_F(PopupTest, ManyPopupsAtOnceLeaveOneOpenAndHoldNoWorker) {
    // All twenty requests go out before any is shown, so they compete for the one open popup.
    std::vector<std::future<platform::IpcAnswer>> pending;
    for (int i = 0; i < 20; ++i)
        pending.push_back(send("show_popup_menu", {{"items", Json::parse(R"([["item", "a", "A", true, null]])")}}));
    std::optional<platform::HeadlessPopup> last;
    for (int i = 0; i < 20; ++i) {
        last = backend().wait_popup(5s);
        ASSERT_TRUE(last) << "popup " << i + 1 << " was not shown";
    }
    auto answered = [&] {
        return std::count_if(pending.begin(), pending.end(),
                             [](auto& p) { return p.wait_for(0s) == std::future_status::ready; });
    };
    // Answers arrive asynchronously, so this polls for up to 5 s until 19 are ready.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         answered() < 19 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(answered(), 19);

    // As many jobs as the runtime has workers (its size: the hardware's threads, at least
    // two) all run at the same time while the popup is open.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto running = std::make_shared<unsigned>(0);
    auto released = std::make_shared<bool>(false);
    for (unsigned i = 0; i < workers; ++i) {
        // Each job counts itself in under the lock, wakes the waiter and then blocks until
        // released. If the open popup held a worker, fewer than `workers` jobs could start, and
        // `running` would stay short.
        platform::spawn_async_command(handle(), [gate, running, released] {
            std::unique_lock<std::mutex> l(gate->first);
            ++*running;
            gate->second.notify_all();
            gate->second.wait(l, [&] { return *released; });
        });
    }
    {
        std::unique_lock<std::mutex> l(gate->first);
        // The jobs are released even after a timeout, so they never stay blocked.
        gate->second.wait_for(l, 5s, [&] { return *running == workers; });
        EXPECT_EQ(*running, workers) << "workers held while a popup is open";
        *released = true;
        gate->second.notify_all();
    }
    // Ordinary commands are still answered while the last popup remains open.
    EXPECT_EQ(call_text("list_apps_for_file", {{"path", "/tmp"}}), "[]");
    EXPECT_EQ(call("clear_app_cache").ok, true);

    // The last shown popup's first native id, which carries its own number.
    const std::string picked = last->menu.items.at(0).id;
    ASSERT_TRUE(backend().close_popup(picked));
    // Expects exactly one pick, answered "a", and nulls for the nineteen replaced popups.
    std::size_t nulls = 0, picks = 0;
    for (auto& p : pending) {
        const auto a = answer_of(p);
        if (a.ok && a.value.is_null()) ++nulls;
        if (a.ok && a.value == "a") ++picks;
    }
    EXPECT_EQ(nulls, 19u);
    EXPECT_EQ(picks, 1u);
}

TEST_F(PopupTest, ChannelAnswersTheFirstIdOnTheUiThreadAndClosesWithItsSender) {
    using shell::popup::make_popup_channel;
    // What a wait answers, and whether it answered on the UI thread.
    auto wait = [&](shell::popup::PopupReceiver receiver, std::chrono::milliseconds timeout) {
        auto answer = std::make_shared<std::promise<std::pair<std::optional<std::string>, bool>>>();
        auto future = answer->get_future();
        std::move(receiver).recv_then(handle(), timeout, [this, answer](std::optional<std::string> id) {
            answer->set_value({std::move(id), platform::is_ui_thread(handle())});
        });
        return future;
    };

    // Ids sent before the wait stay queued in order; the wait takes the first.
    auto [sender, receiver] = make_popup_channel();
    EXPECT_TRUE(sender.send("one"));
    EXPECT_TRUE(sender.send("two"));
    // A zero timeout still answers at once with a queued id.
    auto first = wait(std::move(receiver), 0ms);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), std::make_pair(std::optional<std::string>("one"), true));
    // Once the wait has answered, the channel takes no more sends.
    EXPECT_FALSE(sender.send("three"));  // the channel answered: nobody receives any more

    // Nothing within the time: nothing. An id sent while waiting: that id.
    auto [quiet_sender, quiet_receiver] = make_popup_channel();
    // With nothing sent within 20 ms, the wait answers nullopt.
    auto none = wait(std::move(quiet_receiver), 20ms);
    ASSERT_EQ(none.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(none.get().first, std::nullopt);
    auto [late_sender, late_receiver] = make_popup_channel();
    auto late = wait(std::move(late_receiver), 10s);
    // An id sent during a long wait ends it early with that id.
    EXPECT_TRUE(late_sender.send("later"));
    ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(late.get().first, "later");

    // A wait ends as soon as the last copy of the sender is gone.
    auto [closing_sender, closing_receiver] = make_popup_channel();
    // Senders can be copied; the channel stays open while any copy lives.
    std::optional<shell::popup::PopupSender> parked = std::move(closing_sender);
    auto copy = std::make_optional(*parked);
    const std::weak_ptr<const void> channel = closing_receiver.channel();
    // feeds tells whether a sender belongs to the channel behind the receiver's weak pointer; a
    // sender of another channel does not.
    EXPECT_TRUE(copy->feeds(channel));
    EXPECT_FALSE(late_sender.feeds(channel));
    auto closing = wait(std::move(closing_receiver), 10s);
    parked.reset();
    // With one copy still alive, the wait is still pending after 200 ms.
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
    copy.reset();
    // Dropping the last copy ends the wait well before its 10 s timeout, with nullopt.
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(closing.get().first, std::nullopt);

    // With the receiver gone, sending fails.
    auto [gone_sender, gone_receiver] = make_popup_channel();
    { auto gone = std::move(gone_receiver); }
    // A send with no receiver left returns false.
    EXPECT_FALSE(gone_sender.send("x"));
}

TEST_F(PopupTest, ThreeMenuIdsAreForwardedToTheWebUi) {
    // Only these three exact ids are forwarded. Other case, spacing or punctuation, and other ids
    // such as "show" or "quit", produce no event.
    for (const char* id : {"new-session", "settings-general", "settings-models"}) backend().inject_menu_click(id);
    for (const char* id : {"Settings-Models", "settings", "settings-models ", "new_session", "show", "quit"}) {
        backend().inject_menu_click(id);
    }
    const auto emitted = backend().emitted();
    std::vector<Json> payloads;
    for (const auto& e : emitted) {
        // Every forwarded click is emitted under this single event name, with the id as the
        // payload.
        EXPECT_EQ(e.event, "ovelo-agent-menu-action");
        payloads.push_back(e.payload);
    }
    EXPECT_EQ(payloads, (std::vector<Json>{"new-session", "settings-general", "settings-models"}));

    // A popup item with such an id stays the popup's answer and is not forwarded.
    auto pending = show(Json::parse(R"([["item", "new-session", "New", true, null]])"));
    // A popup's native id carries the "popup:" prefix, so it is not matched as a menu action; the
    // event count stays at three.
    ASSERT_TRUE(backend().close_popup("popup:1:new-session"));
    EXPECT_EQ(text_of(answer_of(pending)), R"("new-session")");
    EXPECT_EQ(backend().emitted().size(), 3u);
}

TEST_F(PopupTest, AFailedMenuActionGoesToStandardError) {
    // Makes emitting to the web view fail, so the click handler must report the failure itself.
    backend().fail_operation("emit_to_webview", "web view gone");
    ::testing::internal::CaptureStderr();
    backend().inject_menu_click("new-session");
    const std::string err = ::testing::internal::GetCapturedStderr();
    backend().clear_failure("emit_to_webview");
    // The failure is written to standard error as one line with a fixed prefix, and no event is
    // recorded.
    EXPECT_TRUE(err.starts_with("Ovelo Durer menu action failed: ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_TRUE(backend().emitted().empty());
}

}  // namespace
}  // namespace ovelo::testing
