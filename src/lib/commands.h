// The handler of the web UI's fifteen commands.
#pragma once

#include <string>

#include "platform/ipc.h"

namespace ovelo {

// Takes the call over and answers it when the name is one of the fifteen; false otherwise.
bool command_dispatcher(platform::Invocation& call);

}  // namespace ovelo
