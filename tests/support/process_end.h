// Whether a process that a test did not start has ended: for checking that
// a runner's kill reached every process of a group; and the processes that
// a test's runs left, found by a mark in their environment.
#pragma once

#include "support/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace zul::testing {

// True once the process pid has ended (gone, or a zombie that its parent
// has not reaped yet), waiting for that event at most limit; false when it
// still runs then. A process descriptor is polled: no sleep, and a process
// that ended at once answers at once.
inline bool process_ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return ready == 1;
}

// The first child of process pid (of its main thread), once it has one,
// within limit; -1 when it has none by then.
inline pid_t child_of(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string children =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    pid_t child = -1;
    (void)wait_for(
        [&] {
            std::istringstream in(read_file(children));
            return static_cast<bool>(in >> child);
        },
        limit);
    return child;
}

// The processes whose environment holds the entry mark ("NAME=VALUE"):
// a test starts its runs with a mark of its own and so finds everything
// they started, however deep, without knowing its pids. A zombie shows no
// environment and is not counted: it has ended.
// A process except (the test's own child, say) is left out.
inline std::vector<pid_t> marked_processes(const std::string &mark, pid_t except = -1) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        for (std::size_t at = 0; at < env.size();) {
            const std::size_t end = std::min(env.find('\0', at), env.size());
            if (env.compare(at, end - at, mark) == 0) {
                const auto pid = static_cast<pid_t>(std::stol(name));
                if (pid != except) found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

// Polls every 10 ms, at most limit, until no process holds mark and every
// process seen holding it has ended (a dying process may show no
// environment before it has ended); the ones that still run then (none:
// all ended in time).
inline std::vector<pid_t> marked_after(const std::string &mark, std::chrono::milliseconds limit,
                                       pid_t except = -1) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<pid_t> seen;
    for (;;) {
        for (const pid_t pid : marked_processes(mark, except)) {
            if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
        }
        std::erase_if(seen,
                      [](pid_t pid) { return process_ends(pid, std::chrono::milliseconds(0)); });
        if (seen.empty() || std::chrono::steady_clock::now() >= until) return seen;
        pollfd none{-1, 0, 0};
        (void)::poll(&none, 0, 10);
    }
}

// Puts the entry mark ("NAME=VALUE") into this process's environment, so
// that whatever it starts carries it: for a child of a test that starts
// the runs itself.
inline void carry_mark(const std::string &mark) {
    const auto eq = mark.find('=');
    ::setenv(mark.substr(0, eq).c_str(), mark.substr(eq + 1).c_str(), 1);
}

// The command lines of pids, for a failure message.
inline std::string command_lines(const std::vector<pid_t> &pids) {
    std::string out;
    for (const pid_t pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (char &c : line)
            if (c == '\0') c = ' ';
        out += std::to_string(pid) + ": " + line + "\n";
    }
    return out;
}

} // namespace zul::testing
