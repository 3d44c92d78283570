// "server.log" between launches, and what the server writes to it during a run.
#include "lib/server_log.h"

#include <array>
#include <string_view>
#include <system_error>

#include "platform/app.h"
#include "platform/panic.h"

namespace ovelo {

// A missing or unreadable file fails file_size and is left alone, as is one of exactly
// kServerLogRotateBytes; only a larger one is renamed. The rename's error lands in `ec` and is not
// looked at.
void rotate_server_log(const std::filesystem::path& server_log) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(server_log, ec);
    if (ec || size <= kServerLogRotateBytes) return;
    std::filesystem::path older = server_log;
    older += ".1";
    std::filesystem::rename(server_log, older, ec);
}

ServerLogPump::ServerLogPump(std::filesystem::path path, platform::os::FileHandle file, platform::os::FileHandle pipe,
                             std::uintmax_t rotate_bytes)
    : path_(std::move(path)), file_(std::move(file)), pipe_(std::move(pipe)), rotate_bytes_(rotate_bytes) {}

platform::Result<std::shared_ptr<ServerLogPump>> ServerLogPump::start(std::filesystem::path path,
                                                                      platform::os::FileHandle file,
                                                                      platform::os::FileHandle pipe,
                                                                      std::uintmax_t rotate_bytes) {
    // The thread's lambda holds its own reference to the pump, so the pump lives on for as long as
    // the thread runs, even after the caller drops its pointer.
    auto pump = std::make_shared<ServerLogPump>(std::move(path), std::move(file), std::move(pipe), rotate_bytes);
    auto started = platform::spawn_named_thread("server-log", std::nullopt, [pump] { pump->run(); });
    if (!started) return std::move(started).take_error();
    return pump;
}

void ServerLogPump::run() {
    std::error_code ec;
    // Counting starts from the file's present size, so what this run appends is bounded together
    // with what earlier launches left in the file.
    std::uintmax_t size = std::filesystem::file_size(path_, ec);
    if (ec) size = 0;
    std::array<std::uint8_t, 64 * 1024> buf{};
    for (;;) {
        auto got = platform::os::read_some(pipe_, buf);
        if (!got || *got == 0) break;
        // An empty file always takes the read, even one larger than `rotate_bytes`. Example with
        // the default limit: a size of 10,485,700 plus a 4,096-byte read exceeds 10,485,760, so
        // the file is set aside first.
        if (size > 0 && size + *got > rotate_bytes_) {
            std::filesystem::path older = path_;
            older += ".1";
            file_.close();
            std::filesystem::rename(path_, older, ec);
            // A file that cannot be set aside is written on; a new one that cannot be
            // opened drops what the server writes rather than stop it.
            if (auto fresh = platform::os::open_append(path_)) file_ = std::move(fresh.value());
            // When the rename failed, the reopened file is the old one; its size is read again,
            // and the next read tries the rotation once more.
            size = std::filesystem::file_size(path_, ec);
            if (ec) size = 0;
        }
        if (file_.valid() && platform::os::write_all_to_file(file_, {reinterpret_cast<const char*>(buf.data()), *got}))
            size += *got;
    }
    // ended_ is set under the lock, so flush, which waits on the same lock, sees it and wakes.
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    ended_cv_.notify_all();
}

void ServerLogPump::flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    ended_cv_.wait_for(hold, limit, [this] { return ended_; });
}

}  // namespace ovelo
