// IPC: routing order and refusals, one answer per call, stock commands, the argument reader.
#include <algorithm>
#include <thread>

#include "platform/command_table.h"
#include "platform/ipc.h"
#include "support.h"

namespace platform_test {
namespace {

using platform::Json;

// Test fixture that wires one plugin command and a catch-all handler into an app, and records
// every origin passed to the access check. The mutex m guards origins, and the tests take it
// before reading the list.
struct Routing {
    Trace trace;
    std::vector<platform::CallOrigin> origins;
    std::mutex m;

    // The plugin is named clipboard-manager, so its read_text command is called as
    // "plugin:clipboard-manager|read_text". The handler returns true when it takes a call over and
    // false to leave it unclaimed.
    platform::AppBuilder builder() {
        platform::Plugin plugin;
        plugin.name = "clipboard-manager";
        plugin.commands = {platform::command("read_text", [this](platform::Invocation& inv) -> platform::Answer {
            trace.add("plugin " + inv.command);
            return "clip";
        })};
        platform::AppBuilder b;
        b.plugin(plugin).command_handler([this](platform::Invocation& inv) {
            trace.add("handler " + inv.command);
            if (inv.command == "echo") {
                inv.reply.resolve(inv.args);
                return true;
            }
            // This answers three times. The test expects the caller to get only (ok, 1), so the
            // second resolve and the late reject have no effect.
            if (inv.command == "twice") {
                inv.reply.resolve(1);
                inv.reply.resolve(2);
                inv.reply.reject("late");
                return true;
            }
            if (inv.command == "later") {
                // A copy of the reply goes to a detached thread, and the handler returns before
                // any answer exists. The call still yields "from a worker", so the caller waits
                // for the reply itself, not for the handler to return.
                std::thread([reply = inv.reply] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    reply.resolve("from a worker");
                }).detach();
                return true;
            }
            if (inv.command == "forgotten") return true;  // took it over, dropped the reply
            // Declining here gives the caller "Command <name> not found", as the unknown case
            // shows.
            return false;
        });
        return b;
    }

