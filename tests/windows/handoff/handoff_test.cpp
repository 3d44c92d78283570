// Hand-offs to system programs named without a folder. Stand-ins named explorer.exe,
// rundll32.exe and taskkill.exe lie beside this test program and record how they were
// started: the program search must find them in the program's own folder before the
// system folder and the Windows folder, where the real ones are. The real programs
// must not run here: under Wine, rundll32's URL handler hands the URL to the host's
// desktop, and Wine's taskkill.exe has no /T.
#include "win_test_util.h"

#include <vector>

#include "lib/server.h"

namespace {

using namespace wintest;

class HandOff : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring dir = records_.path().native();
        record_env_.emplace(L"OVELO_TEST_RECORD_DIR", &dir);
    }
    void TearDown() override { record_env_.reset(); }

    // The lines of the one record the stand-in `program` wrote: the raw command line,
    // then each argument.
    std::vector<std::string> record_of(const std::string& program) {
        fs::path found;
        eventually([&] {
            for (const auto& entry : fs::directory_iterator(records_.path())) {
                const std::string name = text_of(entry.path().filename());
                if (name.starts_with(program + ".exe-") && name.ends_with(".txt")) found = entry.path();
            }
            return !found.empty();
        });
        EXPECT_FALSE(found.empty()) << program << " was not started";
        std::vector<std::string> lines;
        if (found.empty()) return lines;
        std::string text = read_file(found);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        fs::remove(found);
        return lines;
    }

    TempDir records_{"ovelo-records"};
    std::optional<ScopedEnv> record_env_;
};

std::vector<std::string> args_of(const std::vector<std::string>& record) {
    return record.empty() ? record : std::vector<std::string>(record.begin() + 1, record.end());
}

TEST_F(HandOff, DefaultHandlerIsRundll32sUrlHandler) {
    const std::string urls[] = {
        "https://example.com/a b?q=\"x\"&r=1#frag",
        "mailto:someone@example.com",
        "C:\\Users\\someone\\My Files\\r\xC3\xA9sum\xC3\xA9.pdf",
    };
    for (const auto& url : urls) {
        ASSERT_TRUE(os::open_with_default_handler(url));
        const auto record = record_of("rundll32");
        EXPECT_EQ(args_of(record), (std::vector<std::string>{"url.dll,FileProtocolHandler", url}));
    }
}

TEST_F(HandOff, FileManagerGetsThePathAsOneArgument) {
    const fs::path folder = from_utf8("C:\\Users\\someone\\My Files\\\xE2\x82\xAC");
    ASSERT_TRUE(os::open_in_file_manager(folder));
    auto record = record_of("explorer");
    EXPECT_EQ(args_of(record), (std::vector<std::string>{text_of(folder)}));
    ASSERT_FALSE(record.empty());
    EXPECT_NE(record[0].find("\"" + text_of(folder) + "\""), std::string::npos) << record[0];  // quoted: it has blanks

    const fs::path file = folder / "report 1.txt";
    ASSERT_TRUE(os::reveal_in_file_manager(file));
    record = record_of("explorer");
    EXPECT_EQ(args_of(record), (std::vector<std::string>{"/select," + text_of(file)}));
}

TEST_F(HandOff, TreeStopRunsTaskkillThenEndsTheChild) {
    auto child = os::spawn_process(helper_command({"sleep"}));
    ASSERT_TRUE(child) << child.error();
    EndsAtScopeExit ends(*child);
    const std::string pid = std::to_string(child->id());
    os::kill_process_tree(*child);
    EXPECT_EQ(args_of(record_of("taskkill")), (std::vector<std::string>{"/PID", pid, "/T", "/F"}));
    // taskkill.exe (the stand-in ends nothing) was followed by terminate and wait.
    auto ended = child->try_wait();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, 1u);
}

TEST_F(HandOff, ServerStopThroughTheGuardOnceOnly) {
    auto child = os::spawn_process(helper_command({"sleep"}));
    ASSERT_TRUE(child) << child.error();
    const std::string pid = std::to_string(child->id());
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, child->id());
    ovelo::ServerProcessGuard guard(std::move(*child));
    ovelo::stop_server_process(guard);
    EXPECT_FALSE(guard.child.has_value());
    EXPECT_EQ(args_of(record_of("taskkill")), (std::vector<std::string>{"/PID", pid, "/T", "/F"}));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    ::CloseHandle(process);
    ovelo::stop_server_process(guard);  // nothing is left to stop: no second taskkill
    ::Sleep(200);
    EXPECT_TRUE(fs::is_empty(records_.path()));
}

}  // namespace
