// The messages a program sends to /dev/log, as the C library's syslog(3)
// writes them: "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE", TAG being the ident with
// "[pid]" when the log was opened with LOG_PID.
#pragma once

#include <string>
#include <string_view>

namespace qexo_host {

struct SyslogDatagram {
    int priority = 0;                // facility bits and level, as in <PRI>
    std::string_view tagged_message; // "TAG: MESSAGE", the time stamp left out
};

// Splits one datagram. Without a well-formed "<PRI>" (1 to 4 digits, at most
// 1023) the whole datagram is the message at user.notice, as a system
// logger takes it; without the time stamp the text after "<PRI>" is.
SyslogDatagram parse_syslog_datagram(std::string_view bytes);

// The line of the simulated host's log for one datagram, in the same form
// as the sim build writes for the same call (with its line end).
std::string syslog_line(std::string_view datagram);

} // namespace qexo_host
