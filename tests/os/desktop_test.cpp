// Desktop hand-offs, with stand-ins for gio and gdbus that record their arguments.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "os_test_util.h"
#include "platform/os.h"

namespace os = platform::os;
using namespace std::chrono_literals;
using ostest::TempDir;

namespace {

class DesktopHandOff : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv can return null. PATH is then saved as empty, so TearDown still has a value to
        // restore.
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        std::filesystem::create_directory(dir_ / "bin");
        // Each stand-in writes its arguments, one per line, to <name>.args in the bin folder.
        for (const char* tool : {"gio", "gdbus"}) {
            const auto log = dir_ / "bin" / (std::string(tool) + ".args");
            // The script writes a .tmp file and renames it over the log. args_of waits only for
            // the log to exist, so it never reads a half-written argument list. OVELO_FAKE_STDERR
            // and OVELO_FAKE_STATUS let a test choose the tool's error output and exit code.
            ostest::write_script(dir_ / "bin" / tool,
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() + ".tmp'\nmv '" +
                                     log.string() + ".tmp' '" + log.string() +
                                     "'\nprintf '%s' \"${OVELO_FAKE_STDERR:-}\" >&2\nexit ${OVELO_FAKE_STATUS:-0}\n");
        }
        ::setenv("PATH", (dir_.path().string() + "/bin:/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        // Cleared first, so no later report reaches a callback that captures this fixture.
        os::set_desktop_handoff_reporter(nullptr);
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("OVELO_FAKE_STATUS");
        ::unsetenv("OVELO_FAKE_STDERR");
    }
    // Collects what the hand-offs report from now on.
    void collect_reports() {
        // Reports arrive while the test is waiting for them, so every access to the vector goes
        // through reports_m_.
        os::set_desktop_handoff_reporter([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(reports_m_);
            reports_.push_back(text);
        });
    }
    // Returns a copy taken under the lock, so callers can inspect it while more reports arrive.
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> lock(reports_m_);
        return reports_;
    }
    // Waits up to the given time for at least n reports, then returns whatever has arrived. The
    // caller checks the count itself.
    std::vector<std::string> wait_reports(std::size_t n, std::chrono::milliseconds wait = 3s) {
        ostest::eventually([&] { return reports().size() >= n; }, wait);
        return reports();
    }
    std::string args_of(const char* tool, std::chrono::milliseconds wait = 3s) {
        const auto log = dir_ / "bin" / (std::string(tool) + ".args");
        ostest::eventually([&] { return std::filesystem::exists(log); }, wait);
        return ostest::read_file(log);
    }

    TempDir dir_;
    std::string old_path_;
    std::mutex reports_m_;
    std::vector<std::string> reports_;
};

TEST_F(DesktopHandOff, DefaultHandlerGetsUrlsAsTheyAreAndPathsMadeAbsolute) {
    struct Case {
        std::string target;
        std::string passed;
    };
    // Relative targets come back joined to the current directory. URLs and absolute paths pass
    // unchanged as one argument, spaces included.
    const auto cwd = std::filesystem::current_path().string();
    const Case cases[] = {
        {"https://example.com/a?b=c&d=e", "https://example.com/a?b=c&d=e"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"-rf", cwd + "/-rf"},  // never an option of the handler
        {"/tmp/some file.txt", "/tmp/some file.txt"},
    };
    for (const auto& c : cases) {
        // Removed on each round, so args_of waits for this case's call instead of reading the
        // previous one.
        std::filesystem::remove(dir_ / "bin" / "gio.args");
        ASSERT_TRUE(os::open_with_default_handler(c.target).ok());
        EXPECT_EQ(args_of("gio"), "open\n" + c.passed + "\n");
    }
}

TEST_F(DesktopHandOff, FileManagerOpensThePathItself) {
    // Even a name that looks like an option is opened as a path relative to the current directory.
    ASSERT_TRUE(os::open_in_file_manager("--help").ok());
    EXPECT_EQ(args_of("gio"), "open\n" + std::filesystem::current_path().string() + "/--help\n");
}

TEST_F(DesktopHandOff, RevealAsksTheFileManagerOverDBus) {
    ASSERT_TRUE(os::reveal_in_file_manager("/tmp/it's a ü.txt").ok());
    // The path is sent as a file URI inside a one-element array, with the apostrophe, the space
    // and the non-ASCII bytes percent-encoded. The expected text also ends with one empty
    // argument.
    EXPECT_EQ(args_of("gdbus"),
              "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
              "--method\norg.freedesktop.FileManager1.ShowItems\n['file:///tmp/it%27s%20a%20%C3%BC.txt']\n\n");
    // ShowItems answered: no folder is opened.
    std::this_thread::sleep_for(200ms);
    // After the sleep, gio's log must still be absent, which shows that no fallback hand-off
    // followed.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "bin" / "gio.args"));
}

TEST_F(DesktopHandOff, RevealFallsBackToTheParentFolder) {
    ::setenv("OVELO_FAKE_STATUS", "1", 1);  // no file manager on the bus
    // gdbus exits with status 1, so the file's parent folder is opened through gio instead.
    ASSERT_TRUE(os::reveal_in_file_manager("/tmp/folder/file.txt").ok());
    EXPECT_EQ(args_of("gio"), "open\n/tmp/folder\n");
}

TEST_F(DesktopHandOff, AFailedStartIsReported) {
    ::setenv("PATH", "/nonexistent", 1);  // neither gio nor xdg-open
    auto s = os::open_with_default_handler("https://example.com");
    ASSERT_FALSE(s.ok());
    // With neither tool on PATH, the call itself fails and returns the start error together with
    // the OS error number.
    EXPECT_EQ(s.error(), "No such file or directory (os error 2)");
}

