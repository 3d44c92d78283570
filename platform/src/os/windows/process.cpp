// Child processes on Windows: CreateProcessW with a quoted command line, a
// Unicode environment block and only the standard handles inherited.
#include "win_text.h"

#include <algorithm>
#include <vector>

#include "../common/os_internal.h"
#include "platform/os.h"

namespace platform::os {

// Owns the process handle. status caches the exit status once it has been observed, so later waits
// return it without querying the process again.
struct Child::Impl {
    HANDLE process = nullptr;
    DWORD pid = 0;
    std::optional<ExitStatus> status;
    ~Impl() {
        if (process) ::CloseHandle(process);
    }
};

struct ExitWatch::Impl {
    HANDLE process = nullptr;  // a copy with SYNCHRONIZE access; null: known to have ended
    ~Impl() {
        if (process) ::CloseHandle(process);
    }
};

ExitWatch::ExitWatch() = default;
ExitWatch::ExitWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

// An empty watch reports an invalid handle. A null process handle means the child had already
// ended when the watch was made.
Result<ExitWatch::Event> ExitWatch::wait() {
    if (!impl_) return make_error(detail::os_error_text(ERROR_INVALID_HANDLE));
    if (!impl_->process) return Event::Exited;
    if (::WaitForSingleObject(impl_->process, INFINITE) != WAIT_OBJECT_0) return detail::last_os_error();
    return Event::Exited;
}

namespace {

// Windows treats environment names without regard to case, so "Path" and "PATH" compare equal
// here.
bool same_env_name(std::string_view a, std::string_view b) {
    const std::wstring wa = detail::to_wide(a), wb = detail::to_wide(b);
    return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                  TRUE) == CSTR_EQUAL;
}

// The environment block is a run of NUL-terminated entries ended by an empty entry, which stops
// the loop. Entries with no "=" after their first character are skipped.
detail::EnvList inherited_environment() {
    detail::EnvList env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring_view entry(p);
        // Names may begin with "=" (the per-drive folders "=C:"), so look from the second character.
        const std::size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        env.emplace_back(detail::to_utf8(entry.substr(0, eq)), detail::to_utf8(entry.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

// "name=value\0...\0\0", sorted by name ignoring case as CreateProcessW expects.
std::wstring environment_block(const detail::EnvList& env) {
    // stable_sort keeps names that differ only in case in their original order.
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [k, v] : env) wide.emplace_back(detail::to_wide(k), detail::to_wide(v));
    std::stable_sort(wide.begin(), wide.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                      static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [k, v] : wide) {
        block += k;
        block += L'=';
        block += v;
        block += L'\0';
    }
    // Each entry brings its own terminator, and the final one closes the block. For example, {A=1}
    // gives "A=1\0\0". An empty list still needs the two NULs.
    if (wide.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// A return of 0 means failure, and a return of MAX_PATH or more is the buffer size needed. Both
// yield an empty string, which the search then skips.
std::wstring system_folder(UINT (*get)(LPWSTR, UINT)) {
    wchar_t buf[MAX_PATH];
    const UINT n = get(buf, MAX_PATH);
    return (n > 0 && n < MAX_PATH) ? std::wstring(buf, n) : std::wstring();
}

// A directory that happens to carry the program's name is not accepted as a candidate.
bool is_file(const std::wstring& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns the first entry whose name matches, ignoring case.
const std::string* find_env(const detail::EnvList& env, std::string_view name) {
    for (const auto& [k, v] : env)
        if (same_env_name(k, name)) return &v;
    return nullptr;
}

// A name without a folder is searched in the child's PATH (when the command sets one),
// this executable's folder, the system folder, the Windows folder, then this process's
// PATH; never in the current folder. PATH entries that are not absolute ("", ".",
// "bin", "\bin" on the current drive, "C:bin") would name places relative to the
// current folder, so they are skipped.
Result<std::wstring> resolve_program(const std::filesystem::path& program, const detail::EnvList& child_env,
                                     const detail::EnvList& overrides) {
    const std::wstring name = program.native();
    // Any slash, backslash or drive colon means the caller named a location, so the name is used
    // as given, without a search. For example, "bin\tool" and "C:tool" are both used unchanged.
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
    std::wstring file = name;
    // ".exe" is added only when there is no extension. For example, "git" is searched as
    // "git.exe", while "tool.cmd" stays as it is.
    if (!program.has_extension()) file += L".exe";

    std::vector<std::wstring> dirs;
    const auto add_list = [&](const std::string* list) {
        if (!list) return;
        for (const std::string& d : split_paths(*list, true)) {
            std::filesystem::path dir(detail::to_wide(d));
            if (dir.is_absolute()) dirs.push_back(dir.native());
        }
    };
    // The child's PATH is searched first only when the command overrides PATH. Without an override
    // it is the inherited value, which is searched last anyway.
    if (find_env(overrides, "PATH")) add_list(find_env(child_env, "PATH"));
    dirs.push_back(current_exe().parent_path().native());
    dirs.push_back(system_folder(::GetSystemDirectoryW));
    dirs.push_back(system_folder(::GetWindowsDirectoryW));
    const auto own_path = env_var("PATH");
    add_list(own_path ? &*own_path : nullptr);

    for (const std::wstring& dir : dirs) {
        if (dir.empty()) continue;
        std::wstring candidate = dir;
        // A separator is added unless the folder already ends in one. For example, "C:\" becomes
        // "C:\git.exe".
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += file;
        if (is_file(candidate)) return candidate;
    }
    // Reached only when no folder in the list contains the file.
    return make_error(detail::os_error_text(ERROR_FILE_NOT_FOUND));
}

// An inheritable handle of its own for one standard stream of the child (null: none).
struct OwnedHandle {
    // Null means the child gets no handle for this stream. A non-null handle is closed when this
    // object goes out of scope, after CreateProcessW has made its own copy in the child.
    HANDLE h = nullptr;
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (h) ::CloseHandle(h);
    }
};

// Every case yields a handle duplicated or opened as inheritable, so the parent's own standard
// handles never have to be made inheritable. NUL is opened for reading on standard input and for
// writing on the other two streams.
Status child_stdio(const Stdio& stdio, DWORD std_id, OwnedHandle& out) {
    HANDLE source = nullptr;
    switch (stdio.kind) {
        case Stdio::Kind::Inherit:
            source = ::GetStdHandle(std_id);
            // When this process has no such stream, out stays null and the child gets none for it
            // either.
            if (!source || source == INVALID_HANDLE_VALUE) return ok_status();  // no stream to pass on
            break;
        case Stdio::Kind::Null: {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            const DWORD access = std_id == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
            out.h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
            if (out.h == INVALID_HANDLE_VALUE) {
                out.h = nullptr;
                return detail::last_os_error();
            }
            return ok_status();
        }
        case Stdio::Kind::Handle: source = reinterpret_cast<HANDLE>(stdio.handle.native()); break;
    }
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &out.h, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        out.h = nullptr;
        return detail::last_os_error();
    }
    return ok_status();
}

// One job for every supervised child. Its handle is never closed here: the system
// closes it when this process ends, however it ends, and kill-on-close then ends every
// process in the job (children started by a process in a job join it).
HANDLE kill_on_close_job() {
    // The static lambda runs once. A failure is cached as null and not retried, and supervised
    // children then start without a job.
    static const HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        if (!j) return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            ::CloseHandle(j);
            return HANDLE(nullptr);
        }
        return j;
    }();
    return job;
}

}  // namespace

// Nothing needs starting here: supervision on Windows is the job that spawn_process assigns.
bool start_process_supervisor() { return true; }

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

// Returns 0 for a moved-from Child.
std::uint32_t Child::id() const { return impl_ ? impl_->pid : 0; }

namespace {
// Returns the code the process exited with. For example, after Child::kill the code is 1.
Result<ExitStatus> exit_status_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return detail::last_os_error();
    ExitStatus s;
    s.code = code;
    return s;
}
}  // namespace

