#include "options.h"

#include "nvram.h"

#include <arpa/inet.h>
#include <charconv>

namespace qexo {
namespace {

enum class Arg { none, required, optional };

struct OptionSpec {
    std::string_view name;
    Arg arg;
};

constexpr OptionSpec kOptions[] = {
    {"--root", Arg::required},
    {"--read-status", Arg::required},
    {"--write-status", Arg::required},
    {"--completion-code", Arg::required},
    {"--no-reply", Arg::optional},
    {"--mismatch", Arg::required},
    {"--hold", Arg::required},
    {"--ipv4", Arg::required},
    {"--ipv6", Arg::required},
    {"--ipv6-disabled", Arg::none},
    {"--ipv4-disabled", Arg::none},
    {"--ipv6-errcode", Arg::required},
    {"--help", Arg::none},
};

const OptionSpec *find_option(std::string_view name) {
    for (const auto &o : kOptions) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// NAME=HEX of the status options.
bool parse_status(std::string_view text, std::map<std::string, std::uint8_t, std::less<>> &out) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = text.substr(0, eq);
    const auto status = parse_hex(text.substr(eq + 1), 0xFF);
    if (!valid_name(name) || !status) return false;
    out.insert_or_assign(std::string(name), static_cast<std::uint8_t>(*status));
    return true;
}

bool parse_no_reply(std::string_view scope, NoReply &out) {
    if (scope == "all") {
        out.all = true;
    } else if (scope == "ipmi") {
        out.ipmi = true;
    } else if (const auto cmd = parse_hex(scope, 0xFFFF)) {
        out.commands.insert(static_cast<std::uint16_t>(*cmd));
    } else {
        return false;
    }
    return true;
}

// Applies one option with its value; false when the value is bad.
bool apply(std::string_view name, std::string_view value, Config &c) {
    if (name == "--root") {
        c.root = std::string(value);
        return !value.empty();
    }
    if (name == "--read-status") return parse_status(value, c.read_status);
    if (name == "--write-status") return parse_status(value, c.write_status);
    if (name == "--completion-code") {
        const auto code = parse_hex(value, 0xFF);
        if (code) c.completion_code = static_cast<std::uint8_t>(*code);
        return code.has_value();
    }
    if (name == "--no-reply") return parse_no_reply(value, c.no_reply);
    if (name == "--mismatch") {
        if (value == "seq") {
            c.mismatch = Mismatch::seq;
        } else if (value == "netfn") {
            c.mismatch = Mismatch::netfn;
        } else if (value == "cmd") {
            c.mismatch = Mismatch::cmd;
        } else {
            return false;
        }
        return true;
    }
    if (name == "--hold") {
        const auto list = parse_instance_list(value);
        if (list) c.hold |= *list;
        return list.has_value();
    }
    if (name == "--ipv4") {
        const auto addr = parse_ipv4(value);
        if (addr) c.ipv4 = *addr;
        return addr.has_value();
    }
    if (name == "--ipv6") {
        const auto entry = parse_ipv6(value);
        if (!entry || c.ipv6.size() >= kMaxIpv6Entries) return false;
        c.ipv6.push_back(*entry);
        return true;
    }
    if (name == "--ipv6-errcode") {
        const auto code = parse_decimal(value, 0xFFFFFFFFu);
        if (code) c.ipv6_errcode = *code;
        return code.has_value();
    }
    if (name == "--ipv6-disabled") {
        c.ipv6_enabled = false;
        return true;
    }
    if (name == "--ipv4-disabled") {
        c.ipv4_enabled = false;
        return true;
    }
    return false;
}

} // namespace

std::optional<std::uint32_t> parse_hex(std::string_view text, std::uint32_t max) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::optional<std::bitset<kInstanceCount>> parse_instance_list(std::string_view text) {
    std::bitset<kInstanceCount> out;
    if (text.empty()) return std::nullopt;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        const auto first = parse_decimal(item.substr(0, dash), kInstanceCount - 1);
        const auto last = dash == std::string_view::npos
                              ? first
                              : parse_decimal(item.substr(dash + 1), kInstanceCount - 1);
        if (!first || !last || *last < *first) return std::nullopt;
        for (std::uint32_t i = *first; i <= *last; ++i)
            out.set(i);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dot = text.find('.');
        if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view part = text.substr(0, dot);
        if (part.size() > 3) return std::nullopt;
        const auto octet = parse_decimal(part, 255);
        if (!octet) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*octet);
        text = i < 3 ? text.substr(dot + 1) : std::string_view{};
    }
    return out;
}

