/*
 * Turns the command-line words into a Config by way of one table, kOptions. parse_args lets
 * getopt_long split the words, and the number it returns leads back to a table entry, whose apply
 * function checks the value and writes it to the Config. The table getopt_long reads is computed
 * from the same entries, and named_option searches them to word the error messages. Scanning ends
 * at the first error or at --help, and the root is checked only once the words are used up. The
 * scan state lives in getopt's global variables, so two calls must not overlap.
 */
#include "options.h"

#include "nvram.h"

#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <getopt.h>
#include <iterator>
#include <utility>

namespace qexo {
namespace {

// NAME=HEX of the status options.
bool parse_status(std::string_view text, std::map<std::string, std::uint8_t, std::less<>> &out) {
    // The name must be one NVRAM could hold, since any other could not match a stored variable.
    // "NAME=" is refused because parse_hex takes no empty text.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = text.substr(0, eq);
    const auto status = parse_hex(text.substr(eq + 1), 0xFF);
    if (!valid_name(name) || !status) return false;
    // A repeated name replaces the earlier status, so the last one given counts.
    out.insert_or_assign(std::string(name), static_cast<std::uint8_t>(*status));
    return true;
}

// Adds to what earlier --no-reply options set instead of replacing it, so "ipmi" and "0x0032" can
// be combined. The two words are tested first; neither is valid hexadecimal, so no command number
// is hidden by them.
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

// Only the exact, lower-case word matches. Unlike the no-reply scopes, the kinds do not add up: a
// repeated option replaces the kind, and a bad word leaves it as it was.
bool parse_mismatch(std::string_view text, Mismatch &out) {
    constexpr std::pair<std::string_view, Mismatch> kKinds[] = {{"seq", Mismatch::seq},
                                                                {"netfn", Mismatch::netfn},
                                                                {"cmd", Mismatch::cmd},
                                                                {"svc", Mismatch::svc},
                                                                {"cmdno", Mismatch::cmdno}};
    for (const auto &[name, kind] : kKinds) {
        if (text == name) {
            out = kind;
            return true;
        }
    }
    return false;
}

// Applies an option's value to the configuration; false when the value is bad.
using Apply = bool (*)(std::string_view value, Config &c);

// One long option. An optional value is given as --name=VALUE only; without
// it the option means absent_value.
struct OptionDef {
    const char *name;
    int has_arg; // no_argument, required_argument or optional_argument
    Apply apply; // nullptr: --help
    // Handed to apply only for an optional_argument entry that came without '='; it goes through
    // the same checks as a typed value.
    std::string_view absent_value = {};
};

// An entry's position is what links getopt_long's answer to its apply function. The lambdas
// capture nothing, which is what lets them convert to the plain function pointer Apply.
constexpr OptionDef kOptions[] = {
    {"root", required_argument,
     [](std::string_view v, Config &c) {
         // "--root=" is refused here, so the check for an empty root at the end of parse_args
         // catches an option that was not given at all.
         c.root = std::string(v);
         return !v.empty();
     }},
    {"read-status", required_argument,
     [](std::string_view v, Config &c) { return parse_status(v, c.read_status); }},
    {"write-status", required_argument,
     [](std::string_view v, Config &c) { return parse_status(v, c.write_status); }},
    {"completion-code", required_argument,
     [](std::string_view v, Config &c) {
         const auto code = parse_hex(v, 0xFF);
         if (code) c.completion_code = static_cast<std::uint8_t>(*code);
         return code.has_value();
     }},
    {"no-reply", optional_argument,
     [](std::string_view v, Config &c) { return parse_no_reply(v, c.no_reply); }, "all"},
    {"mismatch", required_argument,
     [](std::string_view v, Config &c) { return parse_mismatch(v, c.mismatch); }},
    {"hold", required_argument,
     [](std::string_view v, Config &c) {
         const auto list = parse_instance_list(v);
         // Lists add up over repeated options: --hold 0-1 --hold 3 holds instances 0, 1 and 3.
         if (list) c.hold |= *list;
         return list.has_value();
     }},
    {"ipv4", required_argument,
     [](std::string_view v, Config &c) {
         const auto addr = parse_ipv4(v);
         if (addr) c.ipv4 = *addr;
         return addr.has_value();
     }},
    {"ipv6", required_argument,
     [](std::string_view v, Config &c) {
         const auto entry = parse_ipv6(v);
         // The count is tested before the entry is added, so a well-formed address beyond the
         // limit is also reported as a bad value. Entries keep the order of the command line.
         if (!entry || c.ipv6.size() >= kMaxIpv6Entries) return false;
         c.ipv6.push_back(*entry);
         return true;
     }},
    {"ipv6-disabled", no_argument,
     [](std::string_view, Config &c) {
         c.ipv6_enabled = false;
         return true;
     }},
    {"ipv4-disabled", no_argument,
     [](std::string_view, Config &c) {
         c.ipv4_enabled = false;
         return true;
     }},
    {"ipv6-errcode", required_argument,
     [](std::string_view v, Config &c) {
         // The limit is the whole 32-bit range; a larger number is refused by parse_decimal as an
         // overflow, not wrapped.
         const auto code = parse_decimal(v, 0xFFFFFFFFu);
         if (code) c.ipv6_errcode = *code;
         return code.has_value();
     }},
    {"reply-length", required_argument,
     [](std::string_view v, Config &c) {
         const auto length = parse_decimal(v, 0xFFFF);
         if (length) c.reply_length = static_cast<std::uint16_t>(*length);
         return length.has_value();
     }},
    {"foreign-seqno", no_argument,
     [](std::string_view, Config &c) {
         c.foreign_seqno = true;
         return true;
     }},
    {"chaos", required_argument,
     [](std::string_view v, Config &c) {
         c.chaos = parse_chaos(v);
         return c.chaos.has_value();
     }},
    {"exit-with-parent", optional_argument,
     [](std::string_view v, Config &c) {
         // Without "=PID" the table's "0" arrives here, so parent_pid becomes 0 and the result is
         // the same as for --exit-with-parent=0. The limit keeps the number within a signed 32-bit
         // integer.
         const auto pid = parse_decimal(v, 0x7FFFFFFF);
         c.exit_with_parent = pid.has_value();
         if (pid) c.parent_pid = *pid;
         return pid.has_value();
     },
     "0"},
    {"help", no_argument, nullptr},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

// getopt_long's table: option i answers i + kFirstOptionValue, a value no
// short option has; the last entry is the zero terminator.
constexpr int kFirstOptionValue = 0x100;
// The null flag pointer makes getopt_long return the entry's number instead of storing it: the
// first entry, root, answers 0x100 and read-status 0x101. The array has one element more than
// kOptions, and the braces zero it, which gives the terminator.
constexpr std::array<option, kOptionCount + 1> long_options() {
    std::array<option, kOptionCount + 1> out{};
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        out[i] = option{kOptions[i].name, kOptions[i].has_arg, nullptr,
                        kFirstOptionValue + static_cast<int>(i)};
    }
    return out;
}
constexpr auto kLongOptions = long_options();

// The option an argument such as --name or --name=VALUE names, as
// getopt_long matches it: the exact name or the one option it abbreviates.
const OptionDef *named_option(std::string_view arg) {
    if (!arg.starts_with("--")) return nullptr;
    // For "--root=/x" the '=' is at 6, so four characters are taken: "root". Without '=' the count
    // is npos - 2, still beyond the end of the word, and substr cuts it to the rest.
    const std::string_view name = arg.substr(2, arg.find('=') - 2);
    const OptionDef *found = nullptr;
    for (const OptionDef &o : kOptions) {
        const std::string_view full = o.name;
        // An exact name wins even when an abbreviation was noted before: "ipv6" is an option
        // itself and also begins ipv6-disabled.
        if (full == name) return &o;
        if (!name.empty() && full.starts_with(name)) {
            // A second candidate makes the name ambiguous, as "--ipv" is. The search stops here
            // without looking for a later exact match, so a name must not be listed after two
            // longer ones that begin with it; ipv6 would be missed if ipv6-disabled and
            // ipv6-errcode both preceded it.
            if (found != nullptr) return nullptr;
            found = &o;
        }
    }
    return found;
}

} // namespace

std::optional<std::uint32_t> parse_hex(std::string_view text, std::uint32_t max) {
    // from_chars knows no 0x prefix, so it is removed here. A bare "0x" is too short for that; it
    // then fails because the conversion stops at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // ec reports text without a leading digit and numbers beyond 32 bits, the end pointer catches
    // trailing characters as in "12zz", and max is the caller's own limit. A sign is refused too,
    // since from_chars takes none for an unsigned type.
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Works as parse_hex does but takes no prefix, and leading zeros do not mean octal: "010" is ten.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Takes numbers and inclusive ranges: "0,3-5" sets bits 0, 3, 4 and 5. Items may overlap or come
// in any order, but a range must not run backwards.
std::optional<std::bitset<kInstanceCount>> parse_instance_list(std::string_view text) {
    std::bitset<kInstanceCount> out;
    if (text.empty()) return std::nullopt;
    for (;;) {
        const std::size_t comma = text.find(',');
        // When no comma is left, the count is npos and the item is the whole rest. After a
        // trailing comma as in "0," the next round sees an empty item, which parse_decimal
        // refuses.
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        // Only the first dash splits the item. "-3" has an empty first number and "1-2-3" leaves
        // "2-3" as the last one, so both are refused.
        const auto first = parse_decimal(item.substr(0, dash), kInstanceCount - 1);
        const auto last = dash == std::string_view::npos
                              ? first
                              : parse_decimal(item.substr(dash + 1), kInstanceCount - 1);
        if (!first || !last || *last < *first) return std::nullopt;
        // Both ends were limited to kInstanceCount - 1, so set, which throws on a position out of
        // range, gets valid ones only.
        for (std::uint32_t i = *first; i <= *last; ++i)
            out.set(i);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    if (text.empty() || text.size() >= INET_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a zero-terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string addr(text);
    if (::inet_pton(AF_INET, addr.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<Ipv6Entry> parse_ipv6(std::string_view text) {
    Ipv6Entry entry;
    // "fe80::1/10" gives prefix 10 and the address before the slash. Without a slash the prefix
    // keeps the default of Ipv6Entry; with one, a number from 0 to 128 must follow.
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const auto prefix = parse_decimal(text.substr(slash + 1), 128);
        if (!prefix) return std::nullopt;
        entry.prefix = static_cast<std::uint8_t>(*prefix);
        text = text.substr(0, slash);
    }
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string addr(text);
    // Only 1 means success; 0 stands for text that is no IPv6 address.
    if (::inet_pton(AF_INET6, addr.c_str(), entry.addr.data()) != 1) return std::nullopt;
    return entry;
}

// The kind is set only on the way out for --help and for a complete command line. An error return
// leaves it as constructed and fills in error; the Config may then hold the options applied so far
// and is not meant for use.
ParseResult parse_args(std::span<const std::string_view> args) {
    ParseResult r;
    // getopt_long wants a writable argv with the program name first.
    std::vector<std::string> words{"qexo_sim"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, so words must not grow or be changed while argv
    // is in use.
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    // optind 0 starts a fresh scan; opterr 0: the errors are told here.
    // "+": stop at the first word that is no option (none is taken), ":":
    // a missing value is told apart from an unknown option.
    optind = 0;
    opterr = 0;
    for (;;) {
        // Noted before the call because getopt_long moves optind past the word and its value: with
        // "--root /x" it goes from 1 to 3, while the word to quote in an error is at 1. The first
        // call starts with optind 0 but reads from 1.
        const int prev = optind == 0 ? 1 : optind;
        const int got = ::getopt_long(argc, argv.data(), "+:", kLongOptions.data(), nullptr);
        if (got == -1) break;
        // The word getopt_long has just read.
        const std::string_view word = argv[prev < argc ? prev : argc - 1];
        if (got == ':') {
            // Looking the option up gives its full name even when it was shortened: "--roo"
            // without a value is reported as --root.
            const OptionDef *def = named_option(word);
            r.error =
                "missing value for --" + std::string(def != nullptr ? def->name : word.substr(2));
            return r;
        }
        // An error answer is '?', which lies below kFirstOptionValue. The range check also keeps
        // the index into kOptions further down within bounds.
        if (got < kFirstOptionValue || got >= kFirstOptionValue + static_cast<int>(kOptionCount)) {
            const OptionDef *def = named_option(word);
            // The one '?' covers several mistakes. "--help=1" names a known option that takes no
            // value; for "-x" optopt holds the letter; what remains is an unknown or ambiguous
            // long name, quoted as typed.
            if (def != nullptr && def->has_arg == no_argument && word.find('=') != word.npos) {
                r.error = "option takes no value: " + std::string(word);
            } else if (optopt > 0 && optopt < kFirstOptionValue) {
                r.error = std::string("unknown option: -") + static_cast<char>(optopt);
            } else {
                r.error = "unknown option: " + std::string(word);
            }
            return r;
        }
        const OptionDef &def = kOptions[static_cast<std::size_t>(got - kFirstOptionValue)];
        // Help ends the scan at once, so it works without --root and later words are not looked
        // at; an error in an earlier word still comes first.
        if (def.apply == nullptr) {
            r.kind = ParseResult::Kind::help;
            return r;
        }
        // optarg is null for an option without a value, but not for "--no-reply=": that passes an
        // empty text, which parse_no_reply refuses, rather than the default. A no_argument entry
        // gets an empty view and ignores it.
        const std::string_view value = optarg != nullptr                  ? std::string_view(optarg)
                                       : def.has_arg == optional_argument ? def.absent_value
                                                                          : std::string_view{};
        if (!def.apply(value, r.config)) {
            r.error = std::string("bad value for --") + def.name + ": " + std::string(value);
            return r;
        }
    }
    // The scan ended before the last word, either at a word that is no option or after a "--".
    if (optind < argc) {
        const std::string_view word = argv[optind];
        // The test for optind > 1 keeps the program name from being taken for an option. In
        // "--no-reply ipmi" the option has already been applied with "all" and the scan stopped at
        // ipmi, so the message suggests --no-reply=ipmi.
        const OptionDef *before = optind > 1 ? named_option(argv[optind - 1]) : nullptr;
        r.error = "unexpected argument: " + std::string(word);
        // --no-reply ipmi: the scope of an optional value goes after '='.
        if (before != nullptr && before->has_arg == optional_argument &&
            std::string_view(argv[optind - 1]).find('=') == std::string_view::npos) {
            r.error += " (give the value as --" + std::string(before->name) + "=" +
                       std::string(word) + ")";
        }
        return r;
    }
    // Checked last, so that a mistake in the options given is reported before a missing root.
    if (r.config.root.empty()) {
        r.error = "missing --root DIR";
        return r;
    }
    r.kind = ParseResult::Kind::run;
    return r;
}

// The numbers in this text are written out by hand: 1048576, 4081 and 255 repeat
// kMaxNvramFileSize, kMaxValueLength and kMaxNameLength, and must be changed along with them. The
// option list is not generated from kOptions either, so a new entry needs its lines here. A
// closing parenthesis directly followed by a double quote would end the raw string.
std::string usage_text() {
    return R"(Usage: qexo_sim --root DIR [options]

Serves the management processor's channel devices DIR/vmfs/devices/char/
vmkdriver/mpchan-d0ccb0 to mpchan-d0ccb15 as SOCK_SEQPACKET sockets, one
packet per message; every message received gets exactly one message back,
the reply packet or an empty message when there is none. NVRAM lives in
DIR/qexo/nvram (NAME=HEX lines, at most 1048576 bytes: a larger file is
refused), every packet is logged to DIR/qexo/packets.log, and the process id
is written to DIR/qexo/qexo_sim.pid once every socket listens. SIGTERM or
SIGINT removes the sockets and the pid file and exits 0.

One simulator serves a root: before anything else it takes an exclusive
lock on DIR/qexo/qexo_sim.lock (holding its process id) for as long as it
runs; a second one started on the root is refused with the holder's id.
Temporary files of an NVRAM or pid file write that a killed simulator left
(nvram.XXXXXX, qexo_sim.pid.XXXXXX) are removed at start.

Answered: IPMI (svc 1) network function 0x36 command 0x02, NVRAM read
(sub-type 4) and write (sub-type 5); svc 0 command 0x0032 (IPv4
configuration, 276 bytes) and 0x0120 (IPv6 configuration, 512 bytes).
Other IPMI commands get completion code 0xC1; malformed IPMI requests 0xC7;
an unknown NVRAM sub-type or a name that cannot be stored 0xCC; a value
longer than 4081 bytes or a name longer than 255 characters 0xC8. Other svc-0
commands, other svc values and packets shorter than the 8-byte header get
an empty message (no reply).

Options (HEX: hexadecimal digits with or without 0x; N, LIST: decimal; a
value follows as the next word or after '=', an optional one only after '=';
an option may be shortened to any beginning that names it alone):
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
  --mismatch seq|netfn|cmd|svc|cmdno
                             IPMI replies carry another sequence number, the
                             request's network function, another command,
                             service 2, or command number 1 in the header
  --hold LIST                instances that refuse to open (e.g. 0, 0-15, 0,3):
                             their socket file exists but does not listen
  --ipv4 A.B.C.D             IPv4 address (default 0.0.0.0)
  --ipv6 ADDR[/PREFIX]       IPv6 address entry (prefix 64 by default);
                             repeatable, up to 12, in order
  --ipv6-disabled            clear the IPv6-enabled bit (bit 0)
  --ipv4-disabled            clear the IPv4-enabled bit (bit 1)
  --ipv6-errcode N           errcode of the IPv6 answer (default 0)
  --reply-length N           cut every reply (IPMI and svc 0) to its first N
                             bytes, pktsize saying so; requests are still
                             carried out
  --foreign-seqno            svc-0 answers carry sequence number 0xBEEF
                             instead of the request's
  --chaos SEED[,RATE]        each packet draws a reply fault with chance RATE
                             (a fraction, default 0.5) from a generator seeded
                             with SEED (decimal): no reply, cut, delayed (an
                             empty message now, the reply answering the next
                             packet of the connection), doubled (the reply
                             now and for the next packet), another sequence
                             number, network function, command, service or
                             command number, an over-announced or oversized
                             value, random bytes, a random value or status, a
                             failing completion code or NVRAM status; each
                             draw goes to the packet log as a "! " line
  --exit-with-parent[=PID]   end as on SIGTERM when the parent process ends;
                             with PID, refuse to start unless PID is the
                             parent (it may have ended before the simulator
                             could watch it)
  --help                     show this text

A bad option or a bad NVRAM line: one line on standard error, exit status 2.
A root that cannot be served (locked by another simulator, an instance
socket still served by another process, another kind of file at an instance
path), or a parent that has already ended: exit status 1.
)";
}

} // namespace qexo
