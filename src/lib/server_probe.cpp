// The identity probe, the start-up wait and the tail of "server.log".
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "lib/server.h"
#include "lib/text.h"

namespace ovelo {
namespace {

namespace os = platform::os;

// Reads come in 512-byte chunks. A head that reaches 8,192 bytes without its blank line is cut off
// there and then fails the check.
constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kInstanceHeader = "x-ovelo-desktop-instance";
constexpr std::size_t kShownChars = 80;

// The lines of `text`: each ends at a line feed, and a carriage return before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    // A last piece without a line feed is still a line and keeps any carriage return; empty text
    // gives no lines. Example: "a\r\nb\r" gives "a" and "b\r".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

bool is_own_server_answer(std::string_view response, std::string_view instance_id) {
    // The whole response, including any body bytes read with the head, must be valid UTF-8; after
    // that, only the head before the first blank line is read.
    if (!os::is_valid_utf8(response)) return false;
    const std::size_t blank = response.find(kBlankLine);
    if (blank == std::string_view::npos) return false;
    const auto lines = split_lines(response.substr(0, blank));
    // The status must be 204, with a space after the code, on HTTP/1.1 or HTTP/1.0.
    if (lines.empty() || !(lines[0].starts_with("HTTP/1.1 204 ") || lines[0].starts_with("HTTP/1.0 204 ")))
        return false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Lines without a colon are skipped, and so are other headers. The header name matches in
        // any case, and its trimmed value must equal the instance id exactly. Example:
        // "X-Ovelo-Desktop-Instance:  abc " matches the id "abc".
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos ||
            !os::equals_ignoring_ascii_case(lines[i].substr(0, colon), kInstanceHeader))
            continue;
        if (trim_unicode_white_space(lines[i].substr(colon + 1)) == instance_id) return true;
    }
    return false;
}

std::string describe_failed_answer(std::string_view response) {
    // Only the first line is shown, trimmed and cut to 80 characters. A response that is empty or
    // only white space reads "empty response".
    const std::string text = os::utf8_lossy(response);
    const auto lines = split_lines(text);
    const std::string_view first = lines.empty() ? std::string_view() : trim_unicode_white_space(lines[0]);
    if (first.empty()) return "empty response";
    return fmt::format("unexpected response: {}", os::first_chars(first, kShownChars));
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string short_duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    // Zero gives "0ns"; anything below a second is shown in whole milliseconds.
    if (ms == 0) return "0ns";
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // The milliseconds are padded to three digits and their trailing zeros dropped: 1,500 ms gives
    // "500", then "5", so "1.5s"; 1,050 ms gives "1.05s".
    std::string fraction = fmt::format("{:03}", ms % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}s", ms / 1000, fraction);
}

platform::Status probe_server_identity(const os::SocketAddr& addr, const std::string& instance_id,
                                       std::chrono::milliseconds connect_timeout,
                                       std::chrono::milliseconds io_timeout) {
    return probe_server_identity(addr, instance_id, connect_timeout, io_timeout, nullptr);
}

platform::Status probe_server_identity(const os::SocketAddr& addr, const std::string& instance_id,
                                       std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout,
                                       const StopCheck& stop) {
    using clock = std::chrono::steady_clock;
    auto stream = os::TcpStream::connect_timeout(addr, connect_timeout);
    if (!stream) return platform::make_error(fmt::format("connect failed: {}", stream.error()));
    // The timeouts are set before the request is written, so the write is also bounded by
    // `io_timeout`.
    if (auto s = stream->set_read_timeout(io_timeout); !s)
        return platform::make_error(fmt::format("socket setup failed: {}", s.error()));
    if (auto s = stream->set_write_timeout(io_timeout); !s)
        return platform::make_error(fmt::format("socket setup failed: {}", s.error()));

    // One deadline for the whole exchange: a peer that trickles one byte at a time must
    // not keep the probe alive, as a per-read limit would.
    const auto deadline = clock::now() + io_timeout;
    // "Connection: close" lets the server end the stream after its answer, and the read loop sees
    // that as a zero-byte read.
    const std::string request =
        fmt::format("GET /api/desktop/identity HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", addr.str());
    if (auto s = stream->write_all(as_bytes(request)); !s)
        return platform::make_error(fmt::format("request write failed: {}", s.error()));

    const auto no_response = [&](const std::string& why) {
        return platform::make_error(fmt::format("no response within {}: {}", short_duration_text(io_timeout), why));
    };
    std::string response;
    response.reserve(1024);
    std::array<std::uint8_t, kReadChunk> chunk{};
    for (;;) {
        // Wait in short steps, so a stop request is seen at once.
        for (;;) {
            if (stop && stop()) return platform::make_error(kProbeStopped);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) break;  // the read below then times out at once
            // Each wait lasts at most 50 ms (kStopCheckStep), and less near the deadline; `stop`
            // is asked before each one.
            auto ready = stream->wait_readable(std::min(left, kStopCheckStep));
            if (!ready) return no_response(ready.error());
            if (*ready) break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // The read's own limit is cut to what is left of the deadline, so one read cannot outlast
        // it.
        if (auto s = stream->set_read_timeout(std::max(left, std::chrono::milliseconds(0))); !s)
            return platform::make_error(fmt::format("socket setup failed: {}", s.error()));
        auto n = stream->read(chunk);
        if (!n) return no_response(n.error());
        if (*n == 0) break;
        response.append(reinterpret_cast<const char*>(chunk.data()), *n);
        // The head is complete at the first blank line. The body is not needed, so reading stops
        // there.
        if (response.size() >= 4 && response.find(kBlankLine) != std::string::npos) break;
        if (response.size() >= kHeadLimit) break;
    }

    // A peer that closed early, sent too long a head or answered for another instance falls
    // through to the description of its first line.
    if (is_own_server_answer(response, instance_id)) return platform::ok_status();
    return platform::make_error(describe_failed_answer(response));
}

