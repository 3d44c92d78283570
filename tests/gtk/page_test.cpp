// Pages in real WebKitGTK web views: the IPC bridge, events, the shell's own origin,
// navigation handlers and web-process failures.
#include <signal.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <vector>

#include "gtk_test_hooks.h"
#include "harness.h"
#include "platform/command.h"
#include "platform/plugins.h"

namespace gtk_test {
namespace {

using namespace platform;

// Single calls go to the shell by the web-process module beside the executable or, where
// it is not loaded, by script message; either way every kind of answer and refusal
// reaches the page as it is, and what the page cannot send is refused.
class BridgeTest : public GtkTest {
protected:
    // Puts module loading back to on after each test, since calls_and_answers(false) turns it off
    // and the next test in this fixture would otherwise start without the module.
    void TearDown() override {
        gtk_test_load_web_process_module(true);
        GtkTest::TearDown();
    }
    void calls_and_answers(bool module);
};

// Shared body of the two bridge tests. It chooses whether the web-process module loads, notes the
// module's call counter, installs commands that answer in every way, and serves a page that makes
// each kind of call and reports what it got. Afterwards it checks the counter: with the module it
// must have risen by the shown calls, and without it the counter must not have moved at all.
void BridgeTest::calls_and_answers(bool module) {
    gtk_test_load_web_process_module(module);
    // Only the difference from this starting count is checked at the end, so calls made before
    // this test do not count.
    const std::size_t module_calls = gtk_test_module_calls();
    // A handler returns true when it answered the call and false otherwise. The page's 'report'
    // call is not handled here, yet the test reads it from inbox, so the harness records calls the
    // handler does not take.
    commands = [this](Invocation& inv) {
        if (inv.command == "greet") {
            // Records where each greet came from. The test later expects exactly one such entry,
            // so the array-argument greet and the forged post must never get this far.
            inbox.put("greet-origin", Json{{"url", inv.page_url}, {"local", inv.local_origin}});
            inv.reply.resolve("hello " + inv.args.value("name", std::string("?")));
            return true;
        }
        // The length 9 keeps the embedded NUL and the "name" after it, so the whole name is
        // compared; a plain literal would end at the NUL.
        if (inv.command == std::string("odd\n\0name", 9)) {  // any text is a command's name
            inv.reply.resolve(inv.args.value("a", std::string("?")));
            return true;
        }
        if (inv.command == "fail") {
            // A rejection carries any JSON value; the page's catch receives exactly this object as
            // out.fail.
            inv.reply.reject(Json{{"code", 7}});
            return true;
        }
        // The table has nine entries, matching the page's loop over i = 0..8, and the report
        // expects them back in the same order.
        if (inv.command == "value") {  // answers of every kind reach the page as they are
            static const Json values[] = {
                std::string("a\0b", 3), "\xff\xfe", "", 1.5, -3, true, nullptr, Json{{"k", Json::array({1, "x"})}},
                Json::array()};
            // The value starts as [] and each remaining turn of the loop wraps it once more. Depth
            // 1 gives [] (one level), and depth 1000 runs the loop 999 times for 1000 levels.
            // Depth 0 falls through to the table.
            if (int depth = inv.args.value("depth", 0)) {  // [[…]] with `depth` brackets
                Json deep = Json::array();
                while (--depth) deep = Json::array({std::move(deep)});
                inv.reply.resolve(deep);
                return true;
            }
            // The index defaults to 0; the page only sends i from 0 to 8.
            inv.reply.resolve(values[inv.args.value("i", 0)]);
            return true;
        }
        return false;
    };
    // The page makes its calls strictly one after another, each awaited. The refused ones are
    // caught so that a single report call can carry every outcome back to the test.
    page("/ipc.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        (async () => {
          const out = { frozen: Object.isFrozen(D), native: typeof window.__OVELO_NATIVE_SEND__ };
          out.greet = await D.invoke('greet', { name: 'Ada \u00e9' });
          try { await D.invoke('fail'); } catch (e) { out.fail = e; }
          try { await D.invoke('greet', [1]); } catch (e) { out.array = e; }
          out.odd = await D.invoke('odd\n\u0000name', { a: 'x\ny' });
          out.values = [];
          for (let i = 0; i < 9; i++) out.values.push(await D.invoke('value', { i }));
          // An answer nested deeper than the page can be given is refused, not lost.
          out.deep = [];
          for (const depth of [1000, 1001]) {
            try {
              let levels = 0;
              for (let x = await D.invoke('value', { depth }); Array.isArray(x); x = x[0]) levels++;
              out.deep.push(levels);
            } catch (e) {
              out.deep.push(e);
            }
          }
          // Arguments JSON cannot write and a listener that is no function are refused in
          // the page, even after it replaced Promise.reject.
          Promise.reject = () => 'replaced';
          try { await D.invoke('greet', { n: 1n }); } catch (e) { out.unwritable = e; }
          try { await D.listen('ping', 'not a function'); } catch (e) { out.badListener = e; }
          // The bridge's own form with a secret of the right length that is not the launch's.
          const forged = '0'.repeat(64) + '\n{}\ngreet';
          try {
            out.forged = await window.webkit.messageHandlers.ovelo_ipc.postMessage(forged);
          } catch (e) {
            out.forged = { refused: JSON.parse(e.message) };
          }
          await D.invoke('report', out);
        })();
    )js");
    // The body runs with the app up; open loads the page, and every check below reads the single
    // report the page sends last.
    run([&](const AppHandle& app) {
        open(app, "main", url("/ipc.html"));
        // take waits for the entry; the ASSERT stops the test here if the page never reported, so
        // the lookups below never run on a missing report.
        auto report = inbox.take("report");
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["greet"], "hello Ada \u00e9");
        EXPECT_EQ((*report)["fail"], (Json{{"code", 7}}));
        // Arguments must be an object. This greet is refused with this message before any command
        // sees it, which the greet-origin count of one confirms.
        EXPECT_EQ((*report)["array"], "IPC arguments must be a JSON object");
        EXPECT_EQ((*report)["odd"], "x\ny");
        // 1000 levels arrive whole, while 1001 levels come back as a rejection with this message
        // instead of being dropped.
        EXPECT_EQ((*report)["deep"], Json::parse(R"([1000, "the answer is nested too deeply for the page"])"));
        // The nine answers in table order: the string with a NUL keeps it, and 1.5, -3, true,
        // null, the object and the empty array arrive unchanged.
        EXPECT_EQ((*report)["values"], Json::parse(R"(["a\u0000b", "\ufffd\ufffd", "", 1.5, -3, true, null,
                                                      {"k": [1, "x"]}, []])"));
        // Only the presence of "BigInt" in the message is checked, so the test does not depend on
        // the engine's exact wording of JSON.stringify's error.
        ASSERT_TRUE((*report)["unwritable"].is_string());
        EXPECT_NE((*report)["unwritable"].get<std::string>().find("BigInt"), std::string::npos);
        EXPECT_EQ((*report)["badListener"], "listen needs a handler function");
        // The post uses the bridge's message form under the real handler name, but its secret does
        // not match, so it is refused and greet never runs for it.
        EXPECT_EQ((*report)["forged"], (Json{{"refused", "IPC call refused: it did not come from the page's bridge"}}));
        // A frozen bridge object means the page cannot swap out invoke or listen for its own
        // versions.
        EXPECT_EQ((*report)["frozen"], true);
        EXPECT_EQ((*report)["native"], "undefined");  // the module's function is the bridge's alone
        // Only the bridge's own call reached the command, from the shell's own page.
        EXPECT_EQ(inbox.count("greet-origin"), 1u);
        // The entry is already in inbox, so waiting 0ms is enough; local true marks the call as
        // coming from the shell's own origin.
        EXPECT_EQ(inbox.take("greet-origin", 0ms), (Json{{"url", url("/ipc.html")}, {"local", true}}));
    });
    // greet, fail, the refused arguments, odd, nine values and two deep ones (the report's
    // own call may still be on its way).
    if (module)
        EXPECT_GE(gtk_test_module_calls() - module_calls, 15u);
    else
        EXPECT_EQ(gtk_test_module_calls(), module_calls);
}

