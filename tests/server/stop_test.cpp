// Holding and stopping the server's whole process tree.
#include <gtest/gtest.h>

#include "lib/server.h"
#include "server_test_util.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace os = platform::os;

namespace {

// Keeps the two pids apart from the Child handle: the handle is moved into a guard, and the pids
// are still needed afterwards to check that both processes are gone.
struct Tree {
    os::Child server;
    int server_pid = 0;
    int grandchild_pid = 0;
};

// The tree fixture: a server with a grandchild that ignores SIGTERM, in the server's group.
Tree start_tree(const ostest::TempDir& dir) {
    // The fixture writes the server's pid and then the grandchild's pid to this file, so the file
    // appearing means both are running.
    const fs::path pids = dir / "pids";
    os::Command c = os::new_process("node");
    os::process_arg(c, servertest::fixture("tree-server.cjs").string());
    os::process_arg(c, pids.string());
    // The server leads its own process group, which the grandchild joins, so the whole tree can be
    // stopped as one group.
    c.new_process_group = true;
    auto child = os::spawn_process(std::move(c));
    EXPECT_TRUE(child.ok()) << child.error();
    Tree t{std::move(child.value())};
    EXPECT_TRUE(ostest::eventually([&] { return fs::exists(pids); }, 20s));
    std::istringstream(ostest::read_file(pids)) >> t.server_pid >> t.grandchild_pid;
    // The first pid must be the spawned child itself; a mismatch would mean the file came from
    // some other process.
    EXPECT_EQ(t.server_pid, static_cast<int>(t.server.id()));
    EXPECT_TRUE(ostest::process_alive(t.grandchild_pid));
    return t;
}

// The server is checked once, with no waiting, since stopping it must already have finished; the
// grandchild gets up to 2 s to disappear.
bool tree_gone(const Tree& t) {
    return !ostest::process_alive(t.server_pid) &&
           ostest::eventually([&] { return !ostest::process_alive(t.grandchild_pid); }, 2s);
}

TEST(ServerStop, EndsTheWholeTreeAndEmptiesTheGuardForGood) {
    ostest::TempDir dir;
    Tree t = start_tree(dir);
    ovelo::ServerProcessGuard guard(std::move(t.server));
    ovelo::stop_server_process(guard);
    // A stop leaves the guard empty, so the second call below has no child to act on.
    EXPECT_FALSE(guard.child.has_value());
    EXPECT_TRUE(tree_gone(t));
    ovelo::stop_server_process(guard);  // nothing left to do
    EXPECT_FALSE(guard.child.has_value());
}

TEST(ServerStop, ReleasingTheGuardStopsTheServer) {
    ostest::TempDir dir;
    Tree t = start_tree(dir);
    { ovelo::ServerProcessGuard guard(std::move(t.server)); }
    EXPECT_TRUE(tree_gone(t));
}

TEST(ServerStop, AServerThatEndedAlreadyIsStoppedQuietly) {
    os::Command c = os::new_process("sh");
    os::process_arg(c, "-c");
    os::process_arg(c, "exit 5");
    c.new_process_group = true;
    auto child = os::spawn_process(std::move(c));
    ASSERT_TRUE(child.ok());
    const int pid = static_cast<int>(child->id());
    // The shell exits with code 5 by itself; waiting for that makes the stop below meet a process
    // that has already ended.
    ASSERT_TRUE(ostest::eventually([&] { return !ostest::process_alive(pid); }));
    ovelo::ServerProcessGuard guard(std::move(child.value()));
    const auto start = std::chrono::steady_clock::now();
    ovelo::stop_server_process(guard);
    // With nothing left to signal, the stop must not wait out any grace period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(guard.child.has_value());
}

TEST(ServerStop, AnEmptyGuardIsFine) {
    // A default-constructed guard holds no child at all.
    ovelo::ServerProcessGuard guard;
    ovelo::stop_server_process(guard);
    EXPECT_FALSE(guard.child.has_value());
}

}  // namespace
