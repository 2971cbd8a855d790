// qexo_host's reading of the datagrams a program sends to /dev/log, and the
// log line it makes of them against the one the sim build writes.
#include "host/host.h"
#include "host/host_sim.h"
#include "support/harness.h"
#include "syslog_datagram.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Runs datagrams through qexo_host::syslog_line and compares the whole returned line. The
// table-driven test takes one Case per run, covering priority, stamp and line-end forms. The
// separate test at the end has the simulated log_message write a file and expects syslog_line to
// give the same bytes for an equivalent datagram.
struct Case {
    const char *name;
    std::string datagram;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name for a parameter.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SyslogDatagram : public ::testing::TestWithParam<Case> {};

TEST_P(SyslogDatagram, Line) {
    EXPECT_EQ(qexo_host::syslog_line(GetParam().datagram), GetParam().line);
}

// A priority is facility times 8 plus severity: 165 is 20 * 8 + 5, local4.notice. In 1023 the
// severity is 7, debug, but facility 127 has no name, so the line says user.
const Case kCases[] = {
    {"WithPid", "<30>Dec 21 02:46:00 SYSLOG_NAME[42]: text", "daemon.info SYSLOG_NAME[42]: text\n"},
    {"PaddedDayNoPid", "<30>Dec  1 02:46:00 SYSLOG_NAME: text", "daemon.info SYSLOG_NAME: text\n"},
    {"TrailingLineEndDropped", "<30>Dec 21 02:46:00 id: text\n", "daemon.info id: text\n"},
    {"InnerLineEndsBecomeBlanks", "<165>Dec 21 02:46:00 id: a\nb\n\n", "local4.notice id: a b \n"},
    {"KernelEmergency", "<0>Jan 01 00:00:00 k: x", "kern.emerg k: x\n"},
    {"HighestPriority", "<1023>Jan 01 00:00:00 k: x", "user.debug k: x\n"},
    {"NoStamp", "<30>id: no stamp", "daemon.info id: no stamp\n"},
    {"StampCutShort", "<30>Dec 21 02:46", "daemon.info Dec 21 02:46\n"},
    {"StampOfOtherShape", "<30>2026-12-21T02:46:00 id: x",
     "daemon.info 2026-12-21T02:46:00 id: x\n"},
    {"NoPriority", "id: text", "user.notice id: text\n"},
    {"PriorityTooLarge", "<1024>x", "user.notice <1024>x\n"},
    {"PriorityTooLong", "<00030>x", "user.notice <00030>x\n"},
    {"PriorityEmpty", "<>x", "user.notice <>x\n"},
    {"PriorityNotANumber", "<3a>x", "user.notice <3a>x\n"},
    {"PriorityUnclosed", "<30", "user.notice <30\n"},
    {"PriorityOnly", "<30>", "daemon.info \n"},
    {"Empty", "", "user.notice \n"},
    {"NulInside", std::string("<30>id: a\0b", 11), std::string("daemon.info id: a\0b\n", 20)},
};

// GoogleTest needs these names unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SyslogDatagram, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The datagram the C library sends for the esxi build's log_message gives
// the line the sim build's log_message writes for the same call.
TEST(SyslogDatagramLine, IsTheSimBuildsLineForTheSameCall) {
    zul::testing::TempRoot root;
    // Must precede log_message, so that its line lands under the folder root.read looks in.
    zul::host::sim::set_root(root.path());
    const std::string text = "PQT is not supported on this system.\nsecond\n";
    zul::host::log_message("SYSLOG_NAME", LOG_PID, LOG_DAEMON, LOG_INFO, text.c_str());
    // LOG_DAEMON | LOG_INFO is 24 | 6, so this starts with <30>. The stamp can be fixed because
    // the line leaves it out; the pid must be this process's own.
    const std::string datagram = "<" + std::to_string(LOG_DAEMON | LOG_INFO) +
                                 ">Dec 21 02:46:00 SYSLOG_NAME[" + std::to_string(::getpid()) +
                                 "]: " + text;
    EXPECT_EQ(root.read("/var/log/syslog.log"), qexo_host::syslog_line(datagram));
}

} // namespace