// With the module loaded, calls go through it and the counter must rise by at least 15.
TEST_F(BridgeTest, PageCallsCommandsAndGetsTheirAnswers) { calls_and_answers(true); }

// With the module not loaded, the counter must stay where it was, so every call here went by
// script message.
TEST_F(BridgeTest, WithoutTheWebProcessModuleCallsGoByScriptMessage) { calls_and_answers(false); }

// Calls made in one turn of the page's script go to the shell together; each still gets
// its own answer, given at once or later, and a late answer for a page that has gone
// reaches no other page.
TEST_F(GtkTest, CallsMadeTogetherGetTheirOwnAnswers) {
    // The command handler pushes into held and the run body reads it, both under this mutex.
    std::mutex held_mutex;
    // Replies are kept unanswered here so the test can answer them later, after their pages have
    // moved on.
    std::vector<Reply> held;
    commands = [&](Invocation& inv) {
        // echo resolves with n and fail rejects with n, so the page can check each answer against
        // its own index; a missing n gives -1.
        if (inv.command == "echo" || inv.command == "fail") {
            auto n = inv.args.value("n", Json(-1));
            inv.command == "echo" ? inv.reply.resolve(n) : inv.reply.reject(n);
            return true;
        }
        // The same nine-character name with an embedded NUL as in the bridge test, here sent
        // inside a batch.
        if (inv.command == std::string("odd\n\0name", 9)) {
            inv.reply.resolve("odd");
            return true;
        }
        // hold never answers at once. It records the page number from its arguments so the test
        // knows which page each held reply belongs to.
        if (inv.command == "hold") {
            std::lock_guard<std::mutex> lock(held_mutex);
            held.push_back(inv.reply);
            inbox.put("held", inv.args);
            return true;
        }
        return false;
    };
    // The first page makes 2500 calls in one turn. n with n % 7 == 3 (3, 10, 17, ...) must reject
    // with n and every other n must fulfill with n. findIndex yields -1 only if all are right. It
    // then moves to the second page while its own hold is still unanswered.
    page("/batch.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        (async () => {
          // The first call goes alone; the one made while it is unanswered goes in batch 1.
          const first = D.invoke('echo', { n: -1 });
          D.invoke('hold', { page: 1 }).then((v) => D.invoke('stale-answer', v));
          await first;
          const calls = [];
          for (let n = 0; n < 2500; n++) calls.push(D.invoke(n % 7 === 3 ? 'fail' : 'echo', { n }));
          calls.push(D.invoke('echo', [1]), D.invoke('odd\n\u0000name'));
          const results = await Promise.allSettled(calls);
          const wrong = results.slice(0, 2500).findIndex((r, n) =>
              n % 7 === 3 ? r.status !== 'rejected' || r.reason !== n : r.status !== 'fulfilled' || r.value !== n);
          await D.invoke('report', { wrong, array: results[2500].reason, odd: results[2501].value });
          location.href = '/batch2.html';
        })();
    )js");
    // The second page is of the same origin. Its hold takes the same batch and call position as
    // the first page's did, so an answer found only by that position could reach the wrong page.
    page("/batch2.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        (async () => {
          const ready = D.invoke('page-2');
          const got = await D.invoke('hold', { page: 2 });   // batch 1, call 0, as on the first page
          await ready;
          await D.invoke('report-2', { got });
        })();
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/batch.html"));
        auto report = inbox.take("report");
        ASSERT_TRUE(report);
        // wrong is the index of the first call whose result was wrong, so -1 means all 2500 were
        // right.
        EXPECT_EQ((*report)["wrong"], -1) << "the first call answered wrongly";
        EXPECT_EQ((*report)["array"], "IPC arguments must be a JSON object");
        EXPECT_EQ((*report)["odd"], "odd");
        // Page 1's hold arrives first; page 2's can only arrive after the navigation.
        EXPECT_EQ(inbox.take("held"), (Json{{"page", 1}}));
        EXPECT_EQ(inbox.take("held"), (Json{{"page", 2}}));
        // The replies are copied under the lock and resolved after it is released, so no lock is
        // held while an answer goes out.
        std::vector<Reply> replies;
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            replies = held;
        }
        // Exactly one held reply per page.
        ASSERT_EQ(replies.size(), 2u);
        // Both answered from this thread, so after their batches were answered.
        replies[0].resolve("stale");
        replies[1].resolve("fresh");
        // Page 2 receives its own answer even though its call took the same position as page 1's.
        EXPECT_EQ(inbox.take("report-2"), (Json{{"got", "fresh"}}));
        // count does not wait, but page 2 has already reported by now, after the stale answer went
        // out.
        EXPECT_EQ(inbox.count("stale-answer"), 0u);
    });
}

