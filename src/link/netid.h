// Internals of the address queries, shared with their tests and fuzz
// targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zul::netid {

// Longest address text: eight four-digit groups and seven colons.
constexpr std::size_t kIpv6TextMax = 39;

// Writes the text of a 16-byte IPv6 address (network order) into out, which
// has room for kIpv6TextMax characters and a NUL. Each non-zero group is
// written as four hexadecimal digits and a run of zero groups ahead of a
// non-zero group becomes "::". Where that gives no valid address text (zero
// groups at the end, the all-zero address, several runs), the longest run
// is compressed instead and the other zero groups are written as "0000".
void ipv6_text(std::span<const std::uint8_t, 16> addr, char (&out)[kIpv6TextMax + 1]);

} // namespace zul::netid
