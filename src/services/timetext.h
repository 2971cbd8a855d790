// Internals of the time and text helpers, shared with their tests.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/sysinfo.h>
#include <sys/time.h>

namespace zul::timetext {

// The text of _getTime for a calendar time and a count of microseconds:
// "%F %T" in local time, a colon and the microseconds in plain decimal.
void format_time(std::time_t seconds, suseconds_t micros, char *out, std::size_t out_size);

// Seconds since the host started, from a system information query; 0
// when the query fails.
long uptime_from(int (*query)(struct sysinfo *));

} // namespace zul::timetext
