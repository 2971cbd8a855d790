// The simulated host's waits and clocks: the real ones, or a fake clock
// that records each wait and returns at once (for tests).
#include "host/host.h"
#include "host/host_sim.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zul::host::sim {
namespace {

// Provides waits and clock reads that follow either the real clock or a fake one. On the fake
// clock a wait writes a line to the record, adds its length to a shared running total and returns
// without sleeping that long; time, gettimeofday and sysinfo then add that total to the real
// values. The choice of clock is made once, on first use, unless set_clock makes it earlier or
// replaces it.
constexpr useconds_t kHoldPollUs = 1000;
constexpr long kMicrosPerSecond = 1000000;

struct ClockState {
    // Once true, the environment is no longer consulted.
    bool chosen = false;
    Clock clock = Clock::real;
    long long slept_us = 0; // fake clock: the time slept so far
};

ClockState &state() {
    static ClockState s;
    return s;
}

// Appends one line to the record of waits under the host root.
void record(const char *what, unsigned long amount) {
    ::mkdir(map_path("/var").c_str(), 0755);
    ::mkdir(map_path("/var/run").c_str(), 0755);
    const std::string line = std::string(what) + " " + std::to_string(amount) + "\n";
    const int fd =
        ::open(map_path(kSleepsFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A failed open loses only the line; the caller still adds the wait to the total.
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

bool held() {
    struct stat st {};
    return ::stat(map_path(kSleepHoldFile).c_str(), &st) == 0;
}

bool fake() { return clock() == Clock::fake; }

} // namespace

Clock clock() {
    ClockState &s = state();
    if (!s.chosen) {
        const char *value = std::getenv("ZUL_SIM_CLOCK");
        s.clock = value != nullptr && std::strcmp(value, "fake") == 0 ? Clock::fake : Clock::real;
        s.chosen = true;
    }
    return s.clock;
}

// Leaves slept_us alone, so time already slept counts again if the fake clock is chosen later.
void set_clock(Clock clock) {
    state().clock = clock;
    state().chosen = true;
}

} // namespace zul::host::sim

namespace zul::host {

using sim::state;

void sleep(unsigned seconds) {
    if (!sim::fake()) {
        (void)::sleep(seconds);
        return;
    }
    // Recorded before the hold is checked, so a test can see the line and act while the program is
    // still held here.
    sim::record("sleep", seconds);
    state().slept_us += static_cast<long long>(seconds) * sim::kMicrosPerSecond;
    while (sim::held())
        (void)::usleep(sim::kHoldPollUs);
}

void usleep(useconds_t micros) {
    if (!sim::fake()) {
        (void)::usleep(micros);
        return;
    }
    sim::record("usleep", micros);
    state().slept_us += micros;
}

std::time_t time() {
    const std::time_t now = std::time(nullptr);
    if (!sim::fake()) return now;
    // Whole seconds only: 1500000 microseconds slept add 1.
    return now + static_cast<std::time_t>(state().slept_us / sim::kMicrosPerSecond);
}

int gettimeofday(struct timeval *tv) {
    const int rc = ::gettimeofday(tv, nullptr);
    if (rc != 0 || tv == nullptr || !sim::fake()) return rc;
    // The fraction is carried: tv_usec 700000 plus 1500000 slept makes 2200000, so tv_sec grows by
    // 2 and tv_usec becomes 200000.
    long long micros = static_cast<long long>(tv->tv_usec) + state().slept_us;
    tv->tv_sec += static_cast<time_t>(micros / sim::kMicrosPerSecond);
    tv->tv_usec = static_cast<suseconds_t>(micros % sim::kMicrosPerSecond);
    return 0;
}

int sysinfo(struct sysinfo *info) {
    const int rc = ::sysinfo(info);
    if (rc != 0 || info == nullptr || !sim::fake()) return rc;
    info->uptime += static_cast<long>(state().slept_us / sim::kMicrosPerSecond);
    return 0;
}

} // namespace zul::host