// The calls of a batch get their answers as a single call does, whether given while the
// batch is handed out or later: every kind of value as it is, and one nested deeper than
// the page can be given refused with the same error.
TEST_F(GtkTest, BatchedCallsGetEveryAnswerAsASingleCallDoes) {
    // given is what the command resolves with, and seen is what the page is expected to receive.
    struct Answer {
        Json given, seen;  // by the command, by the page
    };
    // Eight answers: among them a string holding a NUL, an empty string, text carrying quotes, a
    // backslash, a newline, U+2028 and a closing script tag, a number, true, null and an object.
    // All must arrive unchanged, except where seen differs from given.
    static const Answer answers[] = {{std::string("a\0b", 3), std::string("a\0b", 3)},
                                     {"\xff\xfe", "\ufffd\ufffd"},
                                     {"", ""},
                                     {"q\"\\\n\u2028</script>", "q\"\\\n\u2028</script>"},
                                     {1.5, 1.5},
                                     {true, true},
                                     {nullptr, nullptr},
                                     {Json{{"k", Json::array({1, "x"})}}, Json{{"k", Json::array({1, "x"})}}}};
    // Each held call keeps its reply together with the value it must be answered with.
    std::mutex held_mutex;
    std::vector<std::pair<Reply, Json>> held;
    // 'values' tells the page how many table entries there are (eight), so the page and the table
    // cannot fall out of step.
    commands = [&](Invocation& inv) {
        if (inv.command == "values") {
            inv.reply.resolve(std::size(answers));
            return true;
        }
        if (inv.command != "value") return false;
        Json value;
        // The same bracket building as in the bridge test: depth 1000 gives 1000 levels and depth
        // 1001 gives 1001.
        if (int depth = inv.args.value("depth", 0)) {  // [[…]] with `depth` brackets
            value = Json::array();
            while (--depth) value = Json::array({std::move(value)});
        } else {
            value = answers[inv.args.value("i", 0)].given;
        }
        // With later unset the answer goes out while the batch is being handed out; with it set,
        // the reply is held for the test to answer.
        if (!inv.args.value("later", false)) {
            inv.reply.resolve(value);
            return true;
        }
        std::lock_guard<std::mutex> lock(held_mutex);
        held.emplace_back(inv.reply, std::move(value));
        // One "held" entry per held call, so the test can wait for all of them.
        inbox.put("held");
        return true;
    };
    // Each round sends 'first' alone, then one call per table entry and two deep calls in one
    // batch. slice(1) drops 'first', and each outcome is turned into {value} or {refused}, so a
    // rejection does not abort the whole Promise.all.
    page("/answers.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        const levels = (v) => { let n = 0; for (; Array.isArray(v); v = v[0]) n++; return n; };
        // The first call goes alone, the rest in one batch.
        const ask = (values, later) => {
          const calls = [D.invoke('first')];
          for (let i = 0; i < values; i++) calls.push(D.invoke('value', { i, later }));
          for (const depth of [1000, 1001]) {
            calls.push(D.invoke('value', { depth, later }).then((v) => ({ levels: levels(v) })));
          }
          return Promise.all(calls.slice(1).map((p) => p.then((value) => ({ value }), (refused) => ({ refused }))));
        };
        (async () => {
          const values = await D.invoke('values');
          const now = await ask(values, false);
          const later = await ask(values, true);
          await D.invoke('report', { now, later });
        })();
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/answers.html"));
        // The later round holds eight table calls plus two deep ones, ten in all. The test waits
        // for every one before answering, so all of them are answered after their batch.
        for (std::size_t i = 0; i < std::size(answers) + 2; ++i) ASSERT_TRUE(inbox.take("held"));
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            // Each held reply is resolved with the value chosen when it arrived.
            for (auto& [reply, value] : held) reply.resolve(value);
        }
        auto report = inbox.take("report");
        ASSERT_TRUE(report);
        // The expected list is the eight seen values, then 1000 levels, then the refusal for 1001,
        // matching the order the page pushed its calls.
        Json expected = Json::array();
        for (const Answer& answer : answers) expected.push_back({{"value", answer.seen}});
        expected.push_back({{"value", {{"levels", 1000}}}});
        expected.push_back({{"refused", "the answer is nested too deeply for the page"}});
        EXPECT_EQ((*report)["now"], expected);
        // Answers given later must look exactly like answers given at once.
        EXPECT_EQ((*report)["later"], expected);
    });
}

