// The shell's entry and ordered start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/app.h"

namespace ovelo {

[[noreturn]] void run();

// The API token: the trimmed environment value when it is at least 32 bytes, else random.
std::string make_api_token(const std::optional<std::string>& env_value);
std::string make_instance_id();

// What the command line asks to be printed instead of starting the shell: the version for
// "--version" or "-V", the usage for "--help" or "-h" (the first of them that appears wins).
// None for any other command line. `args` starts with the program's own name.
std::optional<std::string> command_line_answer(const std::vector<std::string>& args);

void on_run_event(const platform::AppHandle& app, platform::RunEvent& event);

}  // namespace ovelo
