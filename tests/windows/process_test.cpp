// Child processes on Windows, run for real: command lines, environment, folders,
// standard streams, handle inheritance, exit codes and the program search.
#include "win_test_util.h"

#include <array>
#include <future>
#include <optional>
#include <vector>

namespace {

using namespace wintest;

// Each argument tests one Windows quoting rule: spaces, an empty argument, a tab, an embedded
// quote, a trailing backslash, backslashes before a quote, a folder ending in a backslash, escaped
// UTF-8 bytes, and shell metacharacters with a %PATH% that must not be expanded.
TEST(WinSpawn, ArgumentsArriveUnchangedThroughTheCommandLine) {
    TempDir tmp;
    const std::vector<std::string> args = {"plain",
                                           "two words",
                                           "",
                                           "tab\there",
                                           R"(quote"inside)",
                                           R"(trailing\)",
                                           R"(back\\"slashes)",
                                           R"(C:\Program Files\x\)",
                                           "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                           "a;b&c|d<e>f^g%PATH%"};
    // "args" picks the helper's mode and is not echoed back, so the expected output covers only
    // the test's own arguments.
    std::vector<std::string> all{"args"};
    all.insert(all.end(), args.begin(), args.end());
    const Ran ran = run(helper_command(all), tmp / "out.txt");
    std::string expected;
    // The helper brackets each argument on its own line, so an empty argument shows as "[]" and a
    // split or merged argument changes the line count.
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(ran.output, expected);
    EXPECT_TRUE(ran.status.success());
}

// The overrides spell the same two names in different cases; the child must end up with one
// variable per name, holding the last override given for it.
TEST(WinSpawn, EnvironmentOverridesReplaceInheritedNamesIgnoringCase) {
    TempDir tmp;
    const std::wstring inherited = L"from parent", kept = L"kept";
    // Set in this process for the test's scope; the expected "OVELO_TEST_KEPT=kept" shows that
    // inherited names with no override reach the child.
    ScopedEnv a(L"OVELO_TEST_MIXED", &inherited);
    ScopedEnv b(L"OVELO_TEST_KEPT", &kept);
    // Asking for both "OVELO_TEST_NEW" and "ovelo_test_new" checks that a lookup in either case
    // finds the same variable; the output lines follow this order.
    os::Command c = helper_command({"env", "OVELO_TEST_MIXED", "OVELO_TEST_KEPT", "OVELO_TEST_NEW", "ovelo_test_new"});
    // For example, "ovelo_test_mixed" is set to "first" and later "Ovelo_Test_Mixed" to another
    // value; the later one must replace the inherited "from parent" value and the earlier
    // override.
    c.env = {{"ovelo_test_mixed", "first"},
             {"OVELO_TEST_NEW", "1"},
             {"Ovelo_Test_Mixed", "last wins \xCE\xA9"},
             {"ovelo_test_NEW", "2"}};
    const Ran ran = run(std::move(c), tmp / "out.txt");
    // One variable per name, whatever the case of the override.
    EXPECT_EQ(ran.output,
              "OVELO_TEST_MIXED=last wins \xCE\xA9\nOVELO_TEST_KEPT=kept\nOVELO_TEST_NEW=2\novelo_test_new=2\n");
}

TEST(WinSpawn, WorkingFolderAndNullInput) {
    TempDir tmp;
    // The folder name mixes spaces with escaped UTF-8 bytes, so the working folder has to reach
    // the child without loss.
    const fs::path folder = tmp / from_utf8("w\xC3\xB6rk dir \xE2\x82\xAC");
    fs::create_directories(folder);
    os::Command c = helper_command({"cwd"});
    c.cwd = folder;
    EXPECT_EQ(run(std::move(c), tmp / "cwd.txt").output, text_of(folder) + "\n");
    // The null device gives an empty input at once.
    EXPECT_EQ(run(helper_command({"stdin"}), tmp / "stdin.txt").output, "stdin: 0 bytes\n");
}

