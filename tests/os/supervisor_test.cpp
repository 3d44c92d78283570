// The process supervisor, with real processes: a process forked from the test plays
// the shell (it starts the supervisor while it has one thread), starts a tree through
// it, and then ends in one of the ways a shell can end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "os_test_util.h"
#include "platform/os.h"

namespace os = platform::os;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostest::TempDir;

namespace {

// A server that ignores SIGTERM, with a grandchild in a session of its own that
// ignores SIGTERM and SIGHUP, and a detached process (double fork, own session) whose
// parent left at once; each writes its pid to a file once its traps are set.
constexpr const char* kStubbornTree = R"(
trap '' TERM HUP
setsid sh -c 'trap "" TERM HUP; echo $$ > grandchild.tmp; mv grandchild.tmp grandchild; while :; do sleep 1; done' &
( setsid sh -c 'trap "" TERM HUP; echo $$ > detached.tmp; mv detached.tmp detached; while :; do sleep 1; done' & )
echo $$ > server.tmp; mv server.tmp server
while :; do sleep 1; done
)";

constexpr const char* kMarkerVar = "OVELO_TREE_TEST_MARK";

os::Command tree_command(const TempDir& dir) {
    os::Command c = os::new_process("/bin/sh");
    os::process_arg(c, "-c");
    os::process_arg(c, kStubbornTree);
    c.cwd = dir.path();
    c.new_process_group = true;
    c.supervised = true;
    // The folder's name is fresh for every test: only this tree carries it.
    c.env.emplace_back(kMarkerVar, dir.path().string());
    c.tree_marker_var = kMarkerVar;
    return c;
}

bool tree_started(const TempDir& dir) {
    return fs::exists(dir / "server") && fs::exists(dir / "grandchild") && fs::exists(dir / "detached");
}

int read_pid(const fs::path& p) {
    int pid = 0;
    std::istringstream(ostest::read_file(p)) >> pid;
    return pid;
}

