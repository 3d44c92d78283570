// Environment, arguments and child processes with real programs.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os_test_util.h"
#include "platform/os.h"

namespace os = platform::os;
using namespace std::chrono_literals;
using ostest::TempDir;

namespace {

// sh running `script`, its output appended to `out`.
os::Command shell_script(const std::string& script, const std::filesystem::path& out) {
    // sh -c takes the script as program text, and the "sh" after it becomes $0. Any argument the
    // caller appends later arrives as $1, $2 and so on, which the "$@" loop in the arguments test
    // relies on.
    os::Command c = os::new_process("/bin/sh");
    os::process_arg(c, "-c");
    os::process_arg(c, script);
    os::process_arg(c, "sh");
    auto file = os::open_append(out);
    // A failed open is recorded but the command is still returned, with stdout_ left as this
    // helper found it.
    EXPECT_TRUE(file.ok()) << file.error();
    if (file) c.stdout_ = os::Stdio::from(std::move(file.value()));
    return c;
}

// Spawns and waits. Any failure becomes a recorded test failure plus a default ExitStatus, so
// callers can compare the result without checking for errors.
os::ExitStatus run(os::Command c) {
    auto child = os::spawn_process(std::move(c));
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child) return {};
    auto status = child->wait();
    EXPECT_TRUE(status.ok());
    return status.ok() ? *status : os::ExitStatus{};
}

// A variable set to an empty value is present and gives "". A value that is not valid UTF-8 is
// reported as nullopt, the same as an unset variable.
TEST(Environment, ValueOnlyWhenPresentAndValidUtf8) {
    ::setenv("OVELO_OS_TEST_VALUE", "caf\xC3\xA9", 1);
    ::setenv("OVELO_OS_TEST_EMPTY", "", 1);
    ::setenv("OVELO_OS_TEST_BAD", "caf\xE9", 1);
    ::unsetenv("OVELO_OS_TEST_ABSENT");
    EXPECT_EQ(os::env_var("OVELO_OS_TEST_VALUE"), "caf\xC3\xA9");
    EXPECT_EQ(os::env_var("OVELO_OS_TEST_EMPTY"), "");
    EXPECT_EQ(os::env_var("OVELO_OS_TEST_BAD"), std::nullopt);
    EXPECT_EQ(os::env_var("OVELO_OS_TEST_ABSENT"), std::nullopt);
}

TEST(ProcessInfo, ArgsIdExeAndRandomness) {
    const auto args = os::process_args();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("test_os"), std::string::npos);
    EXPECT_EQ(os::current_process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(os::current_exe().filename(), "test_os");
    EXPECT_TRUE(std::filesystem::is_regular_file(os::current_exe()));

    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(os::os_random_bytes(a).ok());
    ASSERT_TRUE(os::os_random_bytes(b).ok());
    // Two 32-byte draws that matched would mean the buffer was not filled. Equal random output is
    // not a realistic outcome.
    EXPECT_NE(a, b);
}

TEST(Files, AppendCreatesKeepsAndSharesThroughDuplicates) {
    TempDir dir;
    const auto log = dir / "server.log";
    {
        auto f = os::open_append(log);
        ASSERT_TRUE(f.ok()) << f.error();
        auto dup = f->duplicate();
        ASSERT_TRUE(dup.ok()) << dup.error();
        // Raw ::write on the native descriptors bypasses stream buffering. The expected text shows
        // that the duplicate writes after the original and that a second open appends instead of
        // truncating.
        ASSERT_EQ(::write(static_cast<int>(f->native()), "one\n", 4), 4);
        ASSERT_EQ(::write(static_cast<int>(dup->native()), "two\n", 4), 4);
    }
    {
        auto again = os::open_append(log);
        ASSERT_TRUE(again.ok());
        ASSERT_EQ(::write(static_cast<int>(again->native()), "three\n", 6), 6);
    }
    EXPECT_EQ(ostest::read_file(log), "one\ntwo\nthree\n");

    auto missing = os::open_append(dir / "no-such-folder" / "x.log");
    ASSERT_FALSE(missing.ok());
    // The error text is the system message followed by "(os error N)". Opening inside a folder
    // that does not exist gives error 2.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Spawn, ArgumentsArriveOneByOneWithoutAShell) {
    TempDir dir;
    const auto out = dir / "out.txt";
    // A shell would change each of these: a blank splits a word, $HOME expands, quotes are
    // stripped, * globs, ';' starts a second command, and an empty unquoted word disappears.
    const std::vector<std::string> args{"a b", "$HOME", "'q'", "\"dq\"", "*", "; echo pwned", ""};
    // Brackets around each argument keep empty ones and word boundaries visible in the output.
    os::Command c = shell_script("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", out);
    for (const auto& a : args) os::process_arg(c, a);
    EXPECT_TRUE(run(std::move(c)).success());
    EXPECT_EQ(ostest::read_file(out), "[a b]\n[$HOME]\n['q']\n[\"dq\"]\n[*]\n[; echo pwned]\n[]\n");
}

