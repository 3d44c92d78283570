// Process trees on Linux, read from /proc: who is below whom, and signals that reach
// only the process that was seen there.
#pragma once

#include <sys/types.h>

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

}  // namespace platform::os::detail
