// UTF-8 inside, UTF-16 at the system's edge: environment, paths and the own command line.
#include "win_test_util.h"

#include "platform/panic.h"

namespace {

using namespace wintest;

TEST(WinText, EnvironmentValuesAreUtf8OrNothing) {
    struct Case {
        std::optional<std::wstring> value;
        std::optional<std::string> read;
    };
    // Each case pairs the UTF-16 value that is set (nullopt leaves the variable unset) with what
    // env_var must return; 600 é become 1200 UTF-8 bytes, and a lone surrogate, having no UTF-8
    // form, must read as nothing.
    const Case cases[] = {
        {L"caf\u00e9 \u20ac \U0001F600", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::wstring(600, L'\u00e9'),
         [] {
             std::string s;
             for (int i = 0; i < 600; ++i) s += "\xC3\xA9";
             return s;
         }()},
        {L"", ""},
        {std::nullopt, std::nullopt},
        {std::wstring(L"lone \xD800 high"), std::nullopt},
        {std::wstring(L"lone \xDC00 low"), std::nullopt},
    };
    for (const auto& c : cases) {
        // ScopedEnv puts back the earlier value, or its absence, when each iteration ends, so one
        // case cannot leak into the next.
        ScopedEnv env(L"OVELO_TEST_TEXT", c.value ? &*c.value : nullptr);
        EXPECT_EQ(os::env_var("OVELO_TEST_TEXT"), c.read);
        EXPECT_EQ(os::env_var("ovelo_test_text"), c.read);  // names ignore case
    }
}

TEST(WinText, NonAsciiPathsForFilesAndPrograms) {
    TempDir tmp;
    // The folder name mixes two-byte letters with a four-byte emoji, which needs a surrogate pair
    // in UTF-16.
    const fs::path dir = tmp / from_utf8("\xCE\xA9mega \xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80");
    fs::create_directories(dir);
    const fs::path program = dir / from_utf8("pr\xC3\xB6gram.exe");
    fs::copy_file(helper(), program);

    auto file = os::open_append(dir / from_utf8("l\xC3\xB6g.txt"));
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(os::write_all_to_file(*file, "\xE2\x82\xAC\n"));
    file->close();
    EXPECT_EQ(read_file(dir / from_utf8("l\xC3\xB6g.txt")), "\xE2\x82\xAC\n");

    // The program's own path comes back from the child as the same UTF-8 text.
    const Ran ran = run(os::new_process(program), tmp / "out.txt");
    // The child's combined output must be exactly the UTF-8 form of its own path plus a newline.
    EXPECT_EQ(ran.output, text_of(program) + "\n");
    EXPECT_TRUE(ran.status.success());
}

TEST(WinText, OwnExecutableAndArguments) {
    const fs::path exe = os::current_exe();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(fs::exists(exe));
    const auto args = os::process_args();
    ASSERT_FALSE(args.empty());
    // Only file names are compared, since args[0] need not be the full path that current_exe
    // gives.
    EXPECT_EQ(fs::path(from_utf8(args[0])).filename(), exe.filename());
}

}  // namespace
