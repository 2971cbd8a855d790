// The waits of the spawn and of the guard: how long is left until a time
// point, whether it has passed, a short growing pause between two looks at
// a child, the reap of a child within a limit, and how long a killed child
// may take to be reaped.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace zul::base {

using SpawnClock = std::chrono::steady_clock;
// A time point to wait until, or none: no limit.
using SpawnLimit = std::optional<SpawnClock::time_point>;

// After SIGKILL, how long the program may take to be reaped. A process in
// an uninterruptible wait (a driver request that does not return) dies
// only when that ends; it is left to init then rather than holding up the
// caller past its deadline.
constexpr std::chrono::milliseconds kReapGrace{2000};

// Milliseconds until the time point, at least 0.
inline long long left_until(SpawnClock::time_point t) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - SpawnClock::now()).count();
    return left > 0 ? left : 0;
}

// Whether there is a limit and it has passed.
inline bool passed(const SpawnLimit &limit) { return limit && left_until(*limit) == 0; }

// poll takes an int of milliseconds: a minute at most at a time, -1 (no
// limit) without a time point.
inline int poll_timeout(const SpawnLimit &limit) {
    if (!limit) return -1;
    return static_cast<int>(std::min<long long>(left_until(*limit), 60000));
}

// A short pause between two looks at a child that has not exited yet:
// 1 ms, doubling up to 32 ms, never past the limit.
inline void nap(std::chrono::milliseconds &step, SpawnClock::time_point limit) {
    const long long ms = std::min<long long>(step.count(), left_until(limit));
    if (ms > 0) (void)::poll(nullptr, 0, static_cast<int>(ms));
    step = std::min(step * 2, std::chrono::milliseconds(32));
}

// How a wait for a child within a limit ended.
struct Reap {
    enum Outcome { reaped, lost, late } outcome;
    int status = 0; // reaped: the wait status
    int error = 0;  // lost: the error of waitpid (it cannot be waited for)
};

// Waits for pid until the limit, looking again after a nap while it runs;
// without a limit, as long as it takes.
inline Reap reap_within(pid_t pid, const SpawnLimit &limit) {
    std::chrono::milliseconds step{1};
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, limit ? WNOHANG : 0);
        if (done == pid) return {Reap::reaped, status, 0};
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return {Reap::lost, 0, errno};
        // (A wait without a limit blocks: it never gives 0.)
        if (!limit || SpawnClock::now() >= *limit) return {Reap::late, 0, 0};
        nap(step, *limit);
    }
}

} // namespace zul::base
