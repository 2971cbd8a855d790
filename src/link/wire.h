// Little-endian fields of wire records, read and written byte by byte.
#pragma once

#include <cstdint>

namespace zul::wire {

// Shifting single bytes gives the same value on a host of either byte order and needs no alignment
// of p: the bytes 34 12 read as 0x1234.
inline std::uint16_t le16(const unsigned char *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const unsigned char *p) {
    // Each byte is widened before its shift, since p[3] of 0x80 or more shifted by 24 would reach
    // the sign bit of an int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_le16(unsigned char *p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

} // namespace zul::wire