// Bytes go both ways as a Uint8Array: a page passes one where a command takes bytes, and
// an answer of bytes reaches it as one, alone, in a batch and later, whatever its length.
TEST_F(GtkTest, BytesReachThePageAsUint8ArraysAndComeBackFromThem) {
    // held and held_lengths are filled together under the lock, so index i of one matches index i
    // of the other.
    std::mutex held_mutex;
    std::vector<Reply> held;
    std::vector<std::size_t> held_lengths;
    // n bytes running through every value: 0, 1, ... 255, 0, ...
    auto bytes = [](std::size_t n) {
        platform::Bytes b;
        // The cast wraps at 256: index 255 gives 255, 256 gives 0 and 257 gives 1, matching the
        // page's check b === i % 256.
        for (std::size_t i = 0; i < n; ++i) b.data.push_back(static_cast<std::uint8_t>(i));
        return b;
    };
    // n defaults to 0, which answers an empty byte array; the page checks length 0 as well.
    commands = [&](Invocation& inv) {
        if (inv.command != "bytes") return false;
        const std::size_t n = inv.args.value("n", 0);
        if (!inv.args.value("later", false)) {
            // The page's right() accepts only a Uint8Array, so what bytes_json produces must reach
            // it as one.
            inv.reply.resolve(platform::bytes_json(bytes(n)));
            return true;
        }
        std::lock_guard<std::mutex> lock(held_mutex);
        held.push_back(inv.reply);
        held_lengths.push_back(n);
        inbox.put("held");
        return true;
    };
    // The page covers image pixels passed in as a Uint8Array and as a plain array, and a canvas
    // PNG passed as bytes. It checks six lengths alone, then a batch of the image's pixels plus
    // the six lengths answered at once and six answered later.
    page("/bytes.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        const seen = (v) => v instanceof Uint8Array ? Array.from(v) : { notBytes: String(v) };
        const lengths = [0, 1, 2, 3, 256, 1000];
        const right = (v, n) => v instanceof Uint8Array && v.length === n && v.every((b, i) => b === i % 256);
        (async () => {
          const out = {};
          // Alone: a Uint8Array argument, and the image's pixels back as one.
          const rgba = new Uint8Array([9, 8, 7, 255, 1, 2, 3, 4]);
          const rid = await D.invoke('plugin:image|new', { rgba, width: 2, height: 1 });
          out.single = seen(await D.invoke('plugin:image|rgba', { rid }));
          const plain = await D.invoke('plugin:image|new', { rgba: [5, 6, 7, 8], width: 1, height: 1 });
          out.plain = seen(await D.invoke('plugin:image|rgba', { rid: plain }));
          // An encoded picture as a Uint8Array.
          const canvas = document.createElement('canvas');
          canvas.width = 3;
          canvas.height = 2;
          const blob = await new Promise((done) => canvas.toBlob(done, 'image/png'));
          const png = new Uint8Array(await blob.arrayBuffer());
          out.decoded = await D.invoke('plugin:image|size', { rid: await D.invoke('plugin:image|from_bytes', { bytes: png }) });
          out.alone = [];
          for (const n of lengths) out.alone.push(right(await D.invoke('bytes', { n }), n));
          // Made together: a batch, answered at once and later.
          const first = D.invoke('bytes', { n: 1 });
          const batch = [D.invoke('plugin:image|rgba', { rid }).then(seen)];
          for (const n of lengths) batch.push(D.invoke('bytes', { n }).then((v) => right(v, n)));
          for (const n of lengths) batch.push(D.invoke('bytes', { n, later: true }).then((v) => right(v, n)));
          await first;
          out.batch = await Promise.all(batch);
          await D.invoke('report', out);
        })();
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/bytes.html"));
        // Six held calls, one per length in the page's list.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(inbox.take("held"));
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            // Each reply gets exactly the length its own call asked for.
            for (std::size_t i = 0; i < held.size(); ++i) held[i].resolve(platform::bytes_json(bytes(held_lengths[i])));
        }
        auto report = inbox.take("report");
        ASSERT_TRUE(report);
        // The Uint8Array pixels given to 'plugin:image|new' come back byte for byte.
        EXPECT_EQ((*report)["single"], Json({9, 8, 7, 255, 1, 2, 3, 4}));
        EXPECT_EQ((*report)["plain"], Json({5, 6, 7, 8}));
        // The canvas was 3 by 2, so decoding the PNG bytes must give that size.
        EXPECT_EQ((*report)["decoded"], (Json{{"width", 3}, {"height", 2}}));
        EXPECT_EQ((*report)["alone"], Json(std::vector<bool>(6, true)));
        // The batch's first entry is the image's pixels; the remaining twelve are the six lengths
        // answered at once and the six answered later, each true.
        Json batch = Json::array({Json({9, 8, 7, 255, 1, 2, 3, 4})});
        for (int i = 0; i < 12; ++i) batch.push_back(true);
        EXPECT_EQ((*report)["batch"], batch);
    });
}

