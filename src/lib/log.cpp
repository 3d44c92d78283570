// The desktop log and the panic hook.
#include "lib/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/panic.h"

namespace ovelo {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Cells set once: the first value wins and is never freed; readers need no lock.
std::atomic<const steady_clock::time_point*> g_startup_instant{nullptr};
std::atomic<const fs::path*> g_log_dir{nullptr};

template <class T>
void set_once(std::atomic<const T*>& cell, T value) {
    if (cell.load(std::memory_order_acquire) != nullptr) return;
    const T* fresh = new T(std::move(value));
    const T* expected = nullptr;
    if (!cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar.
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;  // shift the epoch to 0000-03-01
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t march_month = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * march_month + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(march_month < 10 ? march_month + 3 : march_month - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Set on a thread once it reports a panic, so the abort that follows is not reported again.
thread_local bool t_panicking = false;
// Set on a thread when its last log entry was echoed to standard error.
thread_local bool t_last_entry_echoed = false;

// The echo of the entries: decided at the first entry unless set before.
struct Echo {
    std::mutex lock;
    bool decided = false;
    std::FILE* stream = nullptr;
    bool told_where = false;
};

Echo& echo() {
    static auto* e = new Echo();  // used by late threads and the panic path too
    return *e;
}

// True when the entry went to standard error.
bool echo_entry(const fs::path& file, const std::string& entry) {
    Echo& e = echo();
    // A panicking thread may have been stopped inside an echo: it never waits for the lock.
    std::unique_lock<std::mutex> lock(e.lock, std::defer_lock);
    if (t_panicking) {
        if (!lock.try_lock()) return false;
    } else {
        lock.lock();
    }
    if (!e.decided) {
        e.stream = platform::os::stderr_is_terminal() ? stderr : nullptr;
        e.decided = true;
    }
    if (e.stream == nullptr) return false;
    std::string text;
    if (!e.told_where) {
        text = fmt::format("desktop log: {}\n", file.string());
        e.told_where = true;
    }
    text += entry;
    std::fwrite(text.data(), 1, text.size(), e.stream);
    std::fflush(e.stream);
    return e.stream == stderr;
}

std::terminate_handler g_previous_terminate = nullptr;

// Writes one entry whose line breaks are the caller's own: the timestamp, a blank, the
// text and a line feed, in one write so that entries of simultaneous writers do not mix.
void write_log_entry(const fs::path& dir, const std::string& text) {
    std::error_code ec;
    fs::create_directories(dir, ec);

    const fs::path file = dir / "desktop.log";
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!ec && size > kLogRotateBytes) fs::rename(file, dir / "desktop.log.1", ec);

    const std::string entry = fmt::format("{} {}\n", format_log_timestamp(system_clock::now()), text);
    t_last_entry_echoed = echo_entry(file, entry);
    auto handle = platform::os::open_append(file);
    if (!handle) return;
    (void)platform::os::write_all_to_file(*handle, entry);
}

// The message is escaped (an exception's text may carry anything); the backtrace's lines
// are the entry's own.
std::string panic_entry(std::string_view message, std::string_view location) {
    return fmt::format("PANIC v0.8.9 on thread '{}' at {}: {}\n{}", platform::os::current_thread_name(), location,
                       escape_log_text(message), platform::os::capture_backtrace());
}

// Writes the entry when the log folder is known; gives the entry's text.
std::string panic_log_hook(std::string_view message, std::string_view location) {
    t_panicking = true;
    std::string entry = panic_entry(message, location);
    if (const fs::path* dir = g_log_dir.load(std::memory_order_acquire)) write_log_entry(*dir, entry);
    return entry;
}

std::string current_exception_text() {
    std::exception_ptr current = std::current_exception();
    if (!current) return "terminate called without an active exception";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text;
    } catch (...) {
        return "non-string panic payload";
    }
}

[[noreturn]] void on_terminate() {
    if (!t_panicking) panic_log_hook(current_exception_text(), "unknown location");
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// Fixed-size text without allocation, for the signal handler; cut when full.
struct FixedText {
    char* out;
    std::size_t cap;
    std::size_t len = 0;
    void add(std::string_view text) {
        for (char c : text) {
            if (len + 1 >= cap) break;
            out[len++] = c;
        }
        out[len] = '\0';
    }
    void add_number(std::int64_t value, int min_digits) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n < min_digits) digits[n++] = '0';
        while (n > 0) add(std::string_view(&digits[--n], 1));
    }
};

// The timestamp of an entry, written without allocating (also inside a signal handler).
void add_timestamp(FixedText& text, std::int64_t ms_since_epoch) {
    const std::int64_t ms = std::max<std::int64_t>(ms_since_epoch, 0);
    constexpr std::int64_t kMsPerDay = 86'400'000;
    const CivilDate date = civil_from_days(ms / kMsPerDay);
    const std::int64_t in_day = ms % kMsPerDay;
    text.add_number(date.year, 4);
    text.add("-");
    text.add_number(date.month, 2);
    text.add("-");
    text.add_number(date.day, 2);
    text.add("T");
    text.add_number(in_day / 3'600'000, 2);
    text.add(":");
    text.add_number(in_day / 60'000 % 60, 2);
    text.add(":");
    text.add_number(in_day / 1000 % 60, 2);
    text.add(".");
    text.add_number(in_day % 1000, 3);
    text.add("Z");
}

// Inside the signal handler of a fatal signal: only async-signal-safe calls. The entry
// goes to the folder opened when the log folder became known.
void on_fatal_signal(const char* description) {
    if (t_panicking) return;  // the abort of a panic that was reported already
    t_panicking = true;
    char head[512];
    FixedText text{head, sizeof head};
    add_timestamp(text, duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    text.add(" PANIC v0.8.9 on thread '");
    char thread[128];
    platform::os::current_thread_name_into(thread, sizeof thread);
    text.add(thread);
    text.add("' at unknown location: ");
    text.add(description);
    text.add("\n");
    platform::os::append_fatal_report("desktop.log", "desktop.log.1", kLogRotateBytes,
                                      std::string_view(head, text.len));
}

}  // namespace

void set_startup_instant() { set_once(g_startup_instant, steady_clock::now()); }

std::uint64_t ms_since_startup() {
    const steady_clock::time_point* start = g_startup_instant.load(std::memory_order_acquire);
    if (start == nullptr) return 0;
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - *start).count();
    return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

std::optional<fs::path> log_dir_cell() {
    const fs::path* dir = g_log_dir.load(std::memory_order_acquire);
    if (dir == nullptr) return std::nullopt;
    return *dir;
}

std::string format_log_timestamp(system_clock::time_point t) { return format_log_timestamp(floor<milliseconds>(t)); }

std::string format_log_timestamp(sys_time<milliseconds> t) {
    char buf[48];
    FixedText text{buf, sizeof buf};
    add_timestamp(text, t.time_since_epoch().count());
    return std::string(buf, text.len);
}

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto byte = [&text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned c = byte(i);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {  // U+0080 to U+009F
            out += fmt::format("\\u{:04x}", byte(i + 1));
            i += 1;
        } else if (c == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) {
            out += byte(i + 2) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

void append_log_entry(const platform::AppHandle& app, const std::string& text) {
    auto dir = platform::app_log_dir(app);
    if (!dir) return;
    set_once(g_log_dir, *dir);
    write_log_entry(*dir, text);
    // Once the folder exists, fatal signals can write their entry without path work.
    platform::os::set_fatal_report_folder(*g_log_dir.load(std::memory_order_acquire));
}

}  // namespace

void append_log_line(const platform::AppHandle& app, const std::string& message) {
    append_log_entry(app, escape_log_text(message));
}

void append_log_lines(const platform::AppHandle& app, std::initializer_list<std::string_view> lines) {
    std::string text;
    bool first = true;
    for (std::string_view line : lines) {
        if (!first) text += '\n';
        first = false;
        text += escape_log_text(line);
    }
    append_log_entry(app, text);
}

void write_log_line(const fs::path& dir, const std::string& message) { write_log_entry(dir, escape_log_text(message)); }

void set_log_echo(std::FILE* stream) {
    Echo& e = echo();
    std::lock_guard<std::mutex> lock(e.lock);
    e.stream = stream;
    e.decided = true;
    e.told_where = false;
}

void log_desktop_handoff_failures(const platform::AppHandle& app) {
    auto dir = platform::app_log_dir(app);
    if (!dir) return;
    platform::os::set_desktop_handoff_reporter(
        [dir = *dir](const std::string& message) { write_log_line(dir, message); });
}

void install_panic_hook() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    g_previous_terminate = std::set_terminate(on_terminate);
    platform::os::install_fatal_signal_handler(on_fatal_signal);
}

void panic(const std::string& message, std::source_location location) {
    const std::string where = fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
    t_last_entry_echoed = false;
    const std::string entry = panic_log_hook(message, where);
    if (!t_last_entry_echoed) {  // an echo on the terminal has shown it already
        std::fputs(entry.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    std::_Exit(101);
}

}  // namespace ovelo