    platform::ShellContext context() {
        auto c = test_context();
        // Every origin is recorded before the verdict, including those of calls that are then
        // refused. Returning false yields "Command <name> not allowed by ACL" and the call reaches
        // nothing further.
        c.access_check = [this](const platform::CallOrigin& o) {
            {
                std::lock_guard<std::mutex> l(m);
                origins.push_back(o);
            }
            return o.command != "blocked" && o.command != "plugin:clipboard-manager|write_text";
        };
        return c;
    }
};

// Each call below goes through the access check first. A refused call stops there. Plugin and
// stock commands are answered before the catch-all handler is consulted. Only names left over
// reach the handler, and a handler that declines ends in a "not found" refusal.
TEST(IpcRouting, AccessCheckFirstThenPluginStockHandlerOrRefusal) {
    Routing r;
    auto app = start(r.builder(), r.context());
    build(app, options("main", "http://127.0.0.1:9/page"));

    struct Case {
        const char* command;
        bool ok;
        Json value;
    };
    // Cases run in order on one app. A registered plugin name with an unknown command (read_image)
    // and an unknown namespace (plugin:nonsense) are both answered "not available". An unprefixed
    // unknown name falls through to the handler and then to "not found".
    const Case cases[] = {
        {"blocked", false, "Command blocked not allowed by ACL"},
        {"plugin:clipboard-manager|write_text", false,
         "Command plugin:clipboard-manager|write_text not allowed by ACL"},
        {"plugin:clipboard-manager|read_text", true, "clip"},
        {"plugin:app|version", true, "1.2.3"},
        {"plugin:app|name", true, "Shell Test"},
        {"plugin:app|identifier", true, "com.example.shell-test"},
        {"plugin:webview|create_webview", false,
         "plugin:webview|create_webview is not available in this desktop shell"},
        {"plugin:clipboard-manager|read_image", false,
         "plugin:clipboard-manager|read_image is not available in this desktop shell"},
        {"plugin:nonsense", false, "plugin:nonsense is not available in this desktop shell"},
        {"echo", true, Json{{"a", 1}}},
        {"unknown", false, "Command unknown not found"},
        {"twice", true, 1},
        {"forgotten", false, "command forgotten was dropped without an answer"},
        {"later", true, "from a worker"},
    };
    for (const auto& c : cases) {
        // Every call sends {"a": 1}, which is why echo's expected value is that same object.
        auto answer = call(app, "main", c.command, Json{{"a", 1}});
        EXPECT_EQ(c.ok, answer.ok) << c.command;
        EXPECT_EQ(c.value, answer.value) << c.command;
    }
    // Refused calls reach nothing; plugin and stock commands never reach the handler.
    EXPECT_EQ((std::vector<std::string>{"plugin plugin:clipboard-manager|read_text", "handler echo", "handler unknown",
                                        "handler twice", "handler forgotten", "handler later"}),
              r.trace.lines());
    // Lock m because the access check writes origins under the same mutex.
    std::lock_guard<std::mutex> l(r.m);
    // One origin per case shows that the access check runs for every call, including refused,
    // unavailable and unknown ones.
    ASSERT_EQ(std::size(cases), r.origins.size());
    const auto& o = r.origins[0];
    EXPECT_EQ("blocked", o.command);
    EXPECT_EQ("main", o.window_label);
    EXPECT_EQ("main", o.webview_label);
    EXPECT_EQ("http://127.0.0.1:9/page", o.page_url);
    EXPECT_FALSE(o.local_origin);
}

TEST(IpcRouting, OriginCarriesTheGivenPageAndLocalFlag) {
    Routing r;
    auto app = start(r.builder(), r.context());
    build(app, options("main"));
    // The trailing arguments give the page URL and the local flag that the origin must report
    // unchanged.
    call(app, "main", "echo", Json::object(), "http://localhost/x", true);
    std::lock_guard<std::mutex> l(r.m);
    ASSERT_EQ(1u, r.origins.size());
    EXPECT_EQ("http://localhost/x", r.origins[0].page_url);
    EXPECT_TRUE(r.origins[0].local_origin);
}

TEST(StockCommands, WindowControlsAndQueriesActOnTheCallingWindow) {
    Trace trace;
    platform::AppBuilder builder;
    // A close request arrives as a CloseRequested event. This handler logs the window label and
    // vetoes the close.
    builder.on_window_event([&](platform::Window& w, platform::WindowEvent& ev) {
        if (ev.kind == platform::WindowEvent::Kind::CloseRequested) {
            trace.add("close " + w.label());
            ev.prevent_close();
        }
    });
    // The main window gets a fixed size, no decorations and the dark theme, so the queries below
    // have known answers. The aside window keeps its defaults, which gives a window to compare
    // against.
    auto app = start(std::move(builder));
    platform::WindowOptions o = options("main");
    o.inner_size = {1024, 700};
    o.decorations = false;
    o.theme = platform::Theme::Dark;
    build(app, o);
    build(app, options("aside"));
    auto& b = app.backend();

    EXPECT_EQ(Json(false), call(app, "main", "plugin:window|is_maximized").value);
    EXPECT_TRUE(call(app, "main", "plugin:window|toggle_maximize").ok);
    EXPECT_EQ(Json(true), call(app, "main", "plugin:window|is_maximized").value);
    // Used after toggle_maximize has set maximized to true, this flips it back to false.
    EXPECT_TRUE(call(app, "main", "plugin:window|internal_toggle_maximize").ok);
    EXPECT_FALSE(b.window("main")->maximized);
    EXPECT_TRUE(call(app, "main", "plugin:window|minimize").ok);
    EXPECT_EQ(Json(true), call(app, "main", "plugin:window|is_minimized").value);
    // Minimizing main leaves aside alone, because window commands act only on the calling window.
    EXPECT_FALSE(b.window("aside")->minimized);
    EXPECT_TRUE(call(app, "main", "plugin:window|start_dragging").ok);
    // drag_count counts start_dragging calls on the backend window.
    EXPECT_EQ(1, b.window("main")->drag_count);

    EXPECT_EQ((Json{{"width", 1024}, {"height", 700}}), call(app, "main", "plugin:window|inner_size").value);
    // Both sizes report the 1024x700 given in the options. The centred position works out as x =
    // (1920 − 1024) / 2 = 448 and y = (1080 − 40 − 700) / 2 = 170.
    EXPECT_EQ((Json{{"width", 1024}, {"height", 700}}), call(app, "main", "plugin:window|outer_size").value);
    // Centred in the work area of the headless screen (1920x1080 with a panel of 40).
    EXPECT_EQ((Json{{"x", 448}, {"y", 170}}), call(app, "main", "plugin:window|outer_position").value);
    EXPECT_EQ(Json(1.0), call(app, "main", "plugin:window|scale_factor").value);
    EXPECT_EQ(Json("dark"), call(app, "main", "plugin:window|theme").value);
    // Aside was built without a theme, so the query answers null rather than a theme name.
    EXPECT_EQ(Json(nullptr), call(app, "aside", "plugin:window|theme").value);
    EXPECT_EQ(Json("title of main"), call(app, "main", "plugin:window|title").value);
    EXPECT_EQ(Json(false), call(app, "main", "plugin:window|is_decorated").value);
    EXPECT_EQ(Json(true), call(app, "main", "plugin:window|is_resizable").value);
    EXPECT_EQ(Json(true), call(app, "main", "plugin:window|is_closable").value);
    EXPECT_EQ(Json(false), call(app, "main", "plugin:window|is_fullscreen").value);
    // Labels come back in the order the windows were built.
    EXPECT_EQ((Json{"main", "aside"}), call(app, "main", "plugin:window|get_all_windows").value);

    // The close call still succeeds with null even though the handler vetoed the close.
    EXPECT_EQ(Json(nullptr), call(app, "aside", "plugin:window|close").value);
    EXPECT_EQ(std::vector<std::string>{"close aside"}, trace.lines());

    // After this, the backend's window_info operation fails. is_visible surfaces that failure, and
    // the failure text becomes the rejection value.
    b.fail_operation("window_info", "gone fishing");
    auto failed = call(app, "main", "plugin:window|is_visible");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(Json("gone fishing"), failed.value);
    // set_title is not served by this shell, so it gets the same "not available" refusal as
    // unknown plugin commands.
    EXPECT_EQ(Json("plugin:window|set_title is not available in this desktop shell"),
              call(app, "main", "plugin:window|set_title").value);
}

TEST(StockCommands, EventsReachEveryWebViewOrTheTarget) {
    auto app = start();
    build(app, options("main"));
    build(app, options("aside"));
    auto& b = app.backend();
    // listen answers with an unsigned number, which is then passed back to unlisten as eventId.
    const Json id = call(app, "main", "plugin:event|listen", {{"event", "x"}, {"handler", 42}}).value;
    ASSERT_TRUE(id.is_number_unsigned()) << id;
    EXPECT_TRUE(call(app, "main", "plugin:event|unlisten", {{"event", "x"}, {"eventId", id}}).ok);
    // An emit without a target reaches every web view, while emit_to with a WebviewWindow target
    // reaches only aside.
    EXPECT_TRUE(call(app, "main", "plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}).ok);
    EXPECT_TRUE(call(app, "main", "plugin:event|emit_to",
                     {{"target", {{"kind", "WebviewWindow"}, {"label", "aside"}}}, {"event", "only"}})
                    .ok);
    // Without the event key, the reader's missing-key text is returned to the page.
    auto missing = call(app, "main", "plugin:event|emit", {{"payload", 1}});
    EXPECT_EQ(Json("invalid args `event` for command `plugin:event|emit`: command plugin:event|emit missing "
                   "required key event"),
              missing.value);

    auto main_events = b.emitted("main");
    ASSERT_EQ(1u, main_events.size());
    EXPECT_EQ("ping", main_events[0].event);
    EXPECT_EQ((Json{{"n", 1}}), main_events[0].payload);
    auto aside_events = b.emitted("aside");
    // Aside received ping and then only. emit_to sent no payload, so the payload arrives as null.
    ASSERT_EQ(2u, aside_events.size());
    EXPECT_EQ("only", aside_events[1].event);
    EXPECT_EQ(Json(nullptr), aside_events[1].payload);

    ASSERT_TRUE(platform::emit_event(app.handle(), "from-shell", "hi"));
    // The shell-side emit is delivered asynchronously, hence the wait. The count of 5 is 1 on main
    // plus 2 on aside, plus one more for each of the two web views.
    ASSERT_TRUE(wait_until([&] { return b.emitted().size() == 5; }, 2s));
    EXPECT_EQ("from-shell", b.emitted("main").back().event);
}

// Listeners made with a handler are called back with {event, id, payload} when an emit
// reaches their target; the rest of the page's events go to the bridge's own listeners.
TEST(StockCommands, ListenersWithAHandlerHearWhatReachesTheirTarget) {
    auto app = start();
    build(app, options("main"));
    build(app, options("aside"));
    auto& b = app.backend();
    // The helper omits target when given null. Otherwise a target is either a bare label or a
    // {kind, label} object, with App needing no label.
    auto listen = [&](const char* window, Json target, int handler) {
        Json args = {{"event", "news"}, {"handler", handler}};
        if (!target.is_null()) args["target"] = target;
        return call(app, window, "plugin:event|listen", args).value;
    };
    // Handler numbers come back as the callback's id, so "main:2" means the listener in main with
    // handler 2.
    const Json any = listen("main", nullptr, 1);
    const Json own = listen("main", "main", 2);
    listen("main", {{"kind", "WebviewWindow"}, {"label", "aside"}}, 3);
    listen("main", {{"kind", "App"}}, 4);
    listen("aside", {{"kind", "Window"}, {"label", "aside"}}, 5);
    // Which callbacks of which window an emit reaches.
    auto heard = [&](const std::function<void()>& send) {
        const auto before = b.emitted().size();
        send();
        std::vector<std::string> out;
        auto all = b.emitted();
        for (auto i = before; i < all.size(); ++i)
            if (all[i].event == "ovelo:callback") {
                EXPECT_EQ("news", all[i].payload["payload"]["event"]);
                out.push_back(all[i].window_label + ":" + all[i].payload["id"].dump());
            }
        std::sort(out.begin(), out.end());
        return out;
    };
    using Names = std::vector<std::string>;
    // An untargeted emit reaches all five listeners, whatever target each one named.
    EXPECT_EQ((Names{"aside:5", "main:1", "main:2", "main:3", "main:4"}), heard([&] {
                  ASSERT_TRUE(call(app, "aside", "plugin:event|emit", {{"event", "news"}}).ok);
              }));
    // A bare "aside" target reaches the untargeted listener 1 and the listeners naming aside as
    // WebviewWindow (3) or Window (5). It does not reach listener 2, which targets main, or
    // listener 4, which targets App.
    EXPECT_EQ((Names{"aside:5", "main:1", "main:3"}), heard([&] {
                  ASSERT_TRUE(call(app, "main", "plugin:event|emit_to", {{"target", "aside"}, {"event", "news"}}).ok);
              }));
    // An App target reaches only the untargeted listener 1 and the App listener 4.
    EXPECT_EQ((Names{"main:1", "main:4"}), heard([&] {
                  ASSERT_TRUE(
                      call(app, "main", "plugin:event|emit_to", {{"target", {{"kind", "App"}}}, {"event", "news"}}).ok);
              }));
    // The shell's own events reach them too.
    EXPECT_EQ((Names{"aside:5", "main:1", "main:2", "main:3", "main:4"}), heard([&] {
                  const auto sent = b.emitted().size();
                  ASSERT_TRUE(platform::emit_event(app.handle(), "news", 7));
                  // one to each page's bridge and five callbacks
                  ASSERT_TRUE(wait_until([&] { return b.emitted().size() == sent + 7; }, 2s));
              }));
    // Removing listeners 1 and 2 by id leaves 3, 4 and 5, so the next untargeted emit reaches only
    // those three.
    EXPECT_TRUE(call(app, "main", "plugin:event|unlisten", {{"event", "news"}, {"eventId", any}}).ok);
    EXPECT_TRUE(call(app, "main", "plugin:event|unlisten", {{"event", "news"}, {"eventId", own}}).ok);
    EXPECT_EQ((Names{"aside:5", "main:3", "main:4"}), heard([&] {
                  ASSERT_TRUE(call(app, "main", "plugin:event|emit", {{"event", "news"}}).ok);
              }));

    // What the documentation refuses is refused, and nothing is acknowledged and lost.
    Json deep = nullptr;
    // Builds 1100 nested arrays, which goes past the 1000-level limit named in the refusal.
    for (int i = 0; i < 1100; ++i) deep = Json::array({deep});
    const struct {
        const char* command;
        Json args;
        const char* refusal;
    } refused[] = {
        {"plugin:event|emit",
         {{"event", "a b"}},
         "invalid args `event` for command `plugin:event|emit`: Event name must include only alphanumeric "
         "characters, `-`, `/`, `:` and `_`."},
        {"plugin:event|listen",
         {{"event", ""}, {"handler", 1}},
         "invalid args `event` for command `plugin:event|listen`: Event name must include only alphanumeric "
         "characters, `-`, `/`, `:` and `_`."},
        {"plugin:event|emit_to",
         {{"target", "nobody"}, {"event", "news"}},
         "no window or web view has the label `nobody`"},
        {"plugin:event|emit_to",
         {{"target", {{"kind", "Elsewhere"}}}, {"event", "news"}},
         "invalid args `target` for command `plugin:event|emit_to`: invalid type: map, expected a label or {kind, "
         "label}"},
        {"plugin:event|emit",
         {{"event", "news"}, {"payload", deep}},
         "IPC arguments are nested too deeply (more than 1000 levels)"},
    };
    // Each malformed call must come back as a rejection with the exact text. An empty event name
    // fails the same character rule as one with a space.
    for (const auto& r : refused) {
        auto answer = call(app, "main", r.command, r.args);
        EXPECT_FALSE(answer.ok) << r.command;
        EXPECT_EQ(Json(r.refusal), answer.value);
    }
}

// ---- argument reader -------------------------------------------------------------------

platform::Invocation invocation(Json args) {
    // The command name is always "cmd", so every error text below names `cmd`.
    platform::Invocation inv;
    inv.command = "cmd";
    inv.args = std::move(args);
    return inv;
}

TEST(ReadCommandArg, MissingNullAndWrongTypeTexts) {
    auto inv = invocation(
        {{"s", "x"}, {"n", nullptr}, {"b", true}, {"i", -3}, {"u", 7}, {"f", 1.5}, {"big", 18446744073709551615ull}});
    // The reader returns a result that holds either the value or an error text in the form
    // "invalid args `<key>` for command `<command>`: <reason>".
    EXPECT_EQ("x", *platform::read_command_arg<std::string>(inv, "s"));
    EXPECT_EQ(true, *platform::read_command_arg<bool>(inv, "b"));
    EXPECT_EQ(-3, *platform::read_command_arg<std::int64_t>(inv, "i"));
    EXPECT_EQ(7u, *platform::read_command_arg<std::uint64_t>(inv, "u"));
    // The unsigned integer 7 read as double gives 7.0, so integers widen to f64.
    EXPECT_EQ(7.0, *platform::read_command_arg<double>(inv, "u"));
    EXPECT_EQ(Json(1.5), *platform::read_command_arg<Json>(inv, "f"));

    const std::string missing = "invalid args `nope` for command `cmd`: command cmd missing required key nope";
    EXPECT_EQ(missing, platform::read_command_arg<std::string>(inv, "nope").error());
    // A required key given as null is there, with a value of the wrong type.
    EXPECT_EQ("invalid args `n` for command `cmd`: invalid type: unit value, expected a string",
              platform::read_command_arg<std::string>(inv, "n").error());
    EXPECT_EQ("invalid args `n` for command `cmd`: invalid type: unit value, expected a boolean",
              platform::read_command_arg<bool>(inv, "n").error());
    // The optional reader treats null as absent and succeeds with an empty optional, unlike the
    // required reader above.
    EXPECT_FALSE(*platform::read_optional_command_arg<std::string>(inv, "n"));

    struct Case {
        platform::Status status;
        const char* text;
    };
    // st turns results of different value types into one Status type so that they fit in one
    // array.
    auto st = [](auto r) { return r.ok() ? platform::Status() : platform::Status(platform::make_error(r.error())); };
    // A wrong kind of JSON value is reported as "invalid type". An integer out of range is
    // "invalid value": −3 for u64, and 18446744073709551615 for i64. The optional reader still
    // rejects a key that is present with the wrong type.
    const Case cases[] = {
        {st(platform::read_command_arg<std::string>(inv, "b")),
         "invalid args `b` for command `cmd`: invalid type: boolean `true`, expected a string"},
        {st(platform::read_command_arg<bool>(inv, "s")),
         "invalid args `s` for command `cmd`: invalid type: string \"x\", expected a boolean"},
        {st(platform::read_command_arg<double>(inv, "s")),
         "invalid args `s` for command `cmd`: invalid type: string \"x\", expected f64"},
        {st(platform::read_command_arg<std::int64_t>(inv, "f")),
         "invalid args `f` for command `cmd`: invalid type: floating point `1.5`, expected i64"},
        {st(platform::read_command_arg<std::uint64_t>(inv, "i")),
         "invalid args `i` for command `cmd`: invalid value: integer `-3`, expected u64"},
        {st(platform::read_command_arg<std::int64_t>(inv, "big")),
         "invalid args `big` for command `cmd`: invalid value: integer `18446744073709551615`, expected i64"},
        {st(platform::read_optional_command_arg<std::string>(inv, "u")),
         "invalid args `u` for command `cmd`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.status.error());

    // An absent key gives a successful outer result holding an empty optional.
    auto absent = platform::read_optional_command_arg<std::string>(inv, "nope");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    auto null = platform::read_optional_command_arg<bool>(inv, "n");
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->has_value());
    EXPECT_EQ(std::optional<bool>(true), *platform::read_optional_command_arg<bool>(inv, "b"));
}

TEST(DescribeJsonValue, SerdeStyleDescriptions) {
    const std::pair<Json, const char*> cases[] = {
        {Json(nullptr), "unit value"},
        {Json(true), "boolean `true`"},
        {Json(5), "integer `5`"},
        {Json::parse("18446744073709551615"), "integer `18446744073709551615`"},
        {Json(-12), "integer `-12`"},
        {Json(1.5), "floating point `1.5`"},
        {Json(2.0), "floating point `2.0`"},
        {Json(-0.0), "floating point `-0.0`"},
        {Json(1e21), "floating point `1000000000000000000000.0`"},
        {Json(1.25e-5), "floating point `0.0000125`"},
        {Json(0.1), "floating point `0.1`"},
        {Json("plain"), "string \"plain\""},
        {Json("q\"b\\n\nt\tnul" + std::string(1, '\0') + "\x01"), R"(string "q\"b\\n\nt\tnul\0\u{1}")"},
        {Json("caf\u00e9 \u2028"), "string \"caf\u00e9 \\u{2028}\""},
        {Json::array({1}), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(text, platform::describe_json_value(v)) << v.dump();
}

TEST(Reply, FirstAnswerWinsAndADroppedCallIsRejected) {
    std::vector<std::pair<bool, Json>> seen;
    auto sink = [&](bool ok, const Json& v) { seen.emplace_back(ok, v); };
    {
        // A copy shares the original's answer state. The copy's reject is the only answer sent,
        // the later resolve is ignored, and r still reports answered.
        platform::Reply r("cmd", sink);
        platform::Reply copy = r;
        EXPECT_FALSE(r.answered());
        copy.reject("no");
        r.resolve(1);
        EXPECT_TRUE(r.answered());
    }
    { platform::Reply dropped("gone", sink); }
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(std::make_pair(false, Json("no")), seen[0]);
    EXPECT_EQ(std::make_pair(false, Json("command gone was dropped without an answer")), seen[1]);
}

}  // namespace
}  // namespace platform_test