// The clipboard's image reaches the page as an image of its own, as "plugin:image|new"
// makes one: its size and pixels are read by resource id.
TEST_F(GtkTest, TheClipboardsImageIsAnImageResourceOfThePage) {
    // Registers the clipboard plugin so 'plugin:clipboard-manager|read_image' exists for the page.
    builder.plugin(platform::clipboard_plugin());
    page("/clip.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        (async () => {
          const rid = await D.invoke('plugin:clipboard-manager|read_image');
          const size = await D.invoke('plugin:image|size', { rid });
          const rgba = Array.from(await D.invoke('plugin:image|rgba', { rid }));
          await D.invoke('report', { rid, size, rgba });
        })().catch((e) => D.invoke('report', { error: String(e) }));
    )js");
    run([&](const AppHandle& app) {
        std::promise<void> set;
        // GTK clipboard calls are made on the UI thread. The promise makes the test body wait
        // until the image has been placed before the page loads.
        ASSERT_TRUE(run_on_ui_thread(app, [&set] {
            // A 2 by 1 pixbuf with alpha and 8 bits per channel holds one row of 8 bytes, exactly
            // the size of the pixels array below.
            GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
            guchar* px = gdk_pixbuf_get_pixels(pixbuf);
            const guchar pixels[] = {255, 0, 0, 255, 0, 0, 255, 128};
            std::copy(std::begin(pixels), std::end(pixels), px);
            gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
            // The test drops its own reference once the clipboard has been given the image.
            g_object_unref(pixbuf);
            set.set_value();
        }));
        set.get_future().wait();
        open(app, "main", url("/clip.html"));
        auto report = inbox.take("report");
        ASSERT_TRUE(report);
        // The image is handed to the page as a resource id, a non-negative number.
        ASSERT_TRUE((*report)["rid"].is_number_unsigned()) << *report;
        EXPECT_EQ((*report)["size"], (Json{{"width", 2}, {"height", 1}}));
        // All four channels come back as set, including the alpha of 128.
        EXPECT_EQ((*report)["rgba"], Json({255, 0, 0, 255, 0, 0, 255, 128}));
    });
}