// Polls with a zero timeout. WAIT_TIMEOUT means the child is still running and gives an empty
// optional; once it has exited, the status is cached for later calls.
Result<std::optional<ExitStatus>> Child::try_wait() {
    if (!impl_) return make_error(detail::os_error_text(ERROR_INVALID_HANDLE));
    if (impl_->status) return std::optional<ExitStatus>(impl_->status);
    const DWORD r = ::WaitForSingleObject(impl_->process, 0);
    if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (r != WAIT_OBJECT_0) return detail::last_os_error();
    auto s = exit_status_of(impl_->process);
    if (!s) return std::move(s).take_error();
    impl_->status = *s;
    return std::optional<ExitStatus>(impl_->status);
}

// Blocks until the child ends. A status already cached by try_wait or an earlier wait is returned
// without waiting.
Result<ExitStatus> Child::wait() {
    if (!impl_) return make_error(detail::os_error_text(ERROR_INVALID_HANDLE));
    if (impl_->status) return *impl_->status;
    if (::WaitForSingleObject(impl_->process, INFINITE) != WAIT_OBJECT_0) return detail::last_os_error();
    auto s = exit_status_of(impl_->process);
    if (!s) return std::move(s).take_error();
    impl_->status = *s;
    return *s;
}

// The watch gets its own handle with only SYNCHRONIZE access, so it can wait independently of this
// Child. If the exit status is already cached, no handle is duplicated and the watch reports
// Exited at once.
Result<ExitWatch> Child::exit_watch() const {
    if (!impl_) return make_error(detail::os_error_text(ERROR_INVALID_HANDLE));
    auto watch = std::make_unique<ExitWatch::Impl>();
    if (!impl_->status && !::DuplicateHandle(::GetCurrentProcess(), impl_->process, ::GetCurrentProcess(),
                                             &watch->process, SYNCHRONIZE, FALSE, 0)) {
        watch->process = nullptr;
        return detail::last_os_error();
    }
    return ExitWatch(std::move(watch));
}