// Runs `body` in a forked process that first starts its supervisor; gives its pid.
pid_t fork_shell(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(os::start_process_supervisor() ? body() : 90);
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// The tree a fake shell started: supervisor, server, grandchild, detached process.
struct Tree {
    pid_t supervisor = 0;
    pid_t server = 0;
    pid_t grandchild = 0;
    pid_t detached = 0;
    bool gone_within(std::chrono::milliseconds limit, bool with_supervisor = true) const {
        return ostest::eventually(
            [&] {
                return !(with_supervisor && ostest::process_alive(supervisor)) && !ostest::process_alive(server) &&
                       !ostest::process_alive(grandchild) && !ostest::process_alive(detached);
            },
            limit);
    }
    // After a failed check: nothing of the tree outlives the test.
    void kill_survivors() const {
        for (pid_t p : {supervisor, server, grandchild, detached})
            if (p > 0 && ostest::process_alive(p)) ::kill(p, SIGKILL);
    }
};

Tree wait_for_tree(const TempDir& dir, pid_t shell) {
    Tree t;
    EXPECT_TRUE(ostest::eventually([&] { return tree_started(dir); }, 10s));
    t.server = read_pid(dir / "server");
    t.grandchild = read_pid(dir / "grandchild");
    t.detached = read_pid(dir / "detached");
    t.supervisor = parent_of(t.server);
    EXPECT_EQ(parent_of(t.supervisor), shell) << "the server's parent is the shell's supervisor";
    EXPECT_NE(::getsid(t.server), ::getsid(t.grandchild)) << "the grandchild has a session of its own";
    EXPECT_EQ(parent_of(t.detached), t.supervisor) << "the orphaned detached process went to the supervisor";
    return t;
}

enum class End { Stop, Exit, SigKill, SupervisorTerm, SupervisorKilled };

struct EndCase {
    const char* label;
    End how;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class SupervisedTree : public ::testing::TestWithParam<EndCase> {};

TEST_P(SupervisedTree, EndsWithTheShell) {
    const End how = GetParam().how;
    TempDir dir;
    const fs::path stopped = dir / "stopped";
    const pid_t shell = fork_shell([&] {
        auto child = os::spawn_process(tree_command(dir));
        if (!child) return 2;
        // Until the test has seen the tree as it stands.
        while (!fs::exists(dir / "go")) std::this_thread::sleep_for(10ms);
        if (how == End::Exit) return 0;  // ends without stopping anything
        if (how == End::SupervisorKilled) {
            // The shell learns of it at once and ends what is left with its own means.
            auto watch = child->exit_watch();
            if (!watch) return 3;
            auto event = watch->wait();
            if (!event || *event != os::ExitWatch::Event::SupervisorLost) return 4;
            os::kill_process_tree(*child);
            // The supervisor was this process's child: it is reaped, not left a zombie.
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) return 5;
            return 0;
        }
        if (how == End::Stop) {
            const auto start = std::chrono::steady_clock::now();
            os::kill_process_tree(*child);
            const auto took = std::chrono::steady_clock::now() - start;
            auto status = child->try_wait();
            std::ofstream(stopped) << (status.ok() && *status ? (*status)->to_string() : "no status") << "\n"
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
            return 0;
        }
        for (;;) ::pause();
    });
    ASSERT_GT(shell, 0);
    const Tree tree = wait_for_tree(dir, shell);
    ostest::write_file(dir / "go", "");

    if (how == End::SigKill) ::kill(shell, SIGKILL);
    if (how == End::SupervisorKilled) ::kill(tree.supervisor, SIGKILL);  // as the server's own tree could
    if (how == End::SupervisorTerm) {
        ::kill(tree.supervisor, SIGTERM);
        // The shell outlives its supervisor; its tree does not.
        EXPECT_TRUE(tree.gone_within(5s));
        EXPECT_TRUE(ostest::process_alive(shell));
        ::kill(shell, SIGKILL);
    }
    const int code = exit_code_of(shell);
    EXPECT_TRUE(tree.gone_within(5s)) << "server " << tree.server << ", grandchild " << tree.grandchild;
    tree.kill_survivors();

    if (how == End::SupervisorKilled) {
        EXPECT_EQ(code, 0) << "the loss was seen and the stop ran";
    }
    if (how == End::Stop) {
        EXPECT_EQ(code, 0);
        std::istringstream report(ostest::read_file(stopped));
        std::string status_line;
        long took_ms = 0;
        std::getline(report, status_line);
        report >> took_ms;
        EXPECT_EQ(status_line, "signal: 9 (SIGKILL)") << "the server ignored SIGTERM";
        EXPECT_GE(took_ms, 1900) << "the grace comes first";
        EXPECT_LT(took_ms, 5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, SupervisedTree,
                         ::testing::Values(EndCase{"StopOfTheTree", End::Stop},
                                           EndCase{"ShellExitsWithoutStop", End::Exit},
                                           EndCase{"ShellKilled", End::SigKill},
                                           EndCase{"SupervisorTerminated", End::SupervisorTerm},
                                           EndCase{"SupervisorKilled", End::SupervisorKilled}),
                         [](const auto& info) { return std::string(info.param.label); });

// What a supervised child is given: arguments, environment, folder, streams, and
// an exit status the shell can read; a kill reaches it.
TEST(SupervisedChild, IsStartedLikeADirectChild) {
    TempDir dir;
    const fs::path out = dir / "out.txt";
    const pid_t shell = fork_shell([&] {
        os::Command c = os::new_process("sh");
        os::process_arg(c, "-c");
        os::process_arg(c,
                        "printf '%s|%s|%s|%s\\n' \"$1\" \"$OVELO_SUPERVISED_TEST\" \"$(pwd)\" \"$PPID\"; "
                        "echo to-stderr >&2; read line || echo stdin-empty; exit 7");
        os::process_arg(c, "sh");
        os::process_arg(c, "first arg");
        c.env.emplace_back("OVELO_SUPERVISED_TEST", "value with blanks");
        c.cwd = dir.path();
        c.stdin_ = os::Stdio::null();
        auto file = os::open_append(out);
        if (!file) return 2;
        auto dup = file->duplicate();
        if (!dup) return 2;
        c.stdout_ = os::Stdio::from(std::move(file.value()));
        c.stderr_ = os::Stdio::from(std::move(dup.value()));
        c.supervised = true;
        auto child = os::spawn_process(std::move(c));
        if (!child) return 3;
        auto status = child->wait();
        if (!status || status->to_string() != "exit code: 7") return 4;

        os::Command sleeper = os::new_process("sleep");
        os::process_arg(sleeper, "30");
        sleeper.supervised = true;
        auto sleeping = os::spawn_process(std::move(sleeper));
        if (!sleeping) return 5;
        auto running = sleeping->try_wait();
        if (!running || running->has_value()) return 6;
        if (!sleeping->kill()) return 7;
        auto killed = sleeping->wait();
        if (!killed || killed->to_string() != "signal: 9 (SIGKILL)") return 8;
        return 0;
    });
    ASSERT_GT(shell, 0);
    EXPECT_EQ(exit_code_of(shell), 0);
    const std::string text = ostest::read_file(out);
    const std::string prefix = "first arg|value with blanks|" + dir.path().string() + "|";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const pid_t reported_parent = std::stoi(text.substr(prefix.size()));
    EXPECT_NE(reported_parent, shell) << "the supervisor, not the shell, is the parent";
    EXPECT_NE(text.find("to-stderr\nstdin-empty\n"), std::string::npos) << text;
}

TEST(SupervisedChild, ReportsAFailedStart) {
    const pid_t shell = fork_shell([] {
        os::Command c = os::new_process("/nonexistent/program");
        c.supervised = true;
        auto child = os::spawn_process(std::move(c));
        return !child && child.error().find("os error 2") != std::string::npos ? 0 : 1;
    });
    ASSERT_GT(shell, 0);
    EXPECT_EQ(exit_code_of(shell), 0);
}

// Without a supervisor the stop still reaches a grandchild that left the group and the
// session, as long as its parent runs, and, through the tree's marker, a detached
// process whose parent is long gone.
TEST(UnsupervisedStop, ReachesAGrandchildInASessionOfItsOwnAndADetachedProcess) {
    TempDir dir;
    os::Command c = tree_command(dir);
    c.supervised = false;
    auto child = os::spawn_process(std::move(c));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(ostest::eventually([&] { return tree_started(dir); }, 10s));
    Tree tree;
    tree.grandchild = read_pid(dir / "grandchild");
    tree.detached = read_pid(dir / "detached");
    EXPECT_NE(parent_of(tree.detached), static_cast<pid_t>(child->id()));
    os::kill_process_tree(*child);
    EXPECT_TRUE(tree.gone_within(5s, false)) << "grandchild " << tree.grandchild << ", detached " << tree.detached;
    tree.kill_survivors();
}

// The watch wakes when the child ends, not at a later poll; one made after the end
// reports it at once.
TEST(ExitWatch, WakesWhenTheChildEnds) {
    for (bool supervised : {false, true}) {
        const pid_t shell = fork_shell([supervised] {
            os::Command c = os::new_process("sleep");
            os::process_arg(c, "30");
            c.supervised = supervised;
            auto child = os::spawn_process(std::move(c));
            if (!child) return 2;
            auto watch = child->exit_watch();
            if (!watch) return 3;
            auto woke = std::async(std::launch::async, [&] { return watch->wait(); });
            if (woke.wait_for(200ms) != std::future_status::timeout) return 4;  // not before the end
            if (!child->kill()) return 5;
            if (woke.wait_for(10s) != std::future_status::ready) return 6;
            auto event = woke.get();
            if (!event || *event != os::ExitWatch::Event::Exited) return 7;
            if (!child->wait()) return 8;
            auto late = child->exit_watch();
            if (!late) return 9;
            auto again = late->wait();
            return again && *again == os::ExitWatch::Event::Exited ? 0 : 10;
        });
        ASSERT_GT(shell, 0);
        EXPECT_EQ(exit_code_of(shell), 0) << (supervised ? "supervised" : "direct child");
    }
}

}  // namespace