TEST_F(DesktopHandOff, AHandlerThatFailsIsReportedWithItsErrorOutput) {
    collect_reports();
    ::setenv("OVELO_FAKE_STATUS", "4", 1);
    ::setenv("OVELO_FAKE_STDERR", "gio: https://example.com: Failed to find default application\n", 1);
    // The start succeeds, so the call returns ok at once. The failing exit code arrives later
    // through the reporter, with the command line, the exit code and stderr without its trailing
    // newline.
    ASSERT_TRUE(os::open_with_default_handler("https://example.com").ok());
    auto got = wait_reports(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(
        "desktop hand-off failed: `gio open https://example.com` ended with exit code: 4: "
        "gio: https://example.com: Failed to find default application",
        got[0]);
}

TEST_F(DesktopHandOff, AHandlerThatSucceedsReportsNothingAndKeepsItsOutputAway) {
    collect_reports();
    ::setenv("OVELO_FAKE_STDERR", "chatter on standard error\n", 1);
    ASSERT_TRUE(os::open_with_default_handler("https://example.com").ok());
    // Waiting for the log shows that the handler ran. The sleep then gives any report time to
    // arrive before the test checks that none did.
    args_of("gio");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(reports().empty());
}

TEST_F(DesktopHandOff, AFileManagerCallThatFailsIsReportedBeforeTheFolderOpens) {
    collect_reports();
    ::setenv("OVELO_FAKE_STATUS", "1", 1);
    ::setenv("OVELO_FAKE_STDERR", "Error: The name org.freedesktop.FileManager1 was not provided\n", 1);
    ASSERT_TRUE(os::reveal_in_file_manager("/tmp/folder/file.txt").ok());
    auto got = wait_reports(2);  // the call, then the folder's own (failing) hand-off
    ASSERT_GE(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("desktop hand-off failed: `gdbus call --session"));
    EXPECT_TRUE(
        got[0].ends_with("ended with exit code: 1: Error: The name org.freedesktop.FileManager1 was not "
                         "provided; showing the folder instead"))
        << got[0];
}

TEST_F(DesktopHandOff, AHandlerThatCannotStartIsReported) {
    collect_reports();
    ::setenv("PATH", "/nonexistent", 1);
    ASSERT_FALSE(os::open_with_default_handler("https://example.com").ok());
    // When no process can start, the reporter gets exactly one message, and that message names
    // xdg-open rather than gio.
    EXPECT_EQ(std::vector<std::string>{"desktop hand-off could not start `xdg-open https://example.com`: "
                                       "No such file or directory (os error 2)"},
              reports());
}

// What kind of package the program runs from: told by $APPIMAGE, dpkg's record of the
// package named like the executable, or an rpm database, for a program under /usr only.
TEST(BundleType, IsToldFromTheInstallPathTheEnvironmentAndThePackageDatabases) {
    // deb holds a dpkg list that names the executable, plus an rpm folder. rpm holds only an rpm
    // folder. bare holds a dpkg list that names the install folder but not the executable.
    TempDir deb, rpm, bare;
    const std::string exe = "/usr/lib/ovelo-agent-desktop/ovelo-agent-desktop";
    std::filesystem::create_directories(deb / "var/lib/dpkg/info");
    std::ofstream(deb / "var/lib/dpkg/info/ovelo-agent-desktop.list") << "/.\n/usr\n/usr/lib\n" << exe << "\n";
    std::filesystem::create_directories(deb / "var/lib/rpm");  // rpm installed beside dpkg
    std::filesystem::create_directories(rpm / "var/lib/rpm");
    std::filesystem::create_directories(bare / "var/lib/dpkg/info");
    std::ofstream(bare / "var/lib/dpkg/info/ovelo-agent-desktop.list") << "/usr/lib/ovelo-agent-desktop\n";
    const struct {
        std::string exe;
        std::optional<std::string> appimage;
        std::filesystem::path root;
        std::optional<std::string> kind;
    } cases[] = {
        {exe, std::nullopt, deb.path(), "deb"},
        {exe, std::nullopt, rpm.path(), "rpm"},
        {exe, std::nullopt, bare.path(), std::nullopt},  // under /usr, in no package's record
        {exe, "", deb.path(), "deb"},
        {"/tmp/.mount_ovelo/usr/bin/ovelo-agent-desktop", "/home/a/Ovelo.AppImage", bare.path(), "appimage"},
        {"/home/a/src/build/ovelo-agent-desktop", std::nullopt, deb.path(), std::nullopt},
        {"/usr/local/lib/ovelo-agent-desktop/ovelo-agent-desktop", std::nullopt, deb.path(), std::nullopt},
        {"/opt/ovelo/ovelo-agent-desktop", std::nullopt, rpm.path(), std::nullopt},
    };
    // The dpkg record wins over the rpm folder, and an empty $APPIMAGE counts as unset. A set
    // $APPIMAGE gives appimage even under the bare root. Executables outside /usr, including
    // /usr/local, get no kind whatever the root holds.
    for (const auto& c : cases) EXPECT_EQ(c.kind, os::bundle_type(c.exe, c.appimage, c.root)) << c.exe << " " << c.root;
    // This test runs from a build folder.
    EXPECT_EQ(std::nullopt, os::bundle_type(os::current_exe(), std::nullopt));
}

}  // namespace