TEST(Spawn, EnvironmentIsInheritedWithOverridesInOrder) {
    TempDir dir;
    const auto out = dir / "env.txt";
    ::setenv("OVELO_OS_TEST_INHERITED", "kept", 1);
    ::setenv("OVELO_OS_TEST_REPLACED", "old", 1);
    os::Command c = shell_script(
        "printf '%s|%s|%s|%s\\n' \"$OVELO_OS_TEST_INHERITED\" \"$OVELO_OS_TEST_REPLACED\" \"$OVELO_OS_TEST_NEW\" "
        "\"$(env | grep -c '^OVELO_OS_TEST_NEW=')\"",
        out);
    // The entries are applied over the inherited environment in order. REPLACED overrides the
    // parent's "old", and the later NEW entry wins over the earlier one. grep -c shows that only
    // one NEW line reaches the child.
    c.env = {{"OVELO_OS_TEST_REPLACED", "new"}, {"OVELO_OS_TEST_NEW", "first"}, {"OVELO_OS_TEST_NEW", "second"}};
    EXPECT_TRUE(run(std::move(c)).success());
    EXPECT_EQ(ostest::read_file(out), "kept|new|second|1\n");
}

TEST(Spawn, WorkingFolderAndNullInput) {
    TempDir dir;
    const auto out = dir / "out.txt";
    std::filesystem::create_directory(dir / "work");
    // With stdin on the null device, cat reads end-of-file at once, so the output goes straight
    // from the pwd line to "end".
    os::Command c = shell_script("pwd; cat; echo end", out);
    c.cwd = dir / "work";
    c.stdin_ = os::Stdio::null();
    EXPECT_TRUE(run(std::move(c)).success());
    EXPECT_EQ(ostest::read_file(out), (dir / "work").string() + "\nend\n");
}

TEST(Spawn, StandardErrorThroughADuplicateHandle) {
    TempDir dir;
    const auto log = dir / "server.log";
    os::Command c = shell_script("echo out; echo err >&2; echo out2", log);
    auto err = os::open_append(log);
    ASSERT_TRUE(err.ok());
    // stdout and stderr are two separately opened append handles on one log. Because each write
    // appends, the lines land in the order written instead of overwriting each other.
    c.stderr_ = os::Stdio::from(std::move(err.value()));
    EXPECT_TRUE(run(std::move(c)).success());
    EXPECT_EQ(ostest::read_file(log), "out\nerr\nout2\n");
}

TEST(Spawn, BareNamesAreFoundInPathButNeverInTheCurrentFolder) {
    TempDir dir;
    ostest::write_script(dir / "ovelo-os-test-tool", "echo found\n");
    const auto out = dir / "out.txt";
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());

    // The current folder, spelled three ways in PATH, is never searched.
    os::Command here = os::new_process("ovelo-os-test-tool");
    here.env = {{"PATH", ":.:relative"}};
    auto refused = os::spawn_process(std::move(here));
    // The old folder is restored before any ASSERT can return early. Otherwise the test process
    // could stay inside the folder that TempDir then deletes.
    std::filesystem::current_path(old_cwd);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");

    // The child's PATH decides where a bare name is found.
    os::Command found = os::new_process("ovelo-os-test-tool");
    // The search uses the PATH in the command's env, not the test's own. /nonexistent yields
    // nothing, and the tool is found in dir.
    found.env = {{"PATH", "/nonexistent:" + dir.path().string()}};
    auto f = os::open_append(out);
    ASSERT_TRUE(f.ok());
    found.stdout_ = os::Stdio::from(std::move(f.value()));
    EXPECT_TRUE(run(std::move(found)).success());
    EXPECT_EQ(ostest::read_file(out), "found\n");
}