// A command that closes its window while a batch is handed out (here by running the
// main loop until the window is gone, as a modal dialog would) ends the batch: the calls
// after it reach no command.
TEST_F(GtkTest, CallsAfterOneThatClosedTheWindowReachNoCommand) {
    // close destroys its own window, then keeps the main loop running from inside the command
    // until the window's view no longer answers, and only then replies.
    commands = [&](Invocation& inv) {
        if (inv.command != "close") return false;
        bool gone = false;
        EXPECT_TRUE(destroy_window(inv.window).ok());
        // Each iteration blocks until something is dispatched; the 1000 cap keeps the loop from
        // running forever if the window never goes.
        for (int i = 0; i < 1000 && !gone; ++i) {
            g_main_context_iteration(nullptr, TRUE);
            gone = !webview_url(inv.window).ok();
        }
        inbox.put("closed", gone);
        inv.reply.resolve(nullptr);
        return true;
    };
    // 'first' goes alone, so 'close' and the three 'after-close' calls share one batch.
    page("/close.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        D.invoke('first');
        D.invoke('close');   // sent while 'first' is unanswered: in a batch, with the rest
        for (let i = 0; i < 3; i++) D.invoke('after-close');
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/close.html"));
        // The window was gone before close answered.
        EXPECT_EQ(inbox.take("closed"), Json(true));
        // 'after-close' is handled by no command, so it would show up in inbox if it ran; none may
        // arrive within a second.
        EXPECT_FALSE(inbox.take("after-close", 1s));
    });
}

// A page of another origin in the same view gets no late answer, even one that takes
// over the bridge's lookups to catch it.
TEST_F(GtkTest, LateAnswerReachesNoPageOfAnotherOrigin) {
    // Held replies, filled by the command handler and answered from the run body.
    std::mutex held_mutex;
    std::vector<Reply> held;
    commands = [&](Invocation& inv) {
        if (inv.command != "hold") return false;
        std::lock_guard<std::mutex> lock(held_mutex);
        held.push_back(inv.reply);
        inbox.put("held");
        return true;
    };
    // 'first' goes alone, so hold goes in a batch.
    page("/own.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        const first = D.invoke('first');
        D.invoke('hold');   // sent while 'first' is unanswered: in a batch
    )js");
    // The other page patches Map.prototype.get so that any key with no entry yields a fake entry
    // whose resolvers record what they get. If a late answer were looked up through
    // Map.prototype.get under a key this page does not hold, it would land in caught.
    page("/other.html", R"js(
        const D = window.__OVELO_DESKTOP__, caught = [], get = Map.prototype.get;
        const keep = (v) => caught.push(v);
        Map.prototype.get = function (key) {
          return get.call(this, key) || { key, open: 9, resolves: Array(9).fill(keep), rejects: Array(9).fill(keep) };
        };
        // Reports what it caught once the test answers its own held call.
        D.invoke('hold').then(() => D.invoke('report', { caught }));
    )js");
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/own.html"));
        ASSERT_TRUE(inbox.take("held"));
        // The same window now shows a page of another origin.
        ASSERT_TRUE(load_webview_url(window, "ovelo://localhost:8123/other.html").ok());  // another origin
        // The other page's hold arrives second, so held[1] is its reply.
        ASSERT_TRUE(inbox.take("held"));
        {
            // In this order, so the other page's answer comes after the first page's would.
            std::lock_guard<std::mutex> lock(held_mutex);
            ASSERT_EQ(held.size(), 2u);
            // The first page's answer goes out after that page has been replaced.
            held[0].resolve("for the first page only");
            held[1].resolve(nullptr);
        }
        // The first page's late answer reached nothing in the other page.
        EXPECT_EQ(inbox.take("report"), (Json{{"caught", Json::array()}}));
    });
}

