// The work behind clear_app_cache: sweep the cache folder and the web view's caches.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/app.h"

namespace ovelo {

// Bytes freed; never fails. Blocking: runs on the blocking pool, never on the UI thread.
std::uint64_t clear_app_cache_blocking(const platform::AppHandle& app);
// Deletes the tree; gives the bytes that disappeared from it.
std::uint64_t remove_dir_measured(const std::filesystem::path& path);
// Total size below the path; links are never followed and count 0.
std::uint64_t dir_size(const std::filesystem::path& path);

}  // namespace ovelo
