// "server.log": one older generation is kept, and the file stays bounded during a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/os.h"
#include "platform/result.h"

namespace ovelo {

// A "server.log" larger than this is rotated before the next launch opens it, and while
// the server runs before a write would take it past this size.
inline constexpr std::uintmax_t kServerLogRotateBytes = 10 * 1024 * 1024;

// Renames `server_log` to "server.log.1" beside it (replacing that file) when it is larger
// than kServerLogRotateBytes. Errors leave the file as it is; the launch appends to it then.
void rotate_server_log(const std::filesystem::path& server_log);

// Copies what the server writes to its standard output and error (one pipe) to the end
// of "server.log", on the thread "server-log". Before a write would take the file past
// `rotate_bytes`, the file is renamed to "server.log.1" (replacing it) and a fresh one is
// begun, so it never holds more than that plus one read (64 KiB). The thread ends when
// every write end of the pipe is closed: when the server's tree has ended.
class ServerLogPump {
public:
    // `file`: "server.log" at `path`, open for appending.
    static platform::Result<std::shared_ptr<ServerLogPump>> start(std::filesystem::path path,
                                                                  platform::os::FileHandle file,
                                                                  platform::os::FileHandle pipe,
                                                                  std::uintmax_t rotate_bytes = kServerLogRotateBytes);
    // Waits until everything written to the pipe has reached the file and the pipe has
    // ended, or `limit` has passed (a descendant of the server may hold the pipe open).
    void flush(std::chrono::milliseconds limit);

    ServerLogPump(std::filesystem::path path, platform::os::FileHandle file, platform::os::FileHandle pipe,
                  std::uintmax_t rotate_bytes);

private:
    void run();

    std::filesystem::path path_;
    platform::os::FileHandle file_;
    platform::os::FileHandle pipe_;
    std::uintmax_t rotate_bytes_;
    std::mutex lock_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
};

}  // namespace ovelo
