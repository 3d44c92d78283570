// The shell's side of the process supervisor (see start_process_supervisor).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::os::detail {

bool supervisor_running();

// A descriptor of the shell's end of the supervisor's socket (close-on-exec, the
// caller's to close) that reports a hang-up (POLLHUP) once the supervisor has ended;
// -1 when no supervisor runs.
int supervisor_hangup_fd();

// Once the supervisor is known to have ended: reaps it (it is this process's child) so
// that it does not stay a zombie, and fails every later request at once.
void supervisor_forget();

struct SupervisedSpawn {
    std::string program;  // already resolved: holds a '/'
    std::vector<std::string> argv;  // argv[0] first
    std::vector<std::string> envp;  // "NAME=value"
    std::string cwd;  // empty: the supervisor's (the shell's start folder)
    bool new_process_group = false;
    int stdio[3] = {-1, -1, -1};  // the child's 0, 1, 2; -1: closed
};

// The supervisor starts the child; its pid, or the error of posix_spawn.
Result<pid_t> supervisor_spawn(const SupervisedSpawn& spawn);
// Without blocking: the wait status once the child has ended.
Result<std::optional<int>> supervisor_status(pid_t pid);
// SIGKILL to the child itself.
Status supervisor_kill(pid_t pid);
// Ends everything below the supervisor (the child's tree and the orphans it left):
// SIGTERM, up to `grace_ms` for all of it to end, then SIGKILL, all reaped. The
// child's wait status.
Result<int> supervisor_stop_tree(pid_t pid, int grace_ms);

}  // namespace platform::os::detail
