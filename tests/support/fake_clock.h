// A recording clock in the test process, standing in for the host seam's
// waits and clock reads: a wait returns at once, is recorded and moves the
// clock on by its length.
#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zul::testing {

struct FakeClock {
    // Every wait in order, as "sleep N" (seconds) or "usleep N" (microseconds).
    std::vector<std::string> waits;
    // The calendar time and the kernel uptime the clock reads give.
    std::time_t now = 1700000000;
    suseconds_t micros = 0;
    long uptime = 86400;
    // The system information query fails while this is set.
    bool fail_sysinfo = false;

    // The whole-second waits alone, in seconds.
    std::vector<unsigned> seconds_slept() const;
};

// The process's fake; reset_fake_clock() gives a fresh one.
FakeClock &fake_clock();
void reset_fake_clock();

} // namespace zul::testing
