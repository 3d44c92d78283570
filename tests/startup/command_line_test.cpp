// What the command line asks to be printed instead of starting the shell.
#include <gtest/gtest.h>

#include "lib/run.h"

using ovelo::command_line_answer;

TEST(CommandLine, VersionAndHelpAreAnsweredEverythingElseStartsTheShell) {
    // Each case is a full argument list, with the program name first, and the prefix the printed
    // answer must start with.
    struct Case {
        std::vector<std::string> args;
        const char* starts_with;  // nullptr: no answer, the shell starts
    };
    // The first of --version, -V, --help or -h decides the answer, even after --autostart; any
    // other spelling, such as "--Version", "-v" or "help", is not matched, and the first argument
    // is never looked at.
    const std::vector<Case> cases = {
        {{"ovelo-agent-desktop", "--version"}, "ovelo-agent-desktop 0.8.9\n"},
        {{"ovelo-agent-desktop", "-V"}, "ovelo-agent-desktop 0.8.9\n"},
        {{"ovelo-agent-desktop", "--help"}, "Usage: ovelo-agent-desktop [--autostart]\n"},
        {{"ovelo-agent-desktop", "-h"}, "Usage: ovelo-agent-desktop [--autostart]\n"},
        {{"ovelo-agent-desktop", "--autostart", "-h"}, "Usage: "},
        {{"ovelo-agent-desktop", "--help", "--version"}, "Usage: "},
        {{"ovelo-agent-desktop", "-V", "--help"}, "ovelo-agent-desktop 0.8.9\n"},
        {{"ovelo-agent-desktop"}, nullptr},
        {{"ovelo-agent-desktop", "--autostart"}, nullptr},
        {{"ovelo-agent-desktop", "--Version"}, nullptr},
        {{"ovelo-agent-desktop", "-v"}, nullptr},
        {{"ovelo-agent-desktop", "help"}, nullptr},
        {{"--version"}, nullptr},  // the program's own name is no argument
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        std::string line;
        // The joined arguments only label a failing case in its message.
        for (const auto& a : c.args) line += a + " ";
        auto answer = command_line_answer(c.args);
        if (!c.starts_with) {
            EXPECT_FALSE(answer) << line;
            continue;
        }
        ASSERT_TRUE(answer) << line;
        // rfind(prefix, 0) == 0 holds only when the answer starts with the prefix.
        EXPECT_EQ(answer->rfind(c.starts_with, 0), 0u) << line << "\n" << *answer;
    }
    auto help = command_line_answer({"x", "--help"});
    ASSERT_TRUE(help);
    // The help text must name every option, with each short form followed by a comma, as it
    // appears beside its long form.
    for (const char* option : {"--autostart", "--help", "--version", "-h,", "-V,"})
        EXPECT_NE(help->find(option), std::string::npos) << option;
}
