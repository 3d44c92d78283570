// A small Windows program the Windows tests start as a child. The first argument
// picks what it does; its output is UTF-8 with "\n" line ends, written unbuffered.
//
//   whoami                 prints its own path (also for any unknown first argument)
//   args                   prints each further argument as "[arg]" on a line of its own
//   env NAME...            prints "NAME=value" or "NAME absent" for each name
//   cwd                    prints the current folder
//   stdin                  reads standard input to its end and prints "stdin: N bytes"
//   handle VALUE           prints "open" when VALUE (decimal) is a handle of this process, else "closed"
//   exit CODE              ends with CODE (decimal or 0x hex, the full 32 bits)
//   write TEXT             writes "TEXT out\n" to standard output and "TEXT err\n" to standard error
//   serve                  a test server on 127.0.0.1:%PORT% answering the identity probe
//                          with %OVELO_DESKTOP_INSTANCE_ID%; "serve wrong" answers with another id
//   tree FILE              starts "sleep" as its own child, writes that child's id to FILE, then sleeps
//   sleep                  sleeps until ended
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
// Winsock's headers before windows.h, and shellapi.h after it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void write_to(DWORD which, const std::string& text) {
    HANDLE h = GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void out(const std::string& text) { write_to(STD_OUTPUT_HANDLE, text); }

std::wstring own_path() {
    std::wstring buf(32768, L'\0');
    buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
    return buf;
}

[[noreturn]] void sleep_forever() {
    for (;;) Sleep(1000);
}

std::string env(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(n);
    return utf8(value);
}

// Answers every connection with the identity-probe answer until ended.
int serve(bool wrong_id) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 10;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(env(L"PORT").c_str())));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
        out("serve: cannot listen\n");
        return 11;
    }
    out("serve: listening\n");
    const std::string id = wrong_id ? "someone-else" : env(L"OVELO_DESKTOP_INSTANCE_ID");
    const std::string answer = "HTTP/1.1 204 No Content\r\nX-Ovelo-Desktop-Instance: " + id +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (;;) {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        send(s, answer.data(), static_cast<int>(answer.size()), 0);
        shutdown(s, SD_SEND);
        closesocket(s);
    }
}

int tree(const std::wstring& pid_file) {
    std::wstring line = L"\"" + own_path() + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return 12;
    const std::string pid = std::to_string(pi.dwProcessId);
    HANDLE f = CreateFileW(pid_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(f, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(f);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    sleep_forever();
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring mode = argc > 1 ? argv[1] : L"";

    if (mode == L"args") {
        for (int i = 2; i < argc; ++i) out("[" + utf8(argv[i]) + "]\n");
    } else if (mode == L"env") {
        for (int i = 2; i < argc; ++i) {
            std::wstring value(32768, L'\0');
            SetLastError(ERROR_SUCCESS);
            const DWORD n = GetEnvironmentVariableW(argv[i], value.data(), static_cast<DWORD>(value.size()));
            if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                out(utf8(argv[i]) + " absent\n");
            } else {
                value.resize(n);
                out(utf8(argv[i]) + "=" + utf8(value) + "\n");
            }
        }
    } else if (mode == L"cwd") {
        std::wstring buf(32768, L'\0');
        buf.resize(GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data()));
        out(utf8(buf) + "\n");
    } else if (mode == L"stdin") {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        std::size_t total = 0;
        char buf[4096];
        DWORD n = 0;
        while (in && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) total += n;
        out("stdin: " + std::to_string(total) + " bytes\n");
    } else if (mode == L"handle" && argc > 2) {
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
        DWORD flags = 0;
        out(GetHandleInformation(h, &flags) ? "open\n" : "closed\n");
    } else if (mode == L"exit" && argc > 2) {
        ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
    } else if (mode == L"write" && argc > 2) {
        out(utf8(argv[2]) + " out\n");
        write_to(STD_ERROR_HANDLE, utf8(argv[2]) + " err\n");
    } else if (mode == L"serve") {
        return serve(argc > 2 && std::wstring(argv[2]) == L"wrong");
    } else if (mode == L"tree" && argc > 2) {
        return tree(argv[2]);
    } else if (mode == L"sleep") {
        sleep_forever();
    } else {
        out(utf8(own_path()) + "\n");
    }
    LocalFree(argv);
    return 0;
}