std::optional<Ipv6Entry> parse_ipv6(std::string_view text) {
    Ipv6Entry entry;
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const auto prefix = parse_decimal(text.substr(slash + 1), 128);
        if (!prefix) return std::nullopt;
        entry.prefix = static_cast<std::uint8_t>(*prefix);
        text = text.substr(0, slash);
    }
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string addr(text);
    if (::inet_pton(AF_INET6, addr.c_str(), entry.addr.data()) != 1) return std::nullopt;
    return entry;
}

ParseResult parse_args(std::span<const std::string_view> args) {
    ParseResult r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const OptionSpec *spec = arg.starts_with("--") ? find_option(name) : nullptr;
        if (spec == nullptr) {
            r.error = "unknown option: " + std::string(arg);
            return r;
        }
        std::string_view value;
        if (eq != std::string_view::npos) {
            if (spec->arg == Arg::none) {
                r.error = "option takes no value: " + std::string(arg);
                return r;
            }
            value = arg.substr(eq + 1);
        } else if (spec->arg == Arg::required) {
            if (i + 1 >= args.size()) {
                r.error = "missing value for " + std::string(name);
                return r;
            }
            value = args[++i];
        } else if (spec->arg == Arg::optional) {
            // The scope may also follow as a word of its own: the simulator
            // takes no operands, so a next word that is no option is it.
            if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
                value = args[++i];
            } else {
                value = "all";
            }
        }
        if (name == "--help") {
            r.kind = ParseResult::Kind::help;
            return r;
        }
        if (!apply(name, value, r.config)) {
            r.error = "bad value for " + std::string(name) + ": " + std::string(value);
            return r;
        }
    }
    if (r.config.root.empty()) {
        r.error = "missing --root DIR";
        return r;
    }
    r.kind = ParseResult::Kind::run;
    return r;
}

std::string usage_text() {
    return R"(Usage: qexo_sim --root DIR [options]

Serves the management processor's channel devices DIR/vmfs/devices/char/
vmkdriver/mpchan-d0ccb0 to mpchan-d0ccb15 as SOCK_SEQPACKET sockets, one
packet per message; every message received gets exactly one message back,
the reply packet or an empty message when there is none. NVRAM lives in
DIR/qexo/nvram (NAME=HEX lines), every packet is logged to
DIR/qexo/packets.log, and the process id is written to DIR/qexo/qexo_sim.pid
once every socket listens. SIGTERM or SIGINT removes the sockets and the pid
file and exits 0.

Answered: IPMI (svc 1) network function 0x36 command 0x02, NVRAM read
(sub-type 4) and write (sub-type 5); svc 0 command 0x0032 (IPv4
configuration, 276 bytes) and 0x0120 (IPv6 configuration, 512 bytes).
Other IPMI commands get completion code 0xC1; malformed IPMI requests 0xC7;
an unknown NVRAM sub-type or a name that cannot be stored 0xCC; a value
longer than 4081 bytes or a name longer than 255 characters 0xC8. Other svc-0
commands, other svc values and packets shorter than the 8-byte header get
an empty message (no reply).

Options (HEX: hexadecimal digits with or without 0x; N, LIST: decimal):
  --root DIR                 host root to serve (required)
  --read-status NAME=HEX     answer this NVRAM status to reads of NAME
                             (nonzero: usSize 0); repeatable
  --write-status NAME=HEX    answer this NVRAM status to writes of NAME
                             (nonzero: nothing stored); repeatable
  --completion-code HEX      every IPMI reply carries this completion code
                             (nonzero: no data, writes not carried out)
  --no-reply[=SCOPE]         send an empty message instead of the reply, and
                             do not carry the request out; SCOPE is all
                             (default), ipmi, or a svc-0 command number such
                             as 0x0032; repeatable
  --mismatch seq|netfn|cmd   IPMI replies carry another sequence number, the
                             request's network function, or another command
  --hold LIST                instances that refuse to open (e.g. 0, 0-15, 0,3):
                             their socket file exists but does not listen
  --ipv4 A.B.C.D             IPv4 address (default 0.0.0.0)
  --ipv6 ADDR[/PREFIX]       IPv6 address entry (prefix 64 by default);
                             repeatable, up to 12, in order
  --ipv6-disabled            clear the IPv6-enabled bit (bit 0)
  --ipv4-disabled            clear the IPv4-enabled bit (bit 1)
  --ipv6-errcode N           errcode of the IPv6 answer (default 0)
  --help                     show this text

A bad option or a bad NVRAM line: one line on standard error, exit status 2.
A root that cannot be served (an instance socket still served by another
process, another kind of file at an instance path): exit status 1.
)";
}

} // namespace qexo
