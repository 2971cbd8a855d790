// The waits of the spawn and of the guard: how long is left until a time
// point, a short growing pause between two looks at a child, and how long
// a killed child may take to be reaped.
#pragma once

#include <algorithm>
#include <chrono>
#include <poll.h>

namespace zul::base {

using SpawnClock = std::chrono::steady_clock;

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

// poll takes an int of milliseconds: a minute at most at a time, -1 (no
// limit) without a time point.
inline int poll_timeout(const SpawnClock::time_point *limit) {
    if (limit == nullptr) return -1;
    return static_cast<int>(std::min<long long>(left_until(*limit), 60000));
}

// A short pause between two looks at a child that has not exited yet:
// 1 ms, doubling up to 32 ms, never past the limit.
inline void nap(std::chrono::milliseconds &step, SpawnClock::time_point limit) {
    const long long ms = std::min<long long>(step.count(), left_until(limit));
    if (ms > 0) (void)::poll(nullptr, 0, static_cast<int>(ms));
    step = std::min(step * 2, std::chrono::milliseconds(32));
}

} // namespace zul::base
