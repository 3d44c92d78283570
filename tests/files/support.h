// Temp folders and a headless application whose folders live in one of them.
#pragma once

#include "support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/app.h"
#include "platform/backend.h"

namespace files_test {
namespace fs = std::filesystem;

inline fs::path unique_temp_path() {
    static std::atomic<int> counter{0};
    return fs::temp_directory_path() / ("ovelo-files-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// A folder under the system temp folder (a fresh one unless given), removed with
// everything in it.
struct TempDir {
    fs::path path;
    explicit TempDir(fs::path given = unique_temp_path()) : path(std::move(given)) { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline void write_sized(const fs::path& path, std::size_t size) { write_file(path, std::string(size, 'x')); }

using test_support::read_file;

// An application on the headless backend (its loop not running) whose configuration,
// data and cache folders lie in a temp folder of its own.
class ShellFolders {
public:
    explicit ShellFolders(fs::path root_path = unique_temp_path()) : root(std::move(root_path)) {
        ::setenv("XDG_CONFIG_HOME", (root.path / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root.path / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root.path / "cache").c_str(), 1);
        platform::ShellContext context;
        context.product_name = "Ovelo Durer";
        context.version = "0.8.9";
        context.identifier = "com.tovrin.ovelo-agent";
        auto built = platform::create_app_builder().build(std::move(context), platform::make_headless_backend());
        if (!built)
            ADD_FAILURE() << "building the application failed: " << built.error();
        else
            app.emplace(std::move(built).value());
    }

    const platform::AppHandle& handle() const { return app->handle(); }
    fs::path config_dir() const { return *platform::app_config_dir(handle()); }
    fs::path local_data_dir() const { return *platform::app_local_data_dir(handle()); }
    fs::path cache_dir() const { return *platform::app_cache_dir(handle()); }
    fs::path log_dir() const { return *platform::app_log_dir(handle()); }

    TempDir root;

private:
    std::optional<platform::App> app;
};

}  // namespace files_test
