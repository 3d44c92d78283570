/*
 * Tests the logging helpers. format_log_timestamp turns a time point into UTC text with whole
 * milliseconds, and escape_log_text keeps each entry on one line. write_log_line appends
 * "timestamp text" lines to desktop.log in a given folder, rotating it once it grows too large.
 * append_log_line resolves the folder from a shell handle and remembers the first one found. The
 * startup instant, the echo stream and the remembered folder cell are process-wide, and the tests
 * that read them assume nothing earlier in the process set them.
 */
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "support.h"

namespace {
using namespace files_test;
using namespace std::chrono;

// An entry opens with a 24-character timestamp and a space, so an entry "next" takes 24 + 1 + 4 +
// 1 = 30 bytes, the size the rotation test expects.
const std::regex kEntryStart(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");

// Pairs a count of milliseconds since 1970 with the exact text it must format to.
struct TimestampCase {
    std::int64_t ms;
    const char* text;
};

TEST(LogTimestamp, FormsUtcTextFromWholeMilliseconds) {
    // Any instant before 1970 clamps to the epoch, and a year past 9999 widens to five digits
    // instead of wrapping.
    const TimestampCase cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1970-01-01T00:00:00.000Z"},  // before 1970 counts as 0
        {-86'400'000LL * 400, "1970-01-01T00:00:00.000Z"},
        {951'827'696'789, "2000-02-29T12:34:56.789Z"},  // leap day of a leap century
        {1'735'689'599'999, "2024-12-31T23:59:59.999Z"},  // last millisecond of a leap year
        {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 has no 29 February
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},  // five-digit year
    };
    for (const auto& c : cases) {
        // Building the time point from whole milliseconds makes each expected text exact, with
        // nothing to cut off.
        EXPECT_EQ(ovelo::format_log_timestamp(sys_time<milliseconds>(milliseconds(c.ms))), c.text) << c.ms;
    }
    // The clock's finer part is cut off, never rounded.
    EXPECT_EQ(ovelo::format_log_timestamp(system_clock::time_point(nanoseconds(1'999'999'999))),
              "1970-01-01T00:00:01.999Z");
}

TEST(LogStartupInstant, ReadsZeroUntilSetAndKeepsTheFirstValue) {
    // Reads 0 only as long as nothing earlier in this process has called set_startup_instant.
    EXPECT_EQ(ovelo::ms_since_startup(), 0u);
    ovelo::set_startup_instant();
    std::this_thread::sleep_for(milliseconds(30));
    ovelo::set_startup_instant();  // later attempts change nothing
    // At least 30 ms since the first call shows the second call kept the first instant; a reset
    // would read close to 0.
    EXPECT_GE(ovelo::ms_since_startup(), 30u);
}

TEST(LogWrite, CreatesTheFolderAndWritesOneEntryPerLine) {
    TempDir tmp;
    const fs::path dir = tmp.path / "data" / "logs";
    ovelo::write_log_line(dir, "first");
    // The embedded newline is escaped to a backslash and "n", so this call still writes exactly
    // one line, as the regex below requires.
    ovelo::write_log_line(dir, "two\nlines");
    const std::string text = read_file(dir / "desktop.log");
    const std::regex whole(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z first\n)"
                           R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z two\\nlines\n$)");
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

TEST(LogEscape, CharactersThatCouldBreakALineAreEscaped) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // Newline, carriage return and tab take short escapes, other control characters and the line
    // and paragraph separators take a backslash-u escape with four hex digits, and all other text,
    // invalid or truncated UTF-8 included, is copied unchanged.
    const Case cases[] = {
        {"plain text, quotes \" and 'é' and \\ stay", "plain text, quotes \" and 'é' and \\ stay"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"\x1b[31mred\x1f\x7f", "\\u001b[31mred\\u001f\\u007f"},
        {"next\xc2\x85"
         "line \xc2\x9f \xc2\xa0",
         "next\\u0085line \\u009f \xc2\xa0"},  // C1 escaped, NBSP kept
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c\xe2\x80\xa6",
         "a\\u2028b\\u2029c\xe2\x80\xa6"},  // the ellipsis stays
        {"cut \xe2\x80", "cut \xe2\x80"},  // truncated sequences pass as they are
        {"bad \xff\xc2", "bad \xff\xc2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ovelo::escape_log_text(c.text), c.escaped) << c.text;
}

TEST(LogAppend, OutsideTextCannotWriteALineOfItsOwn) {
    ShellFolders shell;
    const std::string forged = "2026-01-01T00:00:00.000Z main window revealed by deadline (+1ms)";
    // The forged text looks like a whole entry; because its newline, carriage return and separator
    // are escaped, it stays inside the first entry instead of starting a line of its own.
    ovelo::append_log_line(shell.handle(), "main window revealed by ui ready (x\n" + forged + "\r\xe2\x80\xa8) (+5ms)");
    // The shell's own multi-line entries keep their line breaks; the parts inside are escaped.
    ovelo::append_log_lines(shell.handle(), {"server start failed: boom", "server.log tail:", "one\n" + forged});
    // append_log_lines joins its items with real newlines under one timestamp, while a newline
    // inside an item is still escaped.
    const std::string text = read_file(shell.log_dir() / "desktop.log");
    const std::regex whole(
        R"(^\S+Z main window revealed by ui ready \(x\\n2026-01-01T00:00:00\.000Z main window revealed by deadline )"
        R"(\(\+1ms\)\\r\\u2028\) \(\+5ms\)\n)"
        R"(\S+Z server start failed: boom\nserver\.log tail:\none\\n2026-01-01T00:00:00\.000Z main window )"
        R"(revealed by deadline \(\+1ms\)\n$)");
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

TEST(LogWrite, RotatesOnlyAFileLargerThanTheThreshold) {
    struct Case {
        std::size_t size;
        bool rotated;
    };
    // The threshold is 262,144 bytes: a file of exactly that size is appended to, and one byte
    // more moves it to desktop.log.1, replacing the older generation, before the new entry is
    // written.
    for (const Case c : {Case{262'144, false}, Case{262'145, true}}) {
        TempDir tmp;
        write_sized(tmp.path / "desktop.log", c.size);
        write_file(tmp.path / "desktop.log.1", "older generation\n");
        ovelo::write_log_line(tmp.path, "next");

        const std::string current = read_file(tmp.path / "desktop.log");
        const std::string previous = read_file(tmp.path / "desktop.log.1");
        if (c.rotated) {
            EXPECT_EQ(previous, std::string(c.size, 'x'));
            EXPECT_TRUE(std::regex_search(current, kEntryStart));
            // After rotation the fresh file holds only the new 30-byte entry.
            EXPECT_TRUE(current.ends_with(" next\n") && current.size() == 30) << current;
        } else {
            EXPECT_EQ(previous, "older generation\n");
            EXPECT_EQ(current.substr(0, c.size), std::string(c.size, 'x'));
            // Without rotation the old content stays in front and the 30-byte entry follows it.
            EXPECT_EQ(current.size(), c.size + 30);
        }
    }
}

TEST(LogEcho, EntriesFollowALineNamingTheLogFile) {
    TempDir tmp;
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    // While a stream is set, each entry written to the file is also written to it, after one line
    // naming the log file; nullptr turns the echo off.
    ovelo::set_log_echo(stream);
    ovelo::write_log_line(tmp.path, "first");
    ovelo::write_log_line(tmp.path, "two\nlines");
    ovelo::set_log_echo(nullptr);
    ovelo::write_log_line(tmp.path, "not echoed");

    // Reads at most 4096 bytes, then shrinks the string to the count fread returned.
    std::string echoed(4096, '\0');
    std::rewind(stream);
    echoed.resize(std::fread(echoed.data(), 1, echoed.size(), stream));
    std::fclose(stream);
    const std::string file = read_file(tmp.path / "desktop.log");
    const std::string where = "desktop log: " + (tmp.path / "desktop.log").string() + "\n";
    ASSERT_TRUE(echoed.starts_with(where)) << echoed;
    // The echo holds the file's first two entries, byte for byte.
    const std::string two_entries = file.substr(0, file.rfind('\n', file.find(" not echoed")) + 1);
    EXPECT_EQ(echoed.substr(where.size()), two_entries);
    EXPECT_NE(two_entries.find(" first\n"), std::string::npos);
    EXPECT_TRUE(two_entries.ends_with(" two\\nlines\n")) << two_entries;
}

TEST(LogWrite, FolderThatCannotBeMadeLosesTheEntryQuietly) {
    TempDir tmp;
    write_file(tmp.path / "blocked", "a file where the folder should be");
    // "blocked" is a file, so "blocked/logs" cannot be created; the entry is dropped without
    // throwing.
    ovelo::write_log_line(tmp.path / "blocked" / "logs", "lost");
    EXPECT_FALSE(fs::exists(tmp.path / "blocked" / "logs"));
}

TEST(LogWrite, AFifoInPlaceOfTheLogIsLeftAloneWithoutWaiting) {
    TempDir tmp;
    // Opening the log must not wait for a reader, or this test would hang instead of failing.
    ASSERT_EQ(::mkfifo((tmp.path / "desktop.log").c_str(), 0600), 0);
    ovelo::write_log_line(tmp.path, "lost");  // returns: nothing waits for a reader
    EXPECT_TRUE(fs::is_fifo(tmp.path / "desktop.log"));
}

TEST(LogAppend, UnresolvableFolderDropsTheEntry) {
    TempDir tmp;
    // HOME is saved so it can be put back after the test removes it.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ShellFolders shell(tmp.path / "shell");
    ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, and no HOME to fall back on
    ::unsetenv("HOME");
    // A snapshot of the remembered folder: neither call below may resolve or store one.
    const auto before = ovelo::log_dir_cell();
    ovelo::append_log_line(shell.handle(), "lost");
    // A default handle cannot resolve a folder either.
    ovelo::append_log_line(platform::AppHandle{}, "lost too");
    EXPECT_EQ(ovelo::log_dir_cell(), before);
    // The relative value is never used as a path under the working folder.
    EXPECT_FALSE(fs::exists("relative"));
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

TEST(LogAppend, RemembersTheFirstResolvedFolder) {
    ShellFolders shell;
    const fs::path first = shell.log_dir();
    // The first successful resolution is stored in the process-wide cell.
    ovelo::append_log_line(shell.handle(), "startup");
    ASSERT_TRUE(ovelo::log_dir_cell());
    EXPECT_EQ(*ovelo::log_dir_cell(), first);
    const std::string text = read_file(first / "desktop.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\S+Z startup\n$)"))) << text;

    ShellFolders other;  // a later folder does not replace the first
    ovelo::append_log_line(other.handle(), "elsewhere");
    EXPECT_EQ(*ovelo::log_dir_cell(), first);
    // The later handle's entry still goes to its own folder; only the remembered cell keeps the
    // first.
    EXPECT_TRUE(fs::exists(other.log_dir() / "desktop.log"));
}

}  // namespace
