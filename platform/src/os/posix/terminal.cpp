// Whether standard error is a terminal.
#include <unistd.h>

#include "platform/os.h"

namespace platform::os {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace platform::os