// A data: URL iframe runs in an origin of its own. Inside it the bridge must be missing, reaching
// the parent's bridge is blocked, and a guessed post to the message handler is refused. The frame
// passes its findings to the parent with postMessage, and the parent reports them.
TEST_F(GtkTest, FrameOfAnotherOriginHasNoWayToTheCommands) {
    page("/frames.html", R"js(
        const inner = `<script>
          const r = { api: typeof window.__OVELO_DESKTOP__ };
          try { r.parentApi = typeof parent.__OVELO_DESKTOP__; } catch (e) { r.parentApi = 'blocked'; }
          const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovelo_ipc;
          const guess = 'f'.repeat(64) + '\\n{}\\nframe-call';   // the bridge's form, a guessed secret
          (h ? h.postMessage(guess).then(x => ({ answered: x }), e => ({ refused: JSON.parse(e.message) }))
             : Promise.resolve('no channel'))
            .then(x => { r.post = x; parent.postMessage(r, '*'); });
        <\/script>`;
        addEventListener('message', e => window.__OVELO_DESKTOP__.invoke('report', e.data));
        const f = document.createElement('iframe');
        f.src = 'data:text/html,' + encodeURIComponent(inner);
        document.body.appendChild(f);
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/frames.html"));
        auto report = inbox.take("report");
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["api"], "undefined");
        EXPECT_EQ((*report)["parentApi"], "blocked");
        ASSERT_TRUE((*report)["post"].is_object()) << report->dump();
        EXPECT_EQ((*report)["post"], (Json{{"refused", "IPC call refused: it did not come from the page's bridge"}}));
        // The guessed call never reached any command.
        EXPECT_EQ(inbox.count("frame-call"), 0u);
    });
}

// The ping listener removes itself after its first event. echo is emitted by the page and heard by
// its own listener, and done makes the page report every ping it heard.
TEST_F(GtkTest, ListenersHearEmittedEventsUntilRemoved) {
    page("/events.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        const pings = [];
        (async () => {
          const unlisten = await D.listen('ping', e => {
            pings.push(e.payload);
            D.invoke('ping-seen', { event: e.event, payload: e.payload });
            if (pings.length === 1) unlisten().then(() => D.invoke('unlistened'));
          });
          await D.listen('echo', e => D.invoke('echo-seen', e.payload));
          await D.listen('done', () => D.invoke('report', { pings }));
          await D.invoke('listening');
          await D.emit('echo', { from: 'page' });
        })();
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/events.html"));
        // Waiting for 'listening' makes sure all three listeners are in place before anything is
        // emitted.
        ASSERT_TRUE(inbox.take("listening"));
        EXPECT_EQ(inbox.take("echo-seen"), (Json{{"from", "page"}}));
        ASSERT_TRUE(emit_event(app, "ping", Json{{"n", 1}}).ok());
        EXPECT_EQ(inbox.take("ping-seen"), (Json{{"event", "ping"}, {"payload", {{"n", 1}}}}));
        // The second ping is sent only after unlisten has finished, so it must not be heard.
        ASSERT_TRUE(inbox.take("unlistened"));
        ASSERT_TRUE(emit_event(app, "ping", Json{{"n", 2}}).ok());
        ASSERT_TRUE(emit_event(app, "done", nullptr).ok());
        auto report = inbox.take("report");
        ASSERT_TRUE(report);
        // Only the first ping's payload was heard.
        EXPECT_EQ((*report)["pings"], Json::array({{{"n", 1}}}));
    });
}

// The strict page's policy forbids scripts, so its inline script does not run. The probe start-up
// script runs on both pages and reports the path, whether the inline script ran, and the status of
// a missing file.
TEST_F(GtkTest, OwnOriginPagesCarryTheirPolicyAndMissesAreNotFound) {
    const std::string inline_script = "window.ranInline = true;";
    page("/strict.html", inline_script, "script-src 'none'");
    page("/open.html", inline_script);
    // Start-up scripts are the shell's own and run whatever the page's policy says.
    const std::string probe = R"js(
        addEventListener('load', async () => {
          const miss = await fetch('/missing.js').then(r => r.status, e => String(e));
          window.__OVELO_DESKTOP__.invoke('report', { path: location.pathname, ran: window.ranInline === true, miss });
        });
    )js";
    run([&](const AppHandle& app) {
        for (const char* label : {"strict", "open"}) {
            WindowOptions options;
            options.label = label;
            options.url = url("/" + std::string(label) + ".html");
            // The probe comes in as a window start-up script rather than page content.
            options.init_scripts = {probe};
            ASSERT_TRUE(build_webview_window(app, std::move(options)).ok());
            auto report = inbox.take("report");
            ASSERT_TRUE(report) << label;
            EXPECT_EQ((*report)["path"], "/" + std::string(label) + ".html");
            // ranInline is set only where the inline script was allowed, that is on the open page.
            EXPECT_EQ((*report)["ran"], std::string(label) == "open") << label;
            // A path the shell does not serve must give status 404 on either page.
            EXPECT_EQ((*report)["miss"], 404) << label;
        }
    });
}

