// The reporter that failures of the desktop hand-offs go to.
#include <mutex>

#include "os_internal.h"

namespace platform::os {
namespace {

std::mutex reporter_lock;
std::function<void(const std::string&)>& reporter() {
    static auto* slot = new std::function<void(const std::string&)>();  // outlives late reaper threads
    return *slot;
}

}  // namespace

void set_desktop_handoff_reporter(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(reporter_lock);
    reporter() = std::move(fn);
}

namespace detail {

void report_desktop_handoff_failure(const std::string& message) {
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> lock(reporter_lock);
        fn = reporter();
    }
    if (fn) fn(message);
}

}  // namespace detail
}  // namespace platform::os