TEST(WinSpawn, OutputAndErrorAppendToOneLogAcrossStarts) {
    TempDir tmp;
    const fs::path log = tmp / "server.log";
    // This existing text must survive both starts, so the handles must append and not truncate the
    // file.
    write_file(log, "earlier launch\n");
    for (const char* word : {"one", "two"}) {
        auto out = os::open_append(log);
        ASSERT_TRUE(out);
        // Standard error is a duplicate of the same append handle, so both streams land at the end
        // of one file. The order "one out, one err" depends on each child being waited for before
        // the next one starts.
        auto err = out->duplicate();
        ASSERT_TRUE(err);
        os::Command c = helper_command({"write", word});
        c.stdin_ = os::Stdio::null();
        c.stdout_ = os::Stdio::from(std::move(*out));
        c.stderr_ = os::Stdio::from(std::move(*err));
        c.creation_flags = CREATE_NO_WINDOW;
        auto child = os::spawn_process(std::move(c));
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->wait());
    }
    EXPECT_EQ(read_file(log), "earlier launch\none out\none err\ntwo out\ntwo err\n");
}

// An inheritable event exists while the child starts; spawn_process must still pass on only the
// standard handles.
TEST(WinSpawn, OnlyTheStandardHandlesAreInherited) {
    TempDir tmp;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // The handle value is passed as decimal text; the helper prints "open" or "closed" depending
    // on whether that value is a live handle in its own process.
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
    const Ran ran = run(helper_command({"handle", value}), tmp / "out.txt");
    EXPECT_EQ(ran.output, "closed\n");

    // The check itself sees an inherited handle: a plain CreateProcessW that inherits
    // every inheritable handle passes the event on.
    std::wstring line = L"\"" + helper().native() + L"\" handle " + std::wstring(value.begin(), value.end());
    // The control run writes to a separate file so its output cannot mix with the first run's
    // out.txt.
    auto out = os::open_append(tmp / "control.txt");
    ASSERT_TRUE(out);
    HANDLE out_handle = reinterpret_cast<HANDLE>(out->native());
    // With STARTF_USESTDHANDLES and bInheritHandles TRUE, the output handle must be inheritable
    // itself, or the control child would have no standard output.
    ASSERT_TRUE(::SetHandleInformation(out_handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_handle;
    si.hStdError = out_handle;
    PROCESS_INFORMATION pi{};
    // bInheritHandles TRUE hands over every inheritable handle, the event included, so the "open"
    // expected below shows that a "closed" result above is not a blind spot in the helper's check.
    ASSERT_TRUE(
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(event);
    out->close();
    EXPECT_EQ(read_file(tmp / "control.txt"), "open\n");
}

// Exit codes are unsigned 32-bit values and must come back without sign or truncation loss.
TEST(WinChild, FullThirtyTwoBitExitCodes) {
    TempDir tmp;
    struct Case {
        const char* code;
        std::uint32_t value;
        const char* text;
    };
    // From the cases, to_string prints codes up to 0x7fffffff in decimal (2147483647) and codes
    // with the top bit set in hex (0xc0000005, 0xffffffff).
    const Case cases[] = {
        {"0", 0, "exit code: 0"},
        {"7", 7, "exit code: 7"},
        {"0x7fffffff", 0x7fffffffu, "exit code: 2147483647"},
        {"0xc0000005", 0xc0000005u, "exit code: 0xc0000005"},
        {"0xffffffff", 0xffffffffu, "exit code: 0xffffffff"},
    };
    for (const auto& c : cases) {
        // Every case reuses out.txt; only the status is checked here.
        const Ran ran = run(helper_command({"exit", c.code}), tmp / "out.txt");
        EXPECT_EQ(ran.status.kind, os::ExitStatus::Kind::Code) << c.code;
        EXPECT_EQ(ran.status.code, c.value) << c.code;
        EXPECT_EQ(ran.status.to_string(), c.text);
        EXPECT_EQ(ran.status.success(), c.value == 0);
    }
}

// The watch wakes when the child ends; one made after the end reports it at once.
TEST(WinChild, ExitWatchWakesWhenTheChildEnds) {
    auto child = os::spawn_process(helper_command({"sleep"}));
    ASSERT_TRUE(child) << child.error();
    EndsAtScopeExit ends(*child);
    auto watch = child->exit_watch();
    ASSERT_TRUE(watch) << watch.error();
    // wait() blocks, so it runs on its own thread while the main thread checks whether it has
    // returned.
    auto woke = std::async(std::launch::async, [&] { return watch->wait(); });
    // A timeout after 200 ms shows that the watch did not wake while the sleeping helper was still
    // running.
    EXPECT_EQ(woke.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_TRUE(child->kill());
    ASSERT_EQ(woke.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto event = woke.get();
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ(*event, os::ExitWatch::Event::Exited);
    ASSERT_TRUE(child->wait());
    // This watch is made after wait() has already collected the child; it must report Exited at
    // once instead of blocking.
    auto late = child->exit_watch();
    ASSERT_TRUE(late);
    auto again = late->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, os::ExitWatch::Event::Exited);
}

// Output and error through one pipe, read to its end once the child has ended.
TEST(WinSpawn, OutputAndErrorThroughAPipe) {
    // first is the read end and second the write end; the test reads first and hands both copies
    // of second to the child.
    auto pipe = os::make_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    auto err = pipe->second.duplicate();
    ASSERT_TRUE(err);
    os::Command c = helper_command({"write", "piped"});
    c.stdin_ = os::Stdio::null();
    c.stdout_ = os::Stdio::from(std::move(pipe->second));
    c.stderr_ = os::Stdio::from(std::move(*err));
    c.creation_flags = CREATE_NO_WINDOW;
    auto child = os::spawn_process(std::move(c));  // the test's write ends go with the command
    ASSERT_TRUE(child) << child.error();
    std::string text;
    std::array<std::uint8_t, 256> buf{};
    // read_some returning 0 marks the end of the stream, which comes only after every write end is
    // closed. Reading before wait() also keeps a full pipe from stalling the child.
    for (;;) {
        auto got = os::read_some(pipe->first, buf);
        ASSERT_TRUE(got) << got.error();
        if (*got == 0) break;
        text.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(text, "piped out\npiped err\n");
}

TEST(WinChild, TryWaitKillAndWait) {
    auto child = os::spawn_process(helper_command({"sleep"}));
    ASSERT_TRUE(child) << child.error();
    EndsAtScopeExit ends(*child);
    // The outer result is whether the query worked; an empty optional inside means the child is
    // still running.
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    EXPECT_NE(child->id(), 0u);
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    // The test expects exit code 1 from a killed child; try_wait below must report the same status
    // once it is known.
    EXPECT_EQ(status->code, 1u);
    auto ended = child->try_wait();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, 1u);
    // Terminating a process that has ended is not reported as a failure by every system;
    // either way it must not disturb the status already known.
    (void)child->kill();
    EXPECT_EQ(child->wait()->code, 1u);
}

TEST(WinSpawn, FailuresCarryTheSystemErrorNumber) {
    TempDir tmp;
    struct Case {
        fs::path program;
        const char* error;
    };
    // A bare name that the search does not find and an absolute path to a file that does not exist
    // must both fail with system error 2.
    const Case cases[] = {
        {"ovelo-no-such-program-anywhere", "(os error 2)"},
        {tmp / "missing.exe", "(os error 2)"},
    };
    for (const auto& c : cases) {
        auto child = os::spawn_process(os::new_process(c.program));
        ASSERT_FALSE(child) << text_of(c.program);
        EXPECT_TRUE(child.error().ends_with(c.error)) << child.error();
    }
    // A missing working folder makes the start itself fail, with a different error number from a
    // missing program.
    os::Command bad_folder = helper_command({"cwd"});
    bad_folder.cwd = tmp / "no such folder";
    auto child = os::spawn_process(std::move(bad_folder));
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().ends_with("(os error 267)")) << child.error();  // ERROR_DIRECTORY
}

// ---- Program search ----------------------------------------------------------------

// The program file a started child runs. The child is started suspended and ended at
// once, so no real system program runs a single instruction.
std::string resolved_path(const fs::path& program, std::vector<std::pair<std::string, std::string>> env = {}) {
    // Only the program name is set; env, if given, becomes the child's own variables, including
    // any PATH used for the search.
    os::Command c = os::new_process(program);
    c.env = std::move(env);
    // Starting suspended lets the test ask which image file was loaded without running it.
    c.creation_flags = CREATE_SUSPENDED;
    c.stdin_ = os::Stdio::null();
    auto child = os::spawn_process(std::move(c));
    // The "error: " prefix is what the search tests use to tell a failed start from a path.
    if (!child) return "error: " + child.error();
    std::wstring image(32768, L'\0');
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child->id());
    DWORD size = static_cast<DWORD>(image.size());
    // If the query fails, size becomes 0 and an empty path is returned, so a comparison fails
    // instead of reading garbage.
    if (!process || !::QueryFullProcessImageNameW(process, 0, image.data(), &size)) size = 0;
    if (process) ::CloseHandle(process);
    image.resize(size);
    (void)child->kill();
    (void)child->wait();
    return text_of(fs::path(image));
}

// Lowercases ASCII only; the tests compare paths this way because Windows file names are
// case-insensitive and the reported path's case can differ from the one the test built.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A copy of the helper under another name, removed again at the end of the scope.
struct ProgramCopy {
    fs::path path;
    // overwrite_existing keeps an existing file of that name from making the copy throw.
    ProgramCopy(const fs::path& dir, const std::string& name) : path(dir / name) {
        fs::create_directories(dir);
        fs::copy_file(helper(), path, fs::copy_options::overwrite_existing);
    }
    // The error_code form of remove keeps a failed removal from throwing out of the destructor;
    // the folder itself stays.
    ~ProgramCopy() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Uses the length the call returns; a failed call returns 0 and yields an empty path.
fs::path system_dir() {
    wchar_t buf[MAX_PATH];
    return fs::path(std::wstring(buf, ::GetSystemDirectoryW(buf, MAX_PATH)));
}

fs::path windows_dir() {
    wchar_t buf[MAX_PATH];
    return fs::path(std::wstring(buf, ::GetWindowsDirectoryW(buf, MAX_PATH)));
}

// Runs the body with the current folder changed, and puts it back.
class InFolder {
public:
    // The current folder is process-wide state; the saved path is restored when the object goes
    // out of scope.
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Copies of the helper sit in the current folder and in its "relative" subfolder, where a search
// that honoured "." or a relative PATH entry would find them.
TEST(WinProgramSearch, NeverTheCurrentFolderNorARelativePathEntry) {
    TempDir tmp;
    const fs::path here = tmp / "here";
    ProgramCopy in_cwd(here, "ovelo-here.exe");
    ProgramCopy in_relative(here / "relative", "ovelo-rel.exe");
    InFolder cwd(here);
    const std::string drive = text_of(here.root_name());  // "C:"
    struct Case {
        std::wstring own_path;
        std::string child_path;  // set as the child's PATH when not empty
        const char* program;
    };
    // own_path is this process's PATH and child_path the child's PATH override. ".", "" and ";;"
    // would point at the current folder, the "relative" forms and the drive-relative "C:relative"
    // at the subfolder, and the last two cases put the relative entries in the child's PATH only.
    const Case cases[] = {
        {L".", "", "ovelo-here"},
        {L"", "", "ovelo-here"},
        {L";;", "", "ovelo-here"},
        {L"relative", "", "ovelo-rel"},
        {L".\\relative;relative\\", "", "ovelo-rel"},
        {std::wstring(drive.begin(), drive.end()) + L"relative", "", "ovelo-rel"},
        {L"C:\\nowhere", ".", "ovelo-here"},
        {L"C:\\nowhere", "relative;.", "ovelo-rel"},
    };
    for (const auto& c : cases) {
        // Scoped to the loop body, so each case starts from its own PATH value.
        ScopedEnv path(L"PATH", &c.own_path);
        std::vector<std::pair<std::string, std::string>> env;
        if (!c.child_path.empty()) env.emplace_back("PATH", c.child_path);
        const std::string found = resolved_path(c.program, env);
        // Each case must fail as not found; success would mean a relative entry or the current
        // folder was searched.
        EXPECT_TRUE(found.starts_with("error: ") && found.ends_with("(os error 2)"))
            << c.program << " with PATH=" << text_of(fs::path(c.own_path)) << " child PATH=" << c.child_path
            << " was found: " << found;
    }
    // The same files are found through absolute entries.
    const std::wstring absolute = here.native() + L";" + (here / "relative").native();
    // With the same folders given as absolute entries, both copies are found. This shows the
    // failures above came from the entries being relative, not from the files.
    ScopedEnv path(L"PATH", &absolute);
    // "ovelo-here" has no extension and must still find the .exe copy.
    EXPECT_EQ(lower(resolved_path("ovelo-here")), lower(text_of(in_cwd.path)));
    EXPECT_EQ(lower(resolved_path("ovelo-rel.exe")), lower(text_of(in_relative.path)));
}

TEST(WinProgramSearch, ChildPathOwnFolderSystemFolderWindowsFolderThenPath) {
    TempDir tmp;
    const fs::path child_dir = tmp / "child", path_dir = tmp / "path";
    // The process id makes a name that is unlikely to exist anywhere else on the search path, so
    // only the test's copies can match.
    const std::string name = "ovelo-order-" + std::to_string(::GetCurrentProcessId());
    ProgramCopy in_child(child_dir, name + ".exe");
    ProgramCopy in_path(path_dir, name + ".exe");
    // cmd.exe, hh.exe and notepad.exe copies in PATH folders give the search a wrong answer to
    // find if it looked at PATH before the system folders.
    ProgramCopy cmd_in_child(child_dir, "cmd.exe");
    ProgramCopy cmd_in_path(path_dir, "cmd.exe");
    ProgramCopy hh_in_path(path_dir, "hh.exe");
    ProgramCopy notepad_in_path(path_dir, "notepad.exe");
    const std::wstring own_path = path_dir.native();
    ScopedEnv path(L"PATH", &own_path);
    // The child's override is spelled "Path", so it must still replace PATH regardless of case.
    const std::vector<std::pair<std::string, std::string>> child_path = {{"Path", text_of(child_dir)}};

    {
        // The copy in this program's own folder exists only inside these braces; once it is
        // removed, the same lookup falls through to PATH.
        ProgramCopy in_own(exe_dir(), name + ".exe");
        EXPECT_EQ(lower(resolved_path(name, child_path)), lower(text_of(in_child.path)));  // child PATH first
        EXPECT_EQ(lower(resolved_path(name)), lower(text_of(in_own.path)));  // then the own folder
    }
    EXPECT_EQ(lower(resolved_path(name)), lower(text_of(in_path.path)));  // PATH comes last

    // The child's PATH beats even the system folder's cmd.exe.
    EXPECT_EQ(lower(resolved_path("cmd", child_path)), lower(text_of(cmd_in_child.path)));
    EXPECT_EQ(lower(resolved_path("cmd")), lower(text_of(system_dir() / "cmd.exe")));
    // Present in the system folder and the Windows folder: the system folder wins.
    EXPECT_EQ(lower(resolved_path("notepad.exe")), lower(text_of(system_dir() / "notepad.exe")));
    // Present only in the Windows folder, not in the system folder.
    ASSERT_TRUE(fs::exists(windows_dir() / "hh.exe"));
    // Preconditions about the machine: hh.exe must exist only in the Windows folder for the next
    // lookup to test that step.
    ASSERT_FALSE(fs::exists(system_dir() / "hh.exe"));
    EXPECT_EQ(lower(resolved_path("hh")), lower(text_of(windows_dir() / "hh.exe")));
    // A name with a folder part is used as it is.
    EXPECT_EQ(lower(resolved_path(in_path.path)), lower(text_of(in_path.path)));
}

// ---- Whole-tree stop -------------------------------------------------------------

bool process_running(DWORD pid) {
    // A process that cannot be opened counts as not running; a zero-length wait that times out
    // means it still runs.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

// Cleanup for a process a failed test left behind: ends it with code 1 and waits up to five
// seconds.
void end_process(DWORD pid) {
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        ::TerminateProcess(h, 1);
        ::WaitForSingleObject(h, 5000);
        ::CloseHandle(h);
    }
}

TEST(WinKillProcessTree, NothingOfTheTreeSurvives) {
    // Wine's taskkill.exe has no /T ("Unknown or invalid command line option"), so the
    // grandchild would survive there; the hand-off tests check the taskkill command
    // line through a stand-in instead.
    if (under_wine()) GTEST_SKIP() << "taskkill.exe under Wine cannot end a tree (/T)";
    TempDir tmp;
    // In "tree" mode the helper starts a grandchild and writes its process id to the given file.
    auto child = os::spawn_process(helper_command({"tree", text_of(tmp / "pid.txt")}));
    ASSERT_TRUE(child) << child.error();
    EndsAtScopeExit ends(*child);
    // eventually polls until the id has been written; reading earlier would give an empty file.
    ASSERT_TRUE(eventually([&] { return !read_file(tmp / "pid.txt").empty(); }));
    const DWORD grandchild = static_cast<DWORD>(std::stoul(read_file(tmp / "pid.txt")));
    os::kill_process_tree(*child);
    // The test expects the direct child to have ended as soon as kill_process_tree returns,
    // without any wait.
    auto ended = child->try_wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->has_value());
    const bool gone = eventually([&] { return !process_running(grandchild); });
    // A surviving grandchild is ended by hand so the failing test leaves no stray process behind.
    if (!gone) end_process(grandchild);
    EXPECT_TRUE(gone);
}

// A supervised child's tree ends with the process that started it, even when that
// process is killed and stops nothing. The starter is a death-test child (a fresh run
// of this program) that starts the tree, notes the child's id and kills itself; the
// folder reaches it through the environment.
TEST(WinSupervisedChild, TreeEndsWhenTheStarterIsKilled) {
    // The death-test starter is a fresh run of this program; this variable carries the shared
    // folder to it.
    constexpr const wchar_t* kDirVariable = L"OVELO_TEST_JOB_DIR";
    std::wstring given(32768, L'\0');
    given.resize(::GetEnvironmentVariableW(kDirVariable, given.data(), static_cast<DWORD>(given.size())));
    std::optional<TempDir> own;
    // Only the outer run, which finds no folder given, makes and later removes a TempDir. The
    // starter uses the given folder and does not delete it when it ends.
    if (given.empty()) own.emplace();
    const fs::path dir = given.empty() ? own->path() : fs::path(given);
    const std::wstring dir_text = dir.native();
    // Set in this process so the starter inherits it.
    ScopedEnv to_starter(kDirVariable, &dir_text);

    // Exit codes 2 and 4 mark a failed start or a missing grandchild id; only the self-kill gives
    // 3. The child id is renamed into place so the outer run never reads half a number, and
    // TerminateProcess skips all destructors, so nothing in the starter stops the tree.
    EXPECT_EXIT(
        {
            os::Command c = helper_command({"tree", text_of(dir / "grandchild.txt")});
            c.supervised = true;
            auto child = os::spawn_process(std::move(c));
            if (!child) ::ExitProcess(2);
            if (!eventually([&] { return !read_file(dir / "grandchild.txt").empty(); })) ::ExitProcess(4);
            write_file(dir / "child.tmp", std::to_string(child->id()));
            fs::rename(dir / "child.tmp", dir / "child.txt");
            ::TerminateProcess(::GetCurrentProcess(), 3);
        },
        ::testing::ExitedWithCode(3), "");

    // Read after the starter has ended, so both files are complete if they exist.
    const std::string child_text = read_file(dir / "child.txt");
    const std::string grandchild_text = read_file(dir / "grandchild.txt");
    ASSERT_FALSE(child_text.empty());
    ASSERT_FALSE(grandchild_text.empty());
    const DWORD child = static_cast<DWORD>(std::stoul(child_text));
    const DWORD grandchild = static_cast<DWORD>(std::stoul(grandchild_text));
    const bool gone = eventually([&] { return !process_running(child) && !process_running(grandchild); });
    // The grandchild is ended before its parent, as cleanup when the tree survived.
    if (!gone) {
        end_process(grandchild);
        end_process(child);
    }
    EXPECT_TRUE(gone) << "the job ends the child and the grandchild it started";
}

}  // namespace
