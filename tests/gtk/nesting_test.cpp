// Arguments nested deeper than the bridge decodes are refused before they are parsed, with
// the stack the system gives the UI thread and with a 4 MiB one.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "harness.h"

namespace gtk_test {
namespace {

using namespace platform;

// Registers an echo command, loads a page that sends it arguments of growing depth, and checks
// what the page reports: 1000 levels come back whole, 1001 and 39000 levels are refused with
// kTooDeep, and a refused call leaves later calls working. The test then reruns itself in a child
// process under a 4 MiB stack limit, and kSmallStackRun marks that child so it does not spawn
// another.
constexpr char kTooDeep[] = "IPC arguments are nested too deeply (more than 1000 levels)";
constexpr char kSmallStackRun[] = "OVELO_TEST_SMALL_STACK_RUN";

TEST_F(GtkTest, ArgumentsNestedBeyondTheLimitAreRefusedBeforeParsing) {
    // Any command but echo returns false; echo resolves with its own arguments, so the page can
    // measure how deep the reply is.
    commands = [](Invocation& inv) {
        if (inv.command != "echo") return false;
        inv.reply.resolve(inv.args);
        return true;
    };
    page("/deep.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        // { a: [[…]] } with `levels` levels in all, the arguments' object counted.
        const nested = (levels) => {
          let x = [];
          for (let i = 2; i < levels; i++) x = [x];
          return { a: x };
        };
        const depth = (v) => { let n = 0; for (; v !== null && typeof v === 'object'; v = Array.isArray(v) ? v[0] : v.a) n++; return n; };
        const settle = (p) => p.then((v) => ({ depth: depth(v) }), (e) => ({ refused: e }));
        (async () => {
          const out = {};
          out.limit = await settle(D.invoke('echo', nested(1000)));
          out.over = await settle(D.invoke('echo', nested(1001)));
          out.deep = await settle(D.invoke('echo', nested(39000)));
          // Made in one turn: the first goes alone, the other two in one batch, refused together.
          const calls = [D.invoke('echo', { n: 1 }), D.invoke('echo', { n: 2 }), D.invoke('echo', nested(39000))];
          out.together = await Promise.all(calls.map(settle));
          out.after = await settle(D.invoke('echo', { n: 3 }));
          await D.invoke('report', out);
        })();
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/deep.html"));
        auto report = inbox.take("report");
        ASSERT_TRUE(report);
        const Json refused = {{"refused", kTooDeep}};
        // nested(1000) starts with one empty array, wraps it 998 times for i = 2..999, then adds
        // the object: 1 + 998 + 1 = 1000 levels.
        EXPECT_EQ((*report)["limit"], (Json{{"depth", 1000}}));
        EXPECT_EQ((*report)["over"], refused);
        EXPECT_EQ((*report)["deep"], refused);
        // The plain { n: 2 } shares its batch with the deep call, so it gets the same refusal.
        EXPECT_EQ((*report)["together"], (Json::array({Json{{"depth", 1}}, refused, refused})));
        EXPECT_EQ((*report)["after"], (Json{{"depth", 1}}));
    });

    // Once more in a child whose main (UI) thread has a 4 MiB stack; a parse of the deep
    // arguments there would end it by SIGSEGV.
    if (std::getenv(kSmallStackRun) != nullptr) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // ulimit -s takes KiB, so 4096 is 4 MiB; the echoed exit status shows whether the child
    // crashed.
    const std::string out = sh(fmt::format("ulimit -s 4096 && {}=1 '{}' --gtest_filter={}.{} 2>&1; echo \"exit $?\"",
                                           kSmallStackRun, exe, test->test_suite_name(), test->name()));
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace gtk_test
