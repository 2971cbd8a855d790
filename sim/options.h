// qexo_sim's behaviour, set from its command line.
#pragma once

#include "chaos.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qexo {

inline constexpr int kInstanceCount = 16;
inline constexpr std::size_t kMaxIpv6Entries = 12;

// Which messages the driver read fails for (the simulator sends an empty
// message instead of a reply).
struct NoReply {
    bool all = false;
    bool ipmi = false;
    std::set<std::uint16_t> commands; // svc-0 command numbers
};

// The IPMI reply field that differs from the request's: the sequence
// number, the network function (the request's own), the command, the
// service (2) or the channel header's command number (1).
enum class Mismatch { none, seq, netfn, cmd, svc, cmdno };

struct Ipv6Entry {
    std::array<std::uint8_t, 16> addr{};
    std::uint8_t prefix = 64;
};

struct Config {
    std::string root;
    std::map<std::string, std::uint8_t, std::less<>> read_status;
    std::map<std::string, std::uint8_t, std::less<>> write_status;
    std::optional<std::uint8_t> completion_code;
    NoReply no_reply;
    Mismatch mismatch = Mismatch::none;
    std::bitset<kInstanceCount> hold;
    std::array<std::uint8_t, 4> ipv4{}; // dotted order: ipv4[0] is the first octet
    std::vector<Ipv6Entry> ipv6;
    bool ipv6_enabled = true;
    bool ipv4_enabled = true;
    std::uint32_t ipv6_errcode = 0;
    // Every reply cut to this many bytes (the faults of short replies).
    std::optional<std::uint16_t> reply_length;
    // Answers of the own command set carry another sequence number.
    bool foreign_seqno = false;
    // One reply fault drawn per packet.
    std::optional<ChaosConfig> chaos;
    // End when the parent process ends; parent_pid 0: whichever process is
    // the parent when the simulator starts.
    bool exit_with_parent = false;
    std::uint32_t parent_pid = 0;
};

struct ParseResult {
    enum class Kind { run, help, error };
    Kind kind = Kind::error;
    Config config;
    std::string error; // one line, without line end
};

// Parses the arguments after the program name.
ParseResult parse_args(std::span<const std::string_view> args);

std::string usage_text();

// Value parsers of the options, exposed for tests.
// HEX: hexadecimal digits with or without a leading 0x, at most max.
std::optional<std::uint32_t> parse_hex(std::string_view text, std::uint32_t max);
// Decimal digits, at most max.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max);
// Instances: "N", "N-M" and comma-separated lists of them, each 0..15.
std::optional<std::bitset<kInstanceCount>> parse_instance_list(std::string_view text);
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
// An IPv6 address, optionally followed by /PREFIX (0..128; 64 when absent).
std::optional<Ipv6Entry> parse_ipv6(std::string_view text);

} // namespace qexo
