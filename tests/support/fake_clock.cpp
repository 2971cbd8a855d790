// Recording waits and settable clock reads of the host seam for in-process
// tests.
#include "fake_clock.h"

#include "host/host.h"

#include <cerrno>
#include <cstdlib>

namespace zul::testing {

namespace {
constexpr long kMicrosPerSecond = 1000000;
}

// The prefix must stand at the start of the entry, so "usleep 500" is left out, while "sleep 3"
// gives 3, read from offset 6.
std::vector<unsigned> FakeClock::seconds_slept() const {
    std::vector<unsigned> out;
    for (const auto &w : waits) {
        if (w.rfind("sleep ", 0) == 0)
            out.push_back(static_cast<unsigned>(std::strtoul(w.c_str() + 6, nullptr, 10)));
    }
    return out;
}

FakeClock &fake_clock() {
    static FakeClock clock;
    return clock;
}

// Assigns into the same object, so references taken earlier stay valid and see the fresh values.
void reset_fake_clock() { fake_clock() = FakeClock{}; }

} // namespace zul::testing

namespace zul::host {

using zul::testing::fake_clock;

void sleep(unsigned seconds) {
    auto &c = fake_clock();
    c.waits.push_back("sleep " + std::to_string(seconds));
    c.now += seconds;
    c.uptime += static_cast<long>(seconds);
}

void usleep(useconds_t micros) {
    auto &c = fake_clock();
    c.waits.push_back("usleep " + std::to_string(micros));
    // Microseconds carry over into seconds: 900000 already on the clock plus a wait of 250000
    // makes 1150000, which moves now on by 1 and leaves 150000.
    const long total = c.micros + static_cast<long>(micros);
    c.now += total / zul::testing::kMicrosPerSecond;
    c.micros = static_cast<suseconds_t>(total % zul::testing::kMicrosPerSecond);
}

std::time_t time() { return fake_clock().now; }

int gettimeofday(struct timeval *tv) {
    if (tv == nullptr) return 0;
    tv->tv_sec = fake_clock().now;
    tv->tv_usec = fake_clock().micros;
    return 0;
}

int sysinfo(struct sysinfo *info) {
    // Both cases fail alike with EFAULT, before the structure is written.
    if (fake_clock().fail_sysinfo || info == nullptr) {
        errno = EFAULT;
        return -1;
    }
    *info = {};
    info->uptime = fake_clock().uptime;
    return 0;
}

} // namespace zul::host
