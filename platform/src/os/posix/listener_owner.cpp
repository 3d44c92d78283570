// Who holds the listening socket of a loopback port, from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/os.h"

namespace platform::os {

namespace {

constexpr const char* kListen = "0A";

// Inodes of the listening sockets on `port` in a /proc/net table whose local address
// is among `addresses` (as the file writes them).
void listening_inodes(const char* table, std::uint16_t port, const std::set<std::string>& addresses,
                      std::set<std::string>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    const std::string wanted_port = fmt::format("{:04X}", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != kListen || local.substr(colon + 1) != wanted_port) continue;
        if (addresses.count(local.substr(0, colon))) out.insert(inode);
    }
}

// Every process id below `root` (any depth), and `root` itself.
std::set<std::uint32_t> process_tree(std::uint32_t root) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const unsigned long pid = std::strtoul(e->d_name, &end, 10);
            if (!end || *end != '\0' || pid == 0) continue;
            std::ifstream stat(fmt::format("/proc/{}/stat", pid));
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            std::uint32_t ppid = 0;
            if (rest >> state >> ppid) children[ppid].push_back(static_cast<std::uint32_t>(pid));
        }
        ::closedir(proc);
    }
    std::set<std::uint32_t> tree{root};
    std::vector<std::uint32_t> todo{root};
    while (!todo.empty()) {
        const std::uint32_t pid = todo.back();
        todo.pop_back();
        for (std::uint32_t child : children[pid])
            if (tree.insert(child).second) todo.push_back(child);
    }
    return tree;
}

// The socket inodes the process holds open ("socket:[123]" links in /proc/<pid>/fd).
void held_sockets(std::uint32_t pid, std::set<std::string>& out) {
    const std::string dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) return;
    while (dirent* e = ::readdir(fds)) {
        char target[128];
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        if (link.starts_with("socket:[") && link.ends_with("]")) out.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(fds);
}

}  // namespace

Result<bool> loopback_listener_in_tree(std::uint32_t root_pid, std::uint16_t port) {
    // What connects to 127.0.0.1:port reaches an IPv4 listener on 127.0.0.1 or 0.0.0.0
    // (the specific address first). An IPv6 socket on the same port number (another
    // user's [::]:port, say) cannot take that port's IPv4 loopback address while the
    // server listens there, so it is not the port the page connects to.
    std::set<std::string> listeners;
    listening_inodes("/proc/net/tcp", port, {"0100007F", "00000000"}, listeners);
    if (listeners.empty()) return false;
    std::set<std::string> held;
    for (std::uint32_t pid : process_tree(root_pid)) held_sockets(pid, held);
    for (const std::string& inode : listeners)
        if (!held.count(inode)) return false;
    return true;
}

}  // namespace platform::os
