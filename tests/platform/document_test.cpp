// The top frame's documents: which ones get the bridge (calls, events, late answers),
// and what a document made goes with it when the next one commits, not when a load starts.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "support.h"

namespace platform_test {
namespace {

using platform::Json;

constexpr const char* kServer = "http://127.0.0.1:9/";

// An application whose pages are admitted when they are the server's (exact origin) or
// the shell's own, while `server_trusted` holds; "later" answers once `release` is set.
struct Gated {
    std::atomic<bool> server_trusted{true};
    std::atomic<int> commands{0};
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> checked_urls;  // what the access check saw

    platform::AppBuilder builder() {
        platform::AppBuilder b;
        b.command_handler([this](platform::Invocation& inv) {
            ++commands;
            if (inv.command == "later") {
                std::thread([this, reply = inv.reply] {
                    std::unique_lock<std::mutex> l(m);
                    cv.wait(l, [this] { return release; });
                    reply.resolve("secret");
                }).detach();
                return true;
            }
            inv.reply.resolve("done");
            return true;
        });
        return b;
    }
    platform::ShellContext context() {
        auto c = test_context();
        c.admit_document = [this](const std::string& url) {
            if (url.rfind("ovelo://localhost/", 0) == 0) return true;
            return server_trusted.load() && url.rfind(kServer, 0) == 0;
        };
        c.access_check = [this](const platform::CallOrigin& o) {
            std::lock_guard<std::mutex> l(m);
            checked_urls.push_back(o.page_url);
            return true;
        };
        return c;
    }
    void let_go() {
        {
            std::lock_guard<std::mutex> l(m);
            release = true;
        }
        cv.notify_all();
    }
};

// The application of `g` with window "main" on the server, its first document committed.
struct GatedApp {
    platform::TestApp app;
    std::uint64_t document;
};
GatedApp start_gated(Gated& g) {
    auto app = start(g.builder(), g.context());
    build(app, options("main", kServer));
    auto doc = app.backend().inject_document_committed("main", kServer);
    if (!doc) throw std::runtime_error("no window to commit a document in");
    return GatedApp{std::move(app), *doc};
}

platform::IpcAnswer call_from(platform::TestApp& app, const std::string& command, std::uint64_t document,
                              std::string page_url = {}) {
    auto f = app.backend().inject_ipc("main", command, Json::object(), std::move(page_url), false, document);
    if (f.wait_for(2s) != std::future_status::ready) return {false, "no answer"};
    return f.get();
}

std::size_t events_named(platform::TestApp& app, const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : app.backend().emitted("main")) n += e.event == event;
    return n;
}

TEST(Documents, OnlyAdmittedDocumentsCallAndHear) {
    Gated g;
    auto app = start(g.builder(), g.context());
    build(app, options("main", kServer));
    const std::string refused = "Command app_ready not allowed by ACL";

    struct Case {
        const char* url;
        bool admitted;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/chat", true},   {"ovelo://localhost/service-stopped.html", true},
        {"http://127.0.0.1:8/", false},  // another port of the same host
        {"http://localhost:9/", false},  // the same port by another name
        {"data:text/html,<p>hi</p>", false}, {"about:blank", false},
    };
    for (const Case& c : cases) {
        auto doc = app.backend().inject_document_committed("main", c.url);
        ASSERT_TRUE(doc);
        const int before = g.commands.load();
        // The backend's page URL is not what counts: the committed document's is.
        auto a = call_from(app, "app_ready", *doc, kServer);
        EXPECT_EQ(c.admitted, a.ok) << c.url << ": " << a.value.dump();
        if (!c.admitted) {
            EXPECT_EQ(refused, a.value) << c.url;
        }
        EXPECT_EQ(before + (c.admitted ? 1 : 0), g.commands.load()) << c.url << ": the handler was reached";

        const std::size_t heard = events_named(app, "ovelo-agent-menu-action");
        ASSERT_TRUE(
            app.run_sync([&] { (void)platform::emit_event(app.handle(), "ovelo-agent-menu-action", "new-session"); }));
        EXPECT_EQ(heard + (c.admitted ? 1 : 0), events_named(app, "ovelo-agent-menu-action")) << c.url;
    }
    std::lock_guard<std::mutex> l(g.m);
    EXPECT_EQ((std::vector<std::string>{"http://127.0.0.1:9/chat", "ovelo://localhost/service-stopped.html"}),
              g.checked_urls);
}

TEST(Documents, AnEarlierDocumentIsRefusedOnceTheNextCommitted) {
    Gated g;
    auto [app, first] = start_gated(g);
    EXPECT_TRUE(call_from(app, "app_ready", first).ok);

    // A reload of the same address: a new document, and the old one's calls that still
    // arrive are refused although they name the same URL.
    auto second = app.backend().inject_document_committed("main", kServer);
    ASSERT_TRUE(second);
    EXPECT_NE(first, *second);
    auto stale = call_from(app, "app_ready", first);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ("Command app_ready not allowed by ACL", stale.value);
    EXPECT_TRUE(call_from(app, "app_ready", *second).ok);
    EXPECT_EQ(2, g.commands.load());
}

TEST(Documents, ALateAnswerReachesOnlyTheDocumentThatAskedWhileItIsAdmitted) {
    for (const bool reload : {true, false}) {
        Gated g;
        auto [app, doc] = start_gated(g);
        auto pending = app.backend().inject_ipc("main", "later", Json::object(), {}, false, doc);
        ASSERT_TRUE(wait_until([&] { return g.commands.load() == 1; }, 2s));
        // Meanwhile the page is replaced, or the server's proof ends while it stays.
        if (reload)
            ASSERT_TRUE(app.backend().inject_document_committed("main", kServer));
        else
            g.server_trusted = false;
        g.let_go();
        ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
        auto a = pending.get();
        EXPECT_FALSE(a.ok) << "reload " << reload;
        EXPECT_EQ("the page that made this call is gone", a.value) << "reload " << reload;
    }
}

TEST(Documents, AServerPageLosesTheBridgeWhenItsProofEnds) {
    Gated g;
    auto [app, doc] = start_gated(g);
    EXPECT_TRUE(call_from(app, "app_ready", doc).ok);
    g.server_trusted = false;
    EXPECT_FALSE(call_from(app, "app_ready", doc).ok);
    ASSERT_TRUE(
        app.run_sync([&] { (void)platform::emit_event(app.handle(), "ovelo-agent-menu-action", "settings-general"); }));
    EXPECT_EQ(0u, events_named(app, "ovelo-agent-menu-action"));
    // A document committed while the server is not trusted stays refused after that.
    auto during = app.backend().inject_document_committed("main", kServer);
    ASSERT_TRUE(during);
    g.server_trusted = true;
    EXPECT_FALSE(call_from(app, "app_ready", *during).ok);
    EXPECT_EQ(1, g.commands.load());
}

// What a page made through the facilities, and whether the window still shows it.
struct Held {
    std::size_t resources;
    std::size_t trays;
    bool menu_bar;
    bool operator==(const Held&) const = default;
};
void PrintTo(const Held& h, std::ostream* os) {
    *os << h.resources << " resources, " << h.trays << " trays, menu bar " << h.menu_bar;
}
Held held(platform::TestApp& app) {
    return Held{platform::live_page_resources(app.handle()), app.backend().page_trays().size(),
                app.backend().window("main")->menu.has_value()};
}

// A page that sets a menu bar and makes a tray icon, from document `doc`.
void make_things(platform::TestApp& app, std::uint64_t doc, const std::string& tray_id) {
    auto menu = app.backend().inject_ipc("main", "plugin:menu|create_default", Json::object(), {}, false, doc).get();
    ASSERT_TRUE(menu.ok) << menu.value.dump();
    ASSERT_TRUE(app.backend()
                    .inject_ipc("main", "plugin:menu|set_as_window_menu", {{"rid", menu.value[0]}}, {}, false, doc)
                    .get()
                    .ok);
    auto tray =
        app.backend().inject_ipc("main", "plugin:tray|new", {{"options", {{"id", tray_id}}}}, {}, false, doc).get();
    ASSERT_TRUE(tray.ok) << tray.value.dump();
}

TEST(Documents, WhatAPageMadeStaysUntilTheNextDocumentCommits) {
    auto app = start();
    build(app, options("main", kServer));
    auto doc = app.backend().inject_document_committed("main", kServer);
    ASSERT_TRUE(doc);
    make_things(app, *doc, "status");
    const Held made = held(app);
    ASSERT_TRUE(made.resources > 0 && made.trays == 1 && made.menu_bar);

    // A link to another origin: the load starts, the guard cancels it, the page stays
    // with everything it made.
    ASSERT_TRUE(app.backend().inject_page_load("main", "https://example.com/", platform::PageLoadEvent::Started));
    EXPECT_EQ(made, held(app));

    // The next document commits: all of it goes.
    auto next = app.backend().inject_document_committed("main", kServer);
    ASSERT_TRUE(next);
    EXPECT_EQ((Held{0, 0, false}), held(app));
}

TEST(Documents, WhatTheOldDocumentMakesDuringAReloadDoesNotReachTheNewOne) {
    auto app = start();
    build(app, options("main", kServer));
    auto old_doc = app.backend().inject_document_committed("main", kServer);
    ASSERT_TRUE(old_doc);
    // The reload starts; the old page still runs and makes a tray icon.
    ASSERT_TRUE(app.backend().inject_page_load("main", kServer, platform::PageLoadEvent::Started));
    auto tray =
        app.backend().inject_ipc("main", "plugin:tray|new", {{"options", {{"id", "late"}}}}, {}, false, *old_doc).get();
    ASSERT_TRUE(tray.ok) << tray.value.dump();
    ASSERT_EQ(1u, app.backend().page_trays().size());

    auto new_doc = app.backend().inject_document_committed("main", kServer);
    ASSERT_TRUE(new_doc);
    EXPECT_TRUE(app.backend().page_trays().empty()) << "the old document's tray icon survived the reload";
    auto by_rid = app.backend()
                      .inject_ipc("main", "plugin:tray|set_tooltip", {{"rid", tray.value[0]}, {"tooltip", "mine"}}, {},
                                  false, *new_doc)
                      .get();
    EXPECT_FALSE(by_rid.ok);
    auto by_id = app.backend().inject_ipc("main", "plugin:tray|get_by_id", {{"id", "late"}}, {}, false, *new_doc).get();
    EXPECT_TRUE(by_id.ok);
    EXPECT_EQ(nullptr, by_id.value);

    // And what the old document still sends after the commit makes nothing.
    auto after = app.backend()
                     .inject_ipc("main", "plugin:tray|new", {{"options", {{"id", "later"}}}}, {}, false, *old_doc)
                     .get();
    EXPECT_FALSE(after.ok);
    EXPECT_TRUE(app.backend().page_trays().empty());
    EXPECT_EQ(0u, platform::live_page_resources(app.handle()));
}

TEST(Documents, NewWindowRequestsCarryTheGestureAndTheDocumentsAdmission) {
    Gated g;
    auto app = start(g.builder(), g.context());
    Trace trace;
    auto o = options("main", kServer);
    o.on_new_window = [&](const platform::NewWindowRequest& r) {
        trace.add(fmt::format("{} gesture={} admitted={}", r.url.str(), r.user_gesture, r.document_admitted));
    };
    build(app, o);
    ASSERT_TRUE(app.backend().inject_document_committed("main", kServer));
    ASSERT_TRUE(app.backend().inject_new_window("main", "https://a.example/", true));
    ASSERT_TRUE(app.backend().inject_new_window("main", "https://b.example/", false));
    ASSERT_TRUE(app.backend().inject_document_committed("main", "data:text/html,x"));
    ASSERT_TRUE(app.backend().inject_new_window("main", "https://c.example/", true));
    EXPECT_EQ((std::vector<std::string>{"https://a.example/ gesture=true admitted=true",
                                        "https://b.example/ gesture=false admitted=true",
                                        "https://c.example/ gesture=true admitted=false"}),
              trace.lines());
}

}  // namespace
}  // namespace platform_test
