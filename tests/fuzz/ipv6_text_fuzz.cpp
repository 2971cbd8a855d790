// The IPv6 address text: within its length, and parsed back to the same
// sixteen bytes.
#include "link/netid.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::uint8_t addr[16] = {};
    std::memcpy(addr, data, size < sizeof addr ? size : sizeof addr);
    char text[zul::netid::kIpv6TextMax + 1];
    std::memset(text, 'X', sizeof text);
    zul::netid::ipv6_text(std::span<const std::uint8_t, 16>(addr, 16), text);
    if (::strnlen(text, sizeof text) > zul::netid::kIpv6TextMax) std::abort();
    std::uint8_t back[16];
    if (::inet_pton(AF_INET6, text, back) != 1) std::abort();
    if (std::memcmp(back, addr, sizeof addr) != 0) std::abort();
    return 0;
}
