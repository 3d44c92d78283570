// The executable's resources read back from the running program: icon group 32512,
// version information and the application manifest.
#include "win_test_util.h"

#include <cstring>
#include <vector>

#include "app_icon_art.h"
#include "platform/resources.h"

namespace {

using namespace wintest;

// The raw bytes of one resource of this program; empty when it is missing.
std::string resource_bytes(LPCWSTR type, LPCWSTR name) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    HRSRC found = ::FindResourceW(self, name, type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(self, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data) return {};
    return std::string(static_cast<const char*>(data), ::SizeofResource(self, found));
}

std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

TEST(WinResources, IconGroupHoldsSixPngImages) {
    // GRPICONDIR: reserved, type 1, count; then 14-byte entries ending in the RT_ICON id.
    const std::string group = resource_bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
    ASSERT_GE(group.size(), 6u);
    EXPECT_EQ(u16(group, 2), 1);
    ASSERT_EQ(u16(group, 4), 6);
    ASSERT_EQ(group.size(), 6u + 6 * 14);
    const int expected_sizes[] = {16, 24, 32, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        const std::size_t e = 6 + 14 * static_cast<std::size_t>(i);
        const int width = static_cast<unsigned char>(group[e]) == 0 ? 256 : static_cast<unsigned char>(group[e]);
        const int height =
            static_cast<unsigned char>(group[e + 1]) == 0 ? 256 : static_cast<unsigned char>(group[e + 1]);
        EXPECT_EQ(width, expected_sizes[i]);
        EXPECT_EQ(height, expected_sizes[i]);
        EXPECT_EQ(u16(group, e + 6), 32) << "bits per pixel";
        const std::string image = resource_bytes(RT_ICON, MAKEINTRESOURCEW(u16(group, e + 12)));
        ASSERT_GT(image.size(), 8u);
        EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n") << "image " << i << " is stored as PNG";
    }
}

TEST(WinResources, DefaultWindowIconIsTheDrawnIconAtTheLargeIconSize) {
    const auto icon = os::load_icon_resource(32512);
    ASSERT_TRUE(icon.has_value());
    int size = ::GetSystemMetrics(SM_CXICON);
    if (size < 1) size = 32;
    ASSERT_EQ(icon->width, size);
    ASSERT_EQ(icon->height, size);
    ASSERT_EQ(icon->rgba.size(), static_cast<std::size_t>(size) * size * 4);
    // The image of that size, as the build drew it (other sizes would be scaled).
    const std::vector<unsigned char> drawn = app_icon_art::draw(size);
    int off = 0;
    for (std::size_t i = 0; i < drawn.size(); i += 4) {
        const int alpha = drawn[i + 3];
        if (std::abs(alpha - icon->rgba[i + 3]) > 1) ++off;
        // Colour is compared where the pixel is opaque enough to carry it.
        for (int c = 0; c < 3 && alpha >= 128; ++c)
            if (std::abs(static_cast<int>(drawn[i + c]) - icon->rgba[i + c]) > 2) ++off;
    }
    EXPECT_EQ(off, 0);
    // Corners are transparent, the centre of the ring's square is not.
    EXPECT_EQ(icon->rgba[3], 0);
    EXPECT_EQ(icon->rgba[(static_cast<std::size_t>(size / 2) * size + size / 2) * 4 + 3], 255);

    EXPECT_FALSE(os::load_icon_resource(32513).has_value());  // no such icon group
}

std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    if (!::VerQueryValueW(info.data(), query.c_str(), &value, &length) || !value) return L"<missing>";
    std::wstring text(static_cast<const wchar_t*>(value), length);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

TEST(WinResources, VersionInformation) {
    const std::wstring exe = os::current_exe().native();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000008u);  // 0.8
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00090000u);  // 9.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000008u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00090000u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    // Language neutral, Unicode.
    WORD* translation = nullptr;
    ASSERT_TRUE(
        ::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 1200);

    EXPECT_EQ(version_string(info, L"CompanyName"), L"tovrin");
    EXPECT_EQ(version_string(info, L"FileDescription"), L"Ovelo Durer");
    EXPECT_EQ(version_string(info, L"FileVersion"), L"0.8.9");
    EXPECT_EQ(version_string(info, L"ProductName"), L"Ovelo Durer");
    EXPECT_EQ(version_string(info, L"ProductVersion"), L"0.8.9");
    EXPECT_NE(version_string(info, L"LegalCopyright").find(L"The Ovelo Durer contributors"), std::wstring::npos);
}

TEST(WinResources, ManifestAsksForCommonControlsSixOnly) {
    const std::string manifest = resource_bytes(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(version="6.0.0.0")"), std::string::npos);
    for (const char* absent : {"requestedExecutionLevel", "trustInfo", "dpiAware", "dpiAwareness", "compatibility"})
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;

    // The loader honours it: comctl32.dll comes from the side-by-side store's common
    // controls 6.0 (without the manifest it is the system folder's version 5). The
    // module's own version number is not used: Wine reports 5 for both.
    HMODULE comctl = ::LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(comctl, path.data(), static_cast<DWORD>(path.size())));
    for (wchar_t& c : path) c = static_cast<wchar_t>(::towlower(c));
    EXPECT_NE(path.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos)
        << text_of(fs::path(path));
}

}  // namespace