// The page opens a new window and then tries to leave for a page the handler refuses; each handler
// reports what it saw through inbox.
TEST_F(GtkTest, NavigationsAndNewWindowsGoThroughTheirHandlers) {
    page("/nav.html", R"js(
        window.__OVELO_DESKTOP__.invoke('loaded').then(() => {
          window.open('http://new-window.invalid/a');
          location.href = 'http://refused.invalid/';
        });
    )js",
         std::nullopt, "Nav title");
    run([&](const AppHandle& app) {
        WindowOptions options;
        options.label = "main";
        options.url = url("/nav.html");
        // Only targets of the ovelo scheme are allowed, so the page's own load passes and
        // refused.invalid is stopped.
        options.on_navigation = [this](const Url& target) {
            inbox.put("navigation", target.str());
            return target.scheme == "ovelo";
        };
        options.on_new_window = [this](const NewWindowRequest& request) { inbox.put("new-window", request.url.str()); };
        options.on_page_load = [this](const Webview&, const Url& target, PageLoadEvent event) {
            if (event == PageLoadEvent::Finished) inbox.put("finished", target.str());
        };
        options.on_title_changed = [this](const Webview&, const std::string& title) { inbox.put("title", title); };
        auto window = build_webview_window(app, std::move(options));
        ASSERT_TRUE(window.ok());

        // The first navigation the handler sees is the page's own load.
        EXPECT_EQ(inbox.take("navigation"), url("/nav.html"));
        ASSERT_TRUE(inbox.take("loaded"));
        EXPECT_EQ(inbox.take("new-window"), "http://new-window.invalid/a");
        EXPECT_EQ(inbox.take("navigation"), "http://refused.invalid/");
        EXPECT_EQ(inbox.take("finished"), url("/nav.html"));
        EXPECT_EQ(inbox.take("title"), "Nav title");
        // The view still shows the first page, since the refused navigation never loaded.
        EXPECT_EQ(webview_url(*window).value(), url("/nav.html"));  // the refused page never loaded
        // Exactly two navigations reached the handler: the page's load and the refused one. The
        // new window's URL went to on_new_window instead.
        EXPECT_EQ(inbox.count("navigation"), 2u);
    });
}

TEST_F(GtkTest, CrashedWebProcessIsReportedAndReloadBringsThePageBack) {
    page("/crash.html", "window.__OVELO_DESKTOP__.invoke('loaded');");
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/crash.html"));
        ASSERT_TRUE(inbox.take("loaded"));
        // The failure handler is added on the native view; it records kind and, when present,
        // details as [reason, exit_code].
        ASSERT_TRUE(with_native_webview(window, [this](NativeWebview& native) {
                        auto st = native.add_process_failed_handler([this](const ProcessFailedArgs* args) {
                            Json seen{{"kind", args->kind.value()}};
                            // details is optional; when missing, the entry holds kind alone, as
                            // the last check expects.
                            if (args->details) seen["details"] = {args->details->reason, args->details->exit_code};
                            inbox.put("failed", seen);
                            return ok_status();
                        });
                        EXPECT_TRUE(st.ok());
                    }).ok());

        // The name is cut to fifteen characters, the length Linux keeps of a process name.
        auto web_processes = descendants_named("WebKitWebProces");
        ASSERT_EQ(web_processes.size(), 1u);
        // Killing the page's single web process triggers the failure handler.
        kill(web_processes[0], SIGKILL);
        EXPECT_EQ(inbox.take("failed"), (Json{{"kind", 1}, {"details", {3, 0}}}));  // renderer crashed

        // After reload the page runs again, and its 'loaded' call shows the bridge works once
        // more.
        ASSERT_TRUE(reload_webview(window).ok());
        EXPECT_TRUE(inbox.take("loaded"));  // page and bridge are back

        // WebKitGTK never reports its browser process; the hook stands in for it.
        ASSERT_TRUE(run_on_ui_thread(app, [&] {
                        // The hook raises a failure of kind 0 with no details and returns how many
                        // handlers ran, or nothing.
                        auto ran = gtk_test_raise_process_failed(window, ProcessFailedArgs{0, std::nullopt});
                        inbox.put("hook", ran ? Json(*ran) : Json(nullptr));
                    }).ok());
        // Exactly the one handler added above ran.
        EXPECT_EQ(inbox.take("hook"), 1);
        // With no details given, the entry holds the kind alone.
        EXPECT_EQ(inbox.take("failed"), (Json{{"kind", 0}}));
    });
}

}  // namespace
}  // namespace gtk_test
