// The text rules shared by both halves of platform::os.
#include <gtest/gtest.h>

#include "platform/os.h"

namespace os = platform::os;

namespace {

// Each case checks is_valid_utf8 and utf8_lossy together. A cut sequence such as "\xE2\x82x"
// collapses into one R, and the following 'x' survives. Bytes that can never form a valid sequence
// (overlong, surrogate, above range) give one R per byte.
TEST(Utf8, ValidityAndLossyReading) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + R + "b"},
        {"\xC3", false, R},  // cut after the lead byte
        {"\xF0\x9F\x98", false, R},  // one replacement for the whole cut sequence
        {"\xE2\x82x", false, R + "x"},
        {"\xC0\x80", false, R + R},  // overlong form
        {"\xED\xA0\x80", false, R + R + R},  // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
        {"ok\r\n\r\n\x80", false, "ok\r\n\r\n" + R},
    };
    for (const auto& c : cases) {
        // The lossy text is streamed as the failure message, so a failing case stays readable.
        EXPECT_EQ(os::is_valid_utf8(c.bytes), c.valid) << c.lossy;
        EXPECT_EQ(os::utf8_lossy(c.bytes), c.lossy);
    }
}

TEST(Utf8, CodePointsOneAtATime) {
    struct Case {
        std::string bytes;
        std::u32string code_points;
    };
    const Case cases[] = {
        {"", U""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", U"caf\u00E9 \u20AC \U0001F600"},
        {"a\xFF"
         "b",
         U"a\uFFFDb"},
        {"\xC3"
         "A",
         U"\uFFFDA"},  // a lead byte without its continuation
        {"\xF0\x9F\x98", U"\uFFFD"},  // one replacement for the whole cut sequence
        {"\xE2\x82x", U"\uFFFDx"},
        {"\xC0\x80", U"\uFFFD\uFFFD"},  // overlong form
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // UTF-16 surrogate
    };
    for (const auto& c : cases) {
        std::u32string got;
        // next_code_point advances i past what it consumed. The loop ends only because every call
        // moves i by at least one.
        for (std::size_t i = 0; i < c.bytes.size();) got += os::next_code_point(c.bytes, i);
        EXPECT_EQ(got, c.code_points) << os::utf8_lossy(c.bytes);
    }
}

TEST(SearchPaths, SplitFollowsEachPlatformsRules) {
    struct Case {
        std::string list;
        bool windows;
        std::vector<std::string> entries;
    };
    // On Windows, ';' separates entries and double quotes group text and are removed. On POSIX,
    // only ':' separates. An empty list yields one empty entry, not none.
    const Case cases[] = {
        {R"(C:\A;C:\B)", true, {R"(C:\A)", R"(C:\B)"}},
        {"", true, {""}},
        {";", true, {"", ""}},
        {"a;;b", true, {"a", "", "b"}},
        {R"(C:\some";"dir;D:\x)", true, {R"(C:\some;dir)", R"(D:\x)"}},
        {R"("C:\Program Files";C:\x)", true, {R"(C:\Program Files)", R"(C:\x)"}},
        {R"("a;b)", true, {"a;b"}},  // an unclosed quote runs to the end
        {"/usr/bin:/bin", false, {"/usr/bin", "/bin"}},
        {"", false, {""}},
        {"/a::/b:", false, {"/a", "", "/b", ""}},
        {R"("/x:y")", false, {R"("/x)", R"(y")"}},  // quotes mean nothing on POSIX
    };
    for (const auto& c : cases) EXPECT_EQ(os::split_paths(c.list, c.windows), c.entries) << c.list;
}

TEST(SearchPaths, JoinQuotesOrRefuses) {
    struct Case {
        std::vector<std::string> entries;
        bool windows;
        std::optional<std::string> joined;
    };
    // Windows quotes an entry that holds ';' and refuses one that holds '"', since a quote inside
    // cannot be written. POSIX refuses ':' and passes quotes and ';' through. An empty vector
    // gives "".
    const Case cases[] = {
        {{R"(C:\node)", R"(C:\A)", R"(C:\B)"}, true, R"(C:\node;C:\A;C:\B)"},
        {{R"(C:\node)", ""}, true, R"(C:\node;)"},
        {{R"(C:\some;dir)"}, true, R"("C:\some;dir")"},
        {{R"(C:\a"b)"}, true, std::nullopt},
        {{}, true, ""},
        {{"/opt/node", "/usr/bin"}, false, "/opt/node:/usr/bin"},
        {{"/opt/a:b"}, false, std::nullopt},
        {{"/opt/\"q\";x"}, false, "/opt/\"q\";x"},
    };
    for (const auto& c : cases) EXPECT_EQ(os::join_paths(c.entries, c.windows), c.joined);
}

TEST(SearchPaths, WindowsListSurvivesSplitAndJoin) {
    // The list includes an entry that needs quoting, an empty entry and one with a blank, so a
    // round trip covers every Windows rule.
    const std::vector<std::string> entries{R"(C:\node)", R"(C:\some;dir)", "", R"(D:\x y)"};
    const auto joined = os::join_paths(entries, true);
    ASSERT_TRUE(joined);
    EXPECT_EQ(os::split_paths(*joined, true), entries);
}

TEST(WindowsCommandLine, QuotesOnlyWhatTheRuntimeParserNeeds) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The program name is always quoted. In these cases an argument is quoted only when it is
    // empty or holds a blank, tab or quote. Backslashes are doubled only before a quote: a\"b
    // gives three backslashes then \", written as "a\\\"b".
    const Case cases[] = {
        {{"url.dll,FileProtocolHandler", "https://example.com/?a=1&b=2"},
         R"("rundll32.exe" url.dll,FileProtocolHandler https://example.com/?a=1&b=2)"},
        {{"/PID", "4242", "/T", "/F"}, R"("rundll32.exe" /PID 4242 /T /F)"},
        {{R"(/select,C:\My Files\a.txt)"}, R"("rundll32.exe" "/select,C:\My Files\a.txt")"},
        {{""}, R"("rundll32.exe" "")"},
        {{R"(say "hi")"}, R"("rundll32.exe" "say \"hi\"")"},
        {{R"(C:\dir\)"}, R"("rundll32.exe" C:\dir\)"},  // no blank: backslashes stay as they are
        {{R"(C:\my dir\)"}, R"("rundll32.exe" "C:\my dir\\")"},  // doubled before the closing quote
        {{R"(a\"b)"}, R"("rundll32.exe" "a\\\"b")"},
        {{"tab\there"}, "\"rundll32.exe\" \"tab\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(os::windows_command_line("rundll32.exe", c.args), c.line);
    // With no arguments, the line is just the quoted program.
    EXPECT_EQ(os::windows_command_line(R"(C:\Program Files\node\node.exe)", {}), R"("C:\Program Files\node\node.exe")");
}

TEST(WindowsCommandLine, RefusesWhatCannotBeWritten) {
    // A quote in the program name cannot be written inside its quotes, and an embedded NUL cannot
    // appear in a command line, so both give no line.
    EXPECT_FALSE(os::windows_command_line("a\"b.exe", {}));
    EXPECT_FALSE(os::windows_command_line("node.exe", {std::string("a\0b", 3)}));
}

// Signals have names only on POSIX.
std::string signal_text(int number, const char* name) {
#ifdef _WIN32
    (void)name;
    return "signal: " + std::to_string(number);
#else
    // On POSIX the number is followed by its name in parentheses, for example "signal: 9
    // (SIGKILL)".
    return "signal: " + std::to_string(number) + " (" + name + ")";
#endif
}

TEST(ExitStatusText, CodesAndSignals) {
    using K = os::ExitStatus::Kind;
    struct Case {
        os::ExitStatus status;
        std::string text;
    };
    // Codes up to 0x7fffffff print in decimal, while 0x80000000 and above print as lowercase hex,
    // so 0xC0000005 becomes "0xc0000005". Only a Code of 0 counts as success.
    const Case cases[] = {
        {{K::Code, 0, 0}, "exit code: 0"},
        {{K::Code, 1, 0}, "exit code: 1"},
        {{K::Code, 0x7fffffff, 0}, "exit code: 2147483647"},
        {{K::Code, 0x80000000, 0}, "exit code: 0x80000000"},
        {{K::Code, 0xC0000005, 0}, "exit code: 0xc0000005"},
        {{K::Signal, 0, 9}, signal_text(9, "SIGKILL")},
        {{K::Signal, 0, 15}, signal_text(15, "SIGTERM")},
        {{K::Signal, 0, 11}, signal_text(11, "SIGSEGV")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
    EXPECT_TRUE((os::ExitStatus{K::Code, 0, 0}.success()));
    EXPECT_FALSE((os::ExitStatus{K::Signal, 0, 9}.success()));
}

TEST(SocketAddrText, HostAndPort) {
    EXPECT_EQ((os::SocketAddr{"127.0.0.1", 38471}.str()), "127.0.0.1:38471");
    // An IPv6 host is bracketed so that its colons are not confused with the port separator.
    EXPECT_EQ((os::SocketAddr{"::1", 80}.str()), "[::1]:80");
}

}  // namespace

namespace {

TEST(SmallText, FirstCharsCountsCodePoints) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // The count is in code points, not bytes. A count of 4 on "caf" plus a two-byte character
    // keeps all five bytes. A count larger than the text returns it whole, and 0 returns "".
    const Case cases[] = {
        {"", 3, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 9, "abc"},
        {"caf\xC3\xA9!", 4, "caf\xC3\xA9"},  // a two-byte character is kept whole
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(os::first_chars(c.text, c.count), c.expected) << c.text;
}

TEST(SmallText, HexAndAsciiCase) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Every byte becomes two lowercase digits, including the leading zeros of 0x00 and 0x0f.
    EXPECT_EQ(os::hex_encode(bytes), "000fa0ff");
    EXPECT_EQ(os::hex_encode({}), "");
    EXPECT_TRUE(os::equals_ignoring_ascii_case("X-Ovelo-Instance", "x-ovelo-INSTANCE"));
    EXPECT_FALSE(os::equals_ignoring_ascii_case("abc", "abd"));
    EXPECT_FALSE(os::equals_ignoring_ascii_case("abc", "ab"));
    // Non-ASCII bytes are compared exactly, so these two sequences differ.
    EXPECT_FALSE(os::equals_ignoring_ascii_case("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
    EXPECT_TRUE(os::ends_with_ignoring_ascii_case("Ovelo.APPIMAGE", ".AppImage"));
    EXPECT_FALSE(os::ends_with_ignoring_ascii_case("image", ".AppImage"));
    EXPECT_EQ(os::ascii_lowercase("HTTPS://Ex.ORG/\xC3\x89"), "https://ex.org/\xC3\x89");
    EXPECT_EQ(os::ascii_lower('Q'), 'q');
    // '[' comes right after 'Z' in ASCII and stays unchanged, because only A to Z shift.
    EXPECT_EQ(os::ascii_lower('['), '[');
}

TEST(SmallText, PathsRoundTripAsUtf8) {
    for (const std::string text : {"/tmp/plain", "/tmp/caf\xC3\xA9/\xE2\x82\xAC.txt", "relative/x"}) {
        // The strings include a multi-byte name and a relative path. Each must come back byte for
        // byte after the conversion to a path and back.
        EXPECT_EQ(os::path_to_utf8(os::path_from_utf8(text)), text);
    }
}

}  // namespace
