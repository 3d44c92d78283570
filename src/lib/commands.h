// The handler of the web UI's fifteen commands.
#pragma once

#include <string>
#include <vector>

#include "platform/ipc.h"

namespace ovelo {

// The fifteen commands' table.
std::vector<platform::Command> app_commands();

// Takes the call over and answers it when the name is one of the fifteen; false otherwise.
bool command_dispatcher(platform::Invocation& call);

// Opens a folder (or a file, with its program) in the file manager; refused with
// "Path does not exist: {}" (the path as given) when it cannot be looked at.
platform::Status open_folder_in_explorer(const std::string& path);

}  // namespace ovelo