TEST(Spawn, FailuresCarryTheSystemText) {
    auto missing = os::spawn_process(os::new_process("/nonexistent/program"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    TempDir dir;
    os::Command c = os::new_process("/bin/true");
    c.cwd = dir / "missing";
    auto bad_cwd = os::spawn_process(std::move(c));
    ASSERT_FALSE(bad_cwd.ok());
    // Only the error number is pinned down here; the text before it is not compared.
    EXPECT_NE(bad_cwd.error().find("(os error 2)"), std::string::npos);
}

TEST(Child, ExitCodesSignalsAndWaiting) {
    TempDir dir;
    EXPECT_EQ(run(shell_script("exit 3", dir / "o")).to_string(), "exit code: 3");

    auto child = os::spawn_process(shell_script("sleep 30", dir / "o"));
    ASSERT_TRUE(child.ok());
    EXPECT_GT(child->id(), 0u);
    // While the child runs, try_wait succeeds with an empty optional.
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill().ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
    // Later checks give the same status; killing a reaped child does nothing to anyone.
    auto again = child->try_wait();
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ((*again)->to_string(), "signal: 9 (SIGKILL)");
    // Once the child has been reaped, kill reports an error instead of sending a signal.
    EXPECT_FALSE(child->kill().ok());
}

TEST(Child, NewProcessGroupOnRequest) {
    TempDir dir;
    for (bool own_group : {false, true}) {
        os::Command c = shell_script("sleep 30", dir / "o");
        c.new_process_group = own_group;
        auto child = os::spawn_process(std::move(c));
        ASSERT_TRUE(child.ok());
        const pid_t pid = static_cast<pid_t>(child->id());
        // With new_process_group, the child leads its own group, so its pgid equals its pid.
        // Without it, the child stays in the test's group.
        EXPECT_EQ(::getpgid(pid), own_group ? pid : ::getpgrp());
        os::kill_process_tree(*child);
        // This is checked at once, without polling, so kill_process_tree must have ended the child
        // before returning. A zombie already counts as not alive.
        EXPECT_FALSE(ostest::process_alive(pid));
    }
}

// A child that leaves a grandchild in its process group; the grandchild ignores SIGTERM.
struct Tree {
    os::Child child;
    pid_t grandchild = 0;
};

Tree start_tree(const TempDir& dir, const std::string& child_on_term) {
    const auto pid_file = dir / "grandchild.pid";
    // The case's TERM trap is set first. A grandchild sh that ignores TERM then execs sleep, so
    // the pid recorded through $! is the sleeping process. wait keeps the child running.
    os::Command c = shell_script(
        child_on_term + "; sh -c 'trap \"\" TERM; exec sleep 60' & echo $! > '" + pid_file.string() + "'; wait",
        dir / "o");
    // The child gets its own group so that signals sent to the group also reach the grandchild.
    c.new_process_group = true;
    auto child = os::spawn_process(std::move(c));
    EXPECT_TRUE(child.ok());
    Tree t{std::move(child.value())};
    // Waiting for the newline means echo has finished, so stoi never parses a partly written
    // number.
    EXPECT_TRUE(ostest::eventually([&] { return ostest::read_file(pid_file).find('\n') != std::string::npos; }));
    t.grandchild = std::stoi(ostest::read_file(pid_file));
    return t;
}

TEST(KillProcessTree, NothingOfTheTreeSurvives) {
    struct Case {
        const char* name;
        std::string child_on_term;
    };
    const Case cases[] = {
        {"child leaves on SIGTERM", "trap 'exit 0' TERM"},
        {"child ignores SIGTERM", "trap '' TERM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Tree t = start_tree(dir, c.child_on_term);
        const pid_t child_pid = static_cast<pid_t>(t.child.id());
        ASSERT_TRUE(ostest::process_alive(t.grandchild));
        const auto started = std::chrono::steady_clock::now();
        os::kill_process_tree(t.child);
        // This bounds how long kill_process_tree may spend on a child that ignores SIGTERM.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_FALSE(ostest::process_alive(child_pid));
        EXPECT_TRUE(ostest::eventually([&] { return !ostest::process_alive(t.grandchild); }, 1s));
        auto status = t.child.try_wait();
        ASSERT_TRUE(status.ok());
        // After kill_process_tree, the child's status has already been collected.
        EXPECT_TRUE(status->has_value());
    }
}

TEST(KillProcessTree, MembersOfTheGroupOutliveAChildThatEnded) {
    TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    // The child exits with 4 while its background sleep 60 keeps running in the group.
    os::Command c = shell_script("sleep 60 & echo $! > '" + pid_file.string() + "'; exit 4", dir / "o");
    c.new_process_group = true;
    auto child = os::spawn_process(std::move(c));
    ASSERT_TRUE(child.ok());
    std::optional<os::ExitStatus> ended;
    ASSERT_TRUE(ostest::eventually([&] {
        auto s = child->try_wait();
        // The status seen here must still be what wait returns later, after the group has been
        // killed.
        if (s.ok() && s->has_value()) ended = **s;
        return ended.has_value();
    }));
    EXPECT_EQ(ended->to_string(), "exit code: 4");
    const int grandchild = std::stoi(ostest::read_file(pid_file));
    ASSERT_TRUE(ostest::process_alive(grandchild));

    os::kill_process_tree(*child);
    EXPECT_TRUE(ostest::eventually([&] { return !ostest::process_alive(grandchild); }, 1s));
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->to_string(), "exit code: 4");
}

TEST(KillProcessTree, AChildThatEndedAlreadyIsQuiet) {
    TempDir dir;
    auto child = os::spawn_process(shell_script("exit 7", dir / "o"));
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child->wait().ok());
    // A second call on a child that was already reaped leaves its stored status unchanged.
    os::kill_process_tree(*child);
    os::kill_process_tree(*child);
    auto status = child->try_wait();
    ASSERT_TRUE(status.ok() && status->has_value());
    EXPECT_EQ((*status)->to_string(), "exit code: 7");
}

}  // namespace