// Ends only this process, with exit code 1. Its own children keep running; kill_process_tree
// covers those.
Status Child::kill() {
    if (!impl_) return make_error(detail::os_error_text(ERROR_INVALID_HANDLE));
    if (!::TerminateProcess(impl_->process, 1)) return detail::last_os_error();
    return ok_status();
}

Result<Child> spawn_process(Command command) {
    // Overrides from the command replace inherited variables whose names match ignoring case.
    const detail::EnvList env = detail::merge_environment(inherited_environment(), command.env, same_env_name);
    // The program is resolved against the merged environment, so an overridden PATH is honoured.
    auto program = resolve_program(command.program, env, command.env);
    if (!program) return std::move(program).take_error();
    // The command line starts with the program as the caller wrote it, not the resolved path.
    const auto line = windows_command_line(detail::path_utf8(command.program), command.args);
    if (!line) return make_error(detail::os_error_text(ERROR_INVALID_PARAMETER));
    std::wstring cmdline = detail::to_wide(*line);
    std::wstring env_block = environment_block(env);

    OwnedHandle in, out, err;
    if (auto s = child_stdio(command.stdin_, STD_INPUT_HANDLE, in); !s) return std::move(s).take_error();
    if (auto s = child_stdio(command.stdout_, STD_OUTPUT_HANDLE, out); !s) return std::move(s).take_error();
    if (auto s = child_stdio(command.stderr_, STD_ERROR_HANDLE, err); !s) return std::move(s).take_error();

    // Only these handles reach the child, whatever else is inheritable at the moment.
    std::vector<HANDLE> inherit;
    // Streams with no handle are left out of the inherit list.
    for (HANDLE h : {in.h, out.h, err.h})
        if (h) inherit.push_back(h);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.h;
    si.StartupInfo.hStdOutput = out.h;
    si.StartupInfo.hStdError = err.h;

    std::vector<unsigned char> attr_buf;
    LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
    // The attribute list is built only when there are handles to pass on. Otherwise
    // bInheritHandles is FALSE and the child inherits nothing.
    if (!inherit.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attr_buf.resize(size);
        attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
        if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return detail::last_os_error();
        if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                         inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
            auto e = detail::last_os_error();
            ::DeleteProcThreadAttributeList(attrs);
            return e;
        }
        si.lpAttributeList = attrs;
    }

    std::wstring cwd = command.cwd ? command.cwd->native() : std::wstring();
    // A supervised child joins the job before its first instruction, so before it can
    // start children of its own.
    const DWORD flags = command.creation_flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                        (command.supervised ? CREATE_SUSPENDED : 0);
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        ::CreateProcessW(program->c_str(), cmdline.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                         env_block.data(), command.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi);
    // The error code is read straight after CreateProcessW, before DeleteProcThreadAttributeList
    // can overwrite it.
    const DWORD error = ::GetLastError();
    if (attrs) ::DeleteProcThreadAttributeList(attrs);
    if (!ok) return make_error(detail::os_error_text(static_cast<int>(error)));
    if (command.supervised) {
        // Without a job (none could be made, or joining it failed) the child still
        // runs; "taskkill.exe" remains the stop's net.
        if (HANDLE job = kill_on_close_job()) (void)::AssignProcessToJobObject(job, pi.hProcess);
        // ResumeThread returns (DWORD)-1 on failure. The child is then terminated so it is not
        // left suspended.
        if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
            auto e = detail::last_os_error();
            ::TerminateProcess(pi.hProcess, 1);
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
            return e;
        }
    }
    ::CloseHandle(pi.hThread);

    // pi.hThread has already been closed, so the process handle moves into the Child; its Impl
    // closes it.
    auto impl = std::make_unique<Child::Impl>();
    impl->process = pi.hProcess;
    impl->pid = pi.dwProcessId;
    return Child(std::move(impl));
}

// taskkill /T /F ends the child together with its descendants, and its completion is awaited. The
// direct kill and wait afterwards cover a taskkill that failed or could not start, and their
// errors are ignored. The wait also caches the exit status.
void kill_process_tree(Child& child) {
    if (!child.impl()) return;
    Command taskkill = new_process("taskkill.exe");
    for (std::string a : {std::string("/PID"), std::to_string(child.id()), std::string("/T"), std::string("/F")})
        process_arg(taskkill, std::move(a));
    taskkill.creation_flags = CREATE_NO_WINDOW;
    if (auto tk = spawn_process(std::move(taskkill))) (void)tk->wait();
    (void)child.kill();
    (void)child.wait();
}

}  // namespace platform::os
