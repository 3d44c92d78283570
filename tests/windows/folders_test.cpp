// The application folders on Windows: the roaming and local application-data folders.
#include "win_test_util.h"

#include "platform/app_folders.h"

namespace {

using namespace wintest;

// Reads the variable into a buffer of 32768 wide characters and shrinks it to the returned length.
// A missing variable returns 0, which gives an empty path.
fs::path env_folder(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
    return fs::path(value);
}

// Lowers each character, so paths compare without regard to case.
std::wstring lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(::towlower(c));
    return s;
}

TEST(WinAppFolders, RoamingForConfigurationLocalForDataCacheAndLogs) {
    // The system also names the two known folders in APPDATA and LOCALAPPDATA.
    const fs::path roaming = env_folder(L"APPDATA"), local = env_folder(L"LOCALAPPDATA");
    ASSERT_FALSE(roaming.empty());
    ASSERT_FALSE(local.empty());
    // The two folders must differ, or the Config and LocalData cases could not tell them apart.
    ASSERT_NE(lower(roaming.native()), lower(local.native()));
    const std::string id = "com.tovrin.ovelo-agent";
    struct Case {
        os::AppFolder kind;
        fs::path expected;
    };
    // Configuration goes under the roaming folder. Local data and cache share one local folder,
    // and logs go in its "logs" subfolder.
    const Case cases[] = {
        {os::AppFolder::Config, roaming / id},
        {os::AppFolder::LocalData, local / id},
        {os::AppFolder::Cache, local / id},
        {os::AppFolder::Log, local / id / "logs"},
    };
    for (const auto& c : cases) {
        auto dir = os::app_folder(c.kind, id);
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_TRUE(dir->is_absolute());
        EXPECT_EQ(lower(dir->native()), lower(c.expected.native())) << text_of(*dir);
    }
}

TEST(WinAppFolders, KnownFoldersNotTheEnvironment) {
    // The known folders come from the user's profile, not from variables a parent set.
    auto before = os::app_folder(os::AppFolder::Config, "x");
    ASSERT_TRUE(before);
    const std::wstring elsewhere = L"C:\\elsewhere";
    // Both variables point elsewhere for this scope. An unchanged Config result shows app_folder
    // does not read them.
    ScopedEnv appdata(L"APPDATA", &elsewhere);
    ScopedEnv localappdata(L"LOCALAPPDATA", &elsewhere);
    auto after = os::app_folder(os::AppFolder::Config, "x");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->native(), before->native());
    auto local = os::app_folder(os::AppFolder::LocalData, "x");
    ASSERT_TRUE(local);
    // Compared with the path the overridden variable would have produced.
    EXPECT_NE(lower(local->native()), lower(fs::path(L"C:\\elsewhere\\x").native()));
}

TEST(WinAppFolders, NonAsciiIdentifierIsKeptWhole) {
    // The identifier contains multi-byte UTF-8 sequences, and the folder name must come back byte
    // for byte.
    auto dir = os::app_folder(os::AppFolder::Log, "org.example.\xC3\xA9t\xC3\xA9");
    ASSERT_TRUE(dir);
    EXPECT_EQ(text_of(dir->parent_path().filename()), "org.example.\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(text_of(dir->filename()), "logs");
}

}  // namespace
