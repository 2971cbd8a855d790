// Packet builders and hex helpers for the simulator's tests.
#pragma once

#include "base/bytes.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qexo::test {

// Blanks are dropped before pairing, so digits may be grouped freely: "0b00 4000" gives the bytes
// 0b 00 40 00. An odd number of digits left over throws instead of giving a half byte.
inline Bytes from_hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (const char c : text) {
        if (c != ' ') digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string hex(const Bytes &b) { return to_hex(b); }

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An IPMI packet: header with PktLen = 10 + data, then NetFN/LUN and command.
inline Bytes ipmi(std::uint16_t seq, std::uint8_t netfn, std::uint8_t cmd, const Bytes &data) {
    Bytes p(10, 0);
    // The length counts the ten header bytes as well, so a record of 10 bytes gives 20.
    put_le16(p.data(), static_cast<std::uint16_t>(10 + data.size()));
    put_le16(p.data() + 2, seq);
    put_le16(p.data() + 6, 1);
    // The network function fills the upper six bits and leaves LUN 0 in the lower two: 0x36
    // becomes 0xd8. A test that wants another LUN sets the low bits of byte 8 afterwards.
    p[8] = static_cast<std::uint8_t>(netfn << 2);
    p[9] = cmd;
    return p + data;
}

// For "VQHVM6" and capacity 1 this gives 04, 01 00, the six letters and a zero: ten bytes.
inline Bytes read_record(std::string_view name, std::uint16_t capacity) {
    Bytes r = {4};
    append_le16(r, capacity);
    return r + text_bytes(name) + Bytes{0};
}

// The length covers the value alone, and the value starts right after the zero that ends the name.
inline Bytes write_record(std::string_view name, const Bytes &value) {
    Bytes r = {5};
    append_le16(r, static_cast<std::uint16_t>(value.size()));
    return r + text_bytes(name) + Bytes{0} + value;
}

inline Bytes nvram_read(std::uint16_t seq, std::string_view name, std::uint16_t capacity) {
    return ipmi(seq, 0x36, 0x02, read_record(name, capacity));
}

inline Bytes nvram_write(std::uint16_t seq, std::string_view name, const Bytes &value) {
    return ipmi(seq, 0x36, 0x02, write_record(name, value));
}

// A query of the management processor's own command set, as the library
// sends it: the header alone.
inline Bytes own_query(std::uint16_t cmd, std::uint16_t seq = 0xDEAD) {
    Bytes p(8, 0);
    put_le16(p.data(), 8);
    put_le16(p.data() + 2, seq);
    put_le16(p.data() + 4, cmd);
    return p;
}

} // namespace qexo::test
