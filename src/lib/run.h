// The shell's entry and ordered start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/app.h"

namespace ovelo {

[[noreturn]] void run();

// The API token: the trimmed environment value when it is at least 32 bytes, else random.
std::string make_api_token(const std::optional<std::string>& env_value);
std::string make_instance_id();

void on_run_event(const platform::AppHandle& app, platform::RunEvent& event);

}  // namespace ovelo
