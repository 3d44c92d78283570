// Process trees on Linux, read from /proc: who is below whom, and signals that reach
// only the process that was seen there.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace platform::os::detail {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    bool zombie = false;  // ended, not yet reaped by its parent
};

// Every process below `root`, at any depth (zombies included), parents before their
// children. A process that ends while the table is read may be missing.
std::vector<ProcEntry> processes_below(pid_t root);

// The parent of `pid` as /proc shows it now; 0 when the process is gone.
pid_t parent_of(pid_t pid);

// Sends `sig` to the process of `entry`, provided it still is that process: it has
// the same parent as when it was seen. With a pidfd (Linux 5.3+) the check and the
// signal reach the same process even when its pid is reused meanwhile.
void signal_if_unchanged(const ProcEntry& entry, int sig);

// The processes of this user (this process excepted) whose environment holds `entry`
// ("NAME=value") as one whole entry.
std::vector<ProcEntry> processes_with_env_entry(std::string_view entry);

// Sends `sig` to process `pid` provided its environment holds `entry`, checked through a
// pidfd opened first, so the signal cannot reach a process that took over the pid.
// Without pidfds: checked, then sent by pid.
void signal_if_marked(pid_t pid, std::string_view entry, int sig);

}  // namespace platform::os::detail
