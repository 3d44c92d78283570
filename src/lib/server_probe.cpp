// The identity probe, the start-up wait and the tail of "server.log".
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/server.h"
#include "lib/text.h"

namespace ovelo {
namespace {

namespace os = platform::os;

constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kInstanceHeader = "x-ovelo-desktop-instance";
constexpr std::size_t kShownChars = 80;

// The lines of `text`: each ends at a line feed, and a carriage return before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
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
    if (!os::is_valid_utf8(response)) return false;
    const std::size_t blank = response.find(kBlankLine);
    if (blank == std::string_view::npos) return false;
    const auto lines = split_lines(response.substr(0, blank));
    if (lines.empty() || !(lines[0].starts_with("HTTP/1.1 204 ") || lines[0].starts_with("HTTP/1.0 204 ")))
        return false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos ||
            !os::equals_ignoring_ascii_case(lines[i].substr(0, colon), kInstanceHeader))
            continue;
        if (trim_unicode_white_space(lines[i].substr(colon + 1)) == instance_id) return true;
    }
    return false;
}

std::string describe_failed_answer(std::string_view response) {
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
    if (ms == 0) return "0ns";
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    std::string fraction = fmt::format("{:03}", ms % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}s", ms / 1000, fraction);
}

platform::Status probe_server_identity(const os::SocketAddr& addr, const std::string& instance_id,
                                       std::chrono::milliseconds connect_timeout,
                                       std::chrono::milliseconds io_timeout) {
    auto stream = os::TcpStream::connect_timeout(addr, connect_timeout);
    if (!stream) return platform::make_error(fmt::format("connect failed: {}", stream.error()));
    if (auto s = stream->set_read_timeout(io_timeout); !s)
        return platform::make_error(fmt::format("socket setup failed: {}", s.error()));
    if (auto s = stream->set_write_timeout(io_timeout); !s)
        return platform::make_error(fmt::format("socket setup failed: {}", s.error()));

    const std::string request = fmt::format(
        "GET /api/desktop/identity HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", addr.str());
    if (auto s = stream->write_all(as_bytes(request)); !s)
        return platform::make_error(fmt::format("request write failed: {}", s.error()));

    std::string response;
    response.reserve(1024);
    std::array<std::uint8_t, kReadChunk> chunk{};
    for (;;) {
        auto n = stream->read(chunk);
        if (!n)
            return platform::make_error(
                fmt::format("no response within {}: {}", short_duration_text(io_timeout), n.error()));
        if (*n == 0) break;
        response.append(reinterpret_cast<const char*>(chunk.data()), *n);
        if (response.size() >= 4 && response.find(kBlankLine) != std::string::npos) break;
        if (response.size() >= kHeadLimit) break;
    }

    if (is_own_server_answer(response, instance_id)) return platform::ok_status();
    return platform::make_error(describe_failed_answer(response));
}

platform::Status wait_for_server_start(os::Child& child, const os::SocketAddr& addr, const std::string& instance_id,
                                       const std::filesystem::path& server_log, std::uint32_t seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(seconds);
    const std::string log = os::path_to_utf8(server_log);
    std::uint64_t probes = 0;
    std::string last_error = "no probe ran";

    while (clock::now() < deadline) {
        auto before = child.try_wait();
        if (!before) return std::move(before).take_error();
        if (*before)
            return platform::make_error(
                fmt::format("Ovelo Durer server exited early with {}; see {}", (*before)->to_string(), log));

        ++probes;
        auto probe = probe_server_identity(addr, instance_id, std::chrono::seconds(1), std::chrono::seconds(2));
        if (!probe) {
            last_error = probe.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }

        auto after = child.try_wait();
        if (!after) return std::move(after).take_error();
        if (*after)
            return platform::make_error(
                fmt::format("Ovelo Durer server exited during startup with {}; see {}", (*after)->to_string(), log));
        return platform::ok_status();
    }
    return platform::make_error(fmt::format("Ovelo Durer server did not start within {} seconds ({} probes, last: {}); see {}",
                                            seconds, probes, last_error, log));
}

std::string read_server_log_tail(const std::filesystem::path& server_log) {
    constexpr std::uintmax_t kTailBytes = 1024;
    std::ifstream in(server_log, std::ios::binary);
    if (!in) return {};
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(server_log, ec);
    const std::uintmax_t start = (ec || size < kTailBytes) ? 0 : size - kTailBytes;
    if (!in.seekg(static_cast<std::streamoff>(start))) return {};
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return std::string(trim_unicode_white_space(os::utf8_lossy(bytes)));
}

}  // namespace ovelo
