// The top frame's documents in a real WebKit view: what a page made stays while a link
// it followed is cancelled, goes when the next document commits, and frames hand the
// desktop nothing without a click.
#include <fstream>
#include <mutex>
#include <sstream>

#include "gtk_test_hooks.h"
#include "harness.h"
#include "lib/log.h"
#include "lib/main_window.h"
#include "platform/app_folders.h"
#include "platform/headless.h"
#include "platform/os.h"

namespace gtk_test {
namespace {

using namespace platform;

TEST_F(GtkTest, ACancelledLinkOrAnInPageNavigationLeavesThePageItsThings) {
    page("/keep.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        (async () => {
          const menu = await D.invoke('plugin:menu|create_default');
          await D.invoke('plugin:menu|set_as_window_menu', { rid: menu[0] });
          const tray = await D.invoke('plugin:tray|new', { options: { id: 'kept' } });
          await D.listen('check', async () => {
            const tooltip = await D.invoke('plugin:tray|set_tooltip', { rid: tray[0], tooltip: 'still mine' })
              .then(() => 'set', e => String(e));
            D.invoke('report', { tooltip, path: location.pathname });
          });
          // Navigations inside the document make no new one.
          history.pushState({}, '', '/keep.html?tab=2');
          location.hash = 'end';
          await D.invoke('made');
          location.href = 'http://refused.invalid/';
        })();
    )js");
    run([&](const AppHandle& app) {
        WindowOptions options;
        options.label = "main";
        options.url = url("/keep.html");
        options.on_navigation = [this](const Url& target) {
            inbox.put("navigation", target.str());
            return target.scheme == "ovelo";
        };
        ASSERT_TRUE(build_webview_window(app, std::move(options)).ok());
        EXPECT_EQ(inbox.take("navigation"), url("/keep.html"));
        ASSERT_TRUE(inbox.take("made"));
        const std::size_t made = live_page_resources(app);
        ASSERT_GT(made, 0u);
        // The link's load started and the guard cancelled it.
        EXPECT_EQ(inbox.take("navigation"), "http://refused.invalid/");
        EXPECT_EQ(live_page_resources(app), made);
        ASSERT_TRUE(emit_event(app, "check", nullptr).ok());
        EXPECT_EQ(inbox.take("report"), (Json{{"tooltip", "set"}, {"path", "/keep.html"}}));
        EXPECT_EQ(inbox.count("navigation"), 2u);
    });
}

// A call is its own document's, with the URL that document committed at, also when it
// comes while the next load is under way (the view's address is already the next page's)
// or after the next document committed: a page refused calls gets nothing by leaving for
// one that may.
TEST_F(GtkTest, ACallBelongsToTheDocumentThatMadeItNotToTheLoadUnderWay) {
    context.access_check = [this](const CallOrigin& o) { return o.page_url == url("/good.html"); };
    page("/good.html", R"js(
        window.__OVELO_DESKTOP__.invoke('arrived');
    )js");
    page("/bad.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        (async () => { for (;;) await D.invoke('steal').catch(() => {}); })();   // until it is gone
    )js");
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/good.html"));
        ASSERT_TRUE(inbox.take("arrived"));
        const std::size_t before = gtk_test_module_calls();
        ASSERT_TRUE(load_webview_url(window, url("/bad.html")).ok());
        // The refused page calls without pause, also while the next load is under way.
        ASSERT_TRUE(eventually([&] { return gtk_test_module_calls() > before + 20; }));
        ASSERT_TRUE(load_webview_url(window, url("/good.html")).ok());
        ASSERT_TRUE(inbox.take("arrived"));
        EXPECT_FALSE(inbox.take("steal", 1s)) << "a refused page called as the page it left for";
    });
}

// Going back shows the earlier page as a new document (loaded again), whose calls work:
// not the old one from the back-forward cache, whose token and ids were let go.
TEST_F(GtkTest, GoingBackLoadsThePageAgain) {
    page("/first.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        addEventListener('pageshow', e => D.invoke('shown', { persisted: e.persisted }));
        D.invoke('first').then(() => {
          if (sessionStorage.getItem('went')) return;
          sessionStorage.setItem('went', '1');
          location.href = '/second.html';
        });
    )js");
    page("/second.html", R"js(
        window.__OVELO_DESKTOP__.invoke('second').then(() => history.back());
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/first.html"));
        EXPECT_EQ(inbox.take("shown"), (Json{{"persisted", false}}));
        ASSERT_TRUE(inbox.take("second"));
        EXPECT_EQ(inbox.take("shown"), (Json{{"persisted", false}}));
        EXPECT_EQ(inbox.count("first"), 2u);
    });
}

// The old document makes a tray icon while it is being replaced (its pagehide handler
// runs after the reload's load started); the new document finds nothing of it.
TEST_F(GtkTest, ATrayIconMadeDuringAReloadIsGoneInTheNewDocument) {
    page("/reload.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        if (!sessionStorage.getItem('reloaded')) {
          sessionStorage.setItem('reloaded', '1');
          addEventListener('pagehide', () => {
            D.invoke('plugin:tray|new', { options: { id: 'late' } });
            D.invoke('hidden');   // after the tray call, in the same message order
          });
          D.invoke('first').then(() => location.reload());
        } else {
          D.invoke('plugin:tray|get_by_id', { id: 'late' })
            .then(t => D.invoke('report', { late: t }), e => D.invoke('report', { error: String(e) }));
        }
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/reload.html"));
        ASSERT_TRUE(inbox.take("first"));
        ASSERT_TRUE(inbox.take("hidden")) << "the old document's calls never arrived";
        EXPECT_EQ(inbox.take("report"), (Json{{"late", nullptr}}));
        EXPECT_EQ(live_page_resources(app), 0u);
    });
}

// The main window as the shell builds it, on a page of the shell's own origin: a data:
// frame inside it opens windows and a mail link with an attachment, without a click.
TEST_F(GtkTest, AFrameHandsTheDesktopNothingWithoutAClick) {
    std::mutex opened_mutex;
    std::vector<std::string> opened;
    ovelo::set_external_opener([&](const std::string& u) {
        std::lock_guard<std::mutex> lock(opened_mutex);
        opened.push_back(u);
    });
    ovelo::set_log_echo(nullptr);
    page("/frames.html", R"js(
        const inner = `<script>
          for (let i = 0; i < 30; i++) window.open('https://ads.example/' + i);
          location.href = 'mailto:a@b.c?attach=~/.ssh/id_rsa&subject=hi';
        <\/script>`;
        const f = document.createElement('iframe');
        f.src = 'data:text/html,' + encodeURIComponent(inner);
        document.body.appendChild(f);
    )js");
    auto log_lines = [&](const AppHandle& app, const std::string& prefix) {
        std::size_t n = 0;
        auto dir = app_log_dir(app);
        if (!dir) return n;
        std::ifstream in(*dir / "desktop.log");
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + prefix) != std::string::npos) ++n;
        return n;
    };
    run([&](const AppHandle& app) {
        ASSERT_TRUE(ovelo::build_main_window(app, url_parse(url("/frames.html")).value()).ok());
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(opened_mutex);
            return !opened.empty();
        }));
        EXPECT_TRUE(eventually([&] { return log_lines(app, "new window refused: https://ads.example/") == 30; }))
            << log_lines(app, "new window refused: ");
        std::lock_guard<std::mutex> lock(opened_mutex);
        EXPECT_EQ(opened, std::vector<std::string>{"mailto:a@b.c?subject=hi"});
    });
    ovelo::set_external_opener(nullptr);
}

}  // namespace
}  // namespace gtk_test