namespace {
// The least time a probe of the start-up wait is started with.
constexpr std::chrono::milliseconds kShortestProbe{25};
}  // namespace

platform::Status wait_for_server_start(os::Child& child, const os::SocketAddr& addr, const std::string& instance_id,
                                       const std::filesystem::path& server_log, std::uint32_t seconds,
                                       const StopCheck& stop) {
    using clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // With `seconds` of zero the loop never runs, and the message reports 0 probes and "no probe
    // ran".
    const auto deadline = clock::now() + std::chrono::seconds(seconds);
    const std::string log = os::path_to_utf8(server_log);
    std::uint64_t probes = 0;
    std::string last_error = "no probe ran";
    const auto stopped = [&] { return stop && stop(); };
    const auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - clock::now()); };

    while (clock::now() < deadline) {
        if (stopped()) return platform::make_error(kWaitStopped);
        // An exit seen before a probe is reported as an early exit, with the exit status and the
        // log's path.
        auto before = child.try_wait();
        if (!before) return std::move(before).take_error();
        if (*before)
            return platform::make_error(
                fmt::format("Ovelo Durer server exited early with {}; see {}", (*before)->to_string(), log));

        // The deadline is a hard limit: no probe runs past it. A probe given only a sliver
        // of time would fail on its own clock rather than on the server's answer, so the
        // last moments before the deadline are waited out instead.
        const milliseconds remaining = left();
        if (remaining < kShortestProbe) {
            // Rounded up, so that after the sleep the deadline has passed and the loop ends.
            std::this_thread::sleep_for(
                std::max(std::chrono::ceil<milliseconds>(deadline - clock::now()), milliseconds(0)));
            continue;
        }
        ++probes;
        // Connect gets at most 1 s and the exchange at most 2 s, each also capped by the time
        // left. Example: with 1.5 s left, they get 1 s and 1.5 s.
        auto probe =
            probe_server_identity(addr, instance_id, std::min<milliseconds>(std::chrono::seconds(1), remaining),
                                  std::min<milliseconds>(std::chrono::seconds(2), remaining), stop);
        // A probe cut short by `stop` returns kWaitStopped here instead of being retried as a
        // failed probe.
        if (stopped()) return platform::make_error(kWaitStopped);
        if (!probe) {
            last_error = probe.error();
            // A failed probe is retried after 25 ms, or after whatever time is left when that is
            // less.
            std::this_thread::sleep_for(std::min(milliseconds(25), std::max(left(), milliseconds(0))));
            continue;
        }

        // A good answer can still come just before the child ends, so its state is read once more.
        // An exit seen now is reported as an exit during start-up.
        auto after = child.try_wait();
        if (!after) return std::move(after).take_error();
        if (*after)
            return platform::make_error(
                fmt::format("Ovelo Durer server exited during startup with {}; see {}", (*after)->to_string(), log));
        return platform::ok_status();
    }
    return platform::make_error(
        fmt::format("Ovelo Durer server did not start within {} seconds ({} probes, last: {}); see {}", seconds, probes,
                    last_error, log));
}

std::string disk_space_note(const std::filesystem::path& folder) {
    constexpr std::uintmax_t kFullBelowBytes = 64 * 1024;
    std::error_code ec;
    const auto space = std::filesystem::space(folder, ec);
    // A folder whose space cannot be read gives no note, the same as one with 64 KiB or more free.
    if (ec || space.available >= kFullBelowBytes) return {};
    return fmt::format(" (the disk holding {} is full: {} bytes free)", os::path_to_utf8(folder), space.available);
}

std::string read_server_log_tail(const std::filesystem::path& server_log) {
    constexpr std::uintmax_t kTailBytes = 1024;
    // Never waits on a FIFO in the log's place; a read error keeps nothing.
    auto bytes = os::read_regular_file_tail(server_log, kTailBytes);
    if (!bytes) return {};
    // Invalid bytes, such as a character cut in half at the tail's start, become replacement
    // characters before the text is trimmed.
    return std::string(trim_unicode_white_space(os::utf8_lossy(*bytes)));
}

}  // namespace ovelo
