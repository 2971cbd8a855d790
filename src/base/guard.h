// The guard between a caller and the program it starts (zul_spawn_guard,
// ProgramOptions::guard): a process that outlives the caller, however the
// caller ends, and then ends the program's process group.
//
//   zul_spawn_guard MS|- PATH ARG0 [ARG...]
//
// The guard starts PATH with the arguments ARG0... in a process group of
// its own, the guard's standard input, output and error, and the signal
// mask and dispositions the guard was started with. Descriptor 3 is the
// read end of a pipe whose write end only the caller holds: once that
// closes (the caller closed it, exited or was killed, SIGKILL included)
// the guard kills the program's group with SIGKILL and reaps the program.
// MS is the deadline in milliseconds from the guard's start ("-": none),
// after which it does the same. SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to
// the guard itself end the group before they end the guard. Descriptor 4
// is where the guard says how things go, in records of kGuardRecordSize
// bytes: first that the program runs or why it does not, then how it
// ended. After the end the group is killed too, once descriptor 3 closes:
// nothing of the program's group outlives the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zul::base {

constexpr int kGuardLifeFd = 3;
constexpr int kGuardReportFd = 4;
constexpr const char *kGuardProgram = "zul_spawn_guard";

enum class GuardReport : std::uint32_t {
    running = 1, // value: the program's pid
    not_started, // value: the error of posix_spawn
    exited,      // value: the exit status
    signalled,   // value: the signal that ended it
    timed_out,   // the deadline passed: the group was killed
    stopped,     // the guard was told to stop or its caller went: the group was killed
};

constexpr std::size_t kGuardRecordSize = 8;
using GuardRecord = std::array<std::uint8_t, kGuardRecordSize>;

struct GuardMessage {
    GuardReport report;
    std::uint32_t value;
};

// Two little-endian words: the report, then its value.
GuardRecord encode_guard_record(GuardReport report, std::uint32_t value);
// The message of a whole record; none for a record of another size or an
// unknown report.
std::optional<GuardMessage> decode_guard_record(std::span<const std::uint8_t> bytes);

// The guard program: exit 0 once it said how the program ended, 127 when
// the program could not be started, 125 on a wrong call (too few
// arguments, a bad deadline, no descriptor 3 or 4, no signal pipe).
int guard_main(int argc, char **argv);

} // namespace zul::base
