// Stand-in for a system program (explorer.exe, rundll32.exe, taskkill.exe) in the
// hand-off tests: it records how it was started and ends. The real programs must not
// run there (Wine hands URLs to the host's desktop, and its taskkill.exe has no /T).
//
// Writes "<own file name>-<pid>.txt" into %OVELO_TEST_RECORD_DIR%: the raw command
// line on the first line, then each argument as the C runtime reads it, one a line.
#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    std::wstring dir(32768, L'\0');
    dir.resize(GetEnvironmentVariableW(L"OVELO_TEST_RECORD_DIR", dir.data(), static_cast<DWORD>(dir.size())));
    if (dir.empty()) return 3;
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    const std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);

    std::string text = utf8(GetCommandLineW()) + "\n";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
    LocalFree(argv);

    // Written under a temporary name first, so a reader sees the whole record or none.
    const std::wstring base = dir + L"\\" + name + L"-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring partial = base + L".part";
    HANDLE f = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 4;
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    return MoveFileExW(partial.c_str(), (base + L".txt").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
