// Arbitrary datagrams as a program may send them to qexo_host's /dev/log:
// each gives exactly one log line, with its line end and no other.
#include "syslog_datagram.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char *>(data), size);
    const qexo_host::SyslogDatagram d = qexo_host::parse_syslog_datagram(datagram);
    if (d.priority < 0 || d.priority > 1023) std::abort();
    const std::string line = qexo_host::syslog_line(datagram);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    return 0;
}
