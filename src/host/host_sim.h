// Internals of the simulated host shared by its implementation files and
// by tests that lay out a host root of their own.
#pragma once

#include <string>
#include <string_view>

namespace zul::host::sim {

// The host root (no trailing slash; "" for "/"). Exits with status 2 and one
// line on standard error when ZUL_SIM_ROOT is unusable and no root was set.
const std::string &root();

// Uses dir as the host root from now on, in place of ZUL_SIM_ROOT (tests).
void set_root(std::string_view dir);

// ROOT + path for an absolute host path; other paths unchanged.
std::string map_path(std::string_view host_path);

// The command line with each absolute-path word replaced by its mapped path,
// quoted for /bin/sh.
std::string map_command(std::string_view command);

// One line of the simulated host's system log, ROOT/var/log/syslog.log:
// "facility.priority " and the tagged message ("ident[pid]: text"), its one
// trailing line end dropped and any other line end turned into a blank.
// priority carries the facility bits (LOG_DAEMON | LOG_INFO).
std::string log_line(int priority, std::string_view tagged_message);

// The exclusive hold of a channel device instance: a socket bound to an
// abstract name made from the device's path (the directory dir_fd, opened
// at the open, with every symbolic link resolved, and the device's name),
// so that a second exclusive open of the same device, by any process, fails
// while the socket is open. bind_instance_lock binds sock itself (the host
// emulator binds the connection it hands to the program, so that the
// program's close ends the hold); take_instance_lock returns a socket of
// its own. -1 with errno EBUSY when the instance is held.
int bind_instance_lock(int sock, int dir_fd, std::string_view name);
int take_instance_lock(int dir_fd, std::string_view name);
// The start of every such name (after the leading NUL of an abstract name).
inline constexpr std::string_view kInstanceLockPrefix = "qexo-sim-lock-";

// How long a send to or a receive from a channel device socket may wait.
inline constexpr int kChannelTimeoutSeconds = 5;

// Quotes text as one /bin/sh word.
std::string shell_quote(std::string_view text);

// The clock of the simulated host. Real by default; fake when ZUL_SIM_CLOCK
// is "fake" (read once, at the first wait or clock read) or after
// set_clock(Clock::fake). On the fake clock a wait returns at once and
// appends one line to ROOT/var/run/sleeps ("sleep 1", "usleep 100"), and
// the clock reads run ahead of the real clock by the time slept so far.
// While ROOT/var/run/sleeps.hold exists, a wait of whole seconds returns
// only once it is removed: a test acts in that wait (it stops qexo_sim, say)
// and then lets the program go on.
enum class Clock { real, fake };
Clock clock();
void set_clock(Clock clock);

inline constexpr const char *kSleepsFile = "/var/run/sleeps";
inline constexpr const char *kSleepHoldFile = "/var/run/sleeps.hold";

} // namespace zul::host::sim
