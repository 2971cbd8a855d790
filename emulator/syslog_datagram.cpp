/*
 * Turns one datagram into a line of the simulated log: the priority and the time stamp are peeled
 * off the front, and what remains goes to log_line. The result starts out as the fallback and is
 * overwritten only after the whole prefix has been accepted, so an early return never carries
 * half-parsed values.
 */
#include "syslog_datagram.h"

#include "host/host_sim.h"

#include <syslog.h>

namespace qexo_host {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "Mmm dd hh:mm:ss " (the day of the month padded with a blank).
constexpr std::string_view kStampShape = "aaa _d dd:dd:dd ";

bool starts_with_stamp(std::string_view text) {
    if (text.size() < kStampShape.size()) return false;
    for (std::size_t i = 0; i < kStampShape.size(); ++i) {
        const char c = text[i];
        const char want = kStampShape[i];
        const bool ok = want == 'a'   ? is_letter(c)
                        : want == 'd' ? is_digit(c)
                        : want == '_' ? c == ' ' || is_digit(c)
                                      : c == want;
        if (!ok) return false;
    }
    return true;
}

} // namespace

SyslogDatagram parse_syslog_datagram(std::string_view bytes) {
    // tagged_message points into the caller's bytes, so the result must not outlive them.
    SyslogDatagram out{LOG_USER | LOG_NOTICE, bytes};
    if (bytes.empty() || bytes.front() != '<') return out;
    constexpr std::size_t kMostDigits = 4;
    std::size_t i = 1;
    int value = 0;
    // Stopping after four digits keeps value at 9999 or less, so it cannot overflow; a fifth digit
    // then fails the '>' test. "<13>" leaves i at 3 and value at 13.
    while (i < bytes.size() && is_digit(bytes[i]) && i <= kMostDigits) {
        value = value * 10 + (bytes[i] - '0');
        ++i;
    }
    if (i == 1 || i >= bytes.size() || bytes[i] != '>' || value > 1023) return out;
    std::string_view rest = bytes.substr(i + 1);
    if (starts_with_stamp(rest)) rest.remove_prefix(kStampShape.size());
    out.priority = value;
    out.tagged_message = rest;
    return out;
}

std::string syslog_line(std::string_view datagram) {
    const SyslogDatagram d = parse_syslog_datagram(datagram);
    return zul::host::sim::log_line(d.priority, d.tagged_message);
}

} // namespace qexo_host
