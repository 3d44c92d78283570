// Whether standard error is a console.
#include "win_text.h"

#include "platform/os.h"

namespace platform::os {

bool stderr_is_terminal() {
    HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace platform::os
