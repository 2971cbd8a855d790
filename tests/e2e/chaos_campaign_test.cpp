// A seeded campaign against a hostile management processor: every command of
// both tools (the sim build, on the fake clock) runs in fresh sessions
// against qexo_sim --chaos, which draws one reply fault per packet. Each
// session must keep the properties below, judged from the simulator's
// packet log (what was asked and what was answered) and the NVRAM left:
//  - no success text without a valid status-0 answer to the storing request;
//  - every value stored is the one asked for (or the 0 stored as the
//    default of a variable the processor does not have);
//  - every shown value came from a valid answer;
//  - the output is printable text, and nothing goes to standard error;
//  - every run ends within its deadline (the run is killed at it), and the
//    simulator ends normally when it is stopped.
// A failure names its seed. ZUL_CHAOS_SEEDS (sessions per command, 40 by
// default, 8 under ZUL_TEST_WRAPPER) and ZUL_CHAOS_FIRST_SEED (1) set the
// campaign: tests/e2e/run-chaos-campaign runs a long one.
#include "support/harness.h"
#include "support/host_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zul::testing::HostLayout;
using zul::testing::TempRoot;

using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kDeadline{30};
constexpr int kShards = 4;
constexpr double kRates[] = {0.2, 0.4, 0.7};

const char *kTrap = "VQHVM8";
const char *kUsage = "VQHVM9";
const char *kRev = "VQHVM6";

enum class Kind {
    trap_show,
    trap_set,
    trap_off,
    usage_show,
    usage_set,
    usage_off,
    rev_show,
    rev_on,
    rev_off
};

struct Command {
    const char *name;
    Kind kind;
    const char *program;
    std::vector<std::string> args;
};

const Command kCommands[] = {
    {"trap_show", Kind::trap_show, "zul_esxcli", {"-s"}},
    {"trap_set", Kind::trap_set, "zul_esxcli", {"-e", "5", "M"}},
    {"trap_off", Kind::trap_off, "zul_esxcli", {"-d"}},
    {"usage_show", Kind::usage_show, "zul_esxcli", {"-z"}},
    {"usage_set", Kind::usage_set, "zul_esxcli", {"-n", "2"}},
    {"usage_off", Kind::usage_off, "zul_esxcli", {"-x"}},
    {"rev_show", Kind::rev_show, "pqtd_rev_esxcli", {"-C"}},
    {"rev_on", Kind::rev_on, "pqtd_rev_esxcli", {"-E"}},
    {"rev_off", Kind::rev_off, "pqtd_rev_esxcli", {"-D"}},
};

// --- the packet log ----------------------------------------------------------

Bytes unhex(const std::string &text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::uint16_t le16(const Bytes &b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint64_t le_value(const Bytes &b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;)
        v = (v << 8) | b[at + i];
    return v;
}

// An NVRAM access request as the tools send it.
struct Access {
    bool write = false;
    std::string name;
    std::uint16_t size = 0; // read: capacity; write: value bytes
    Bytes value;            // write
    std::uint16_t seqno = 0;
};

std::optional<Access> nvram_access(const Bytes &p) {
    if (p.size() < 13 || le16(p, 6) != 1 || (p[8] >> 2) != 0x36 || p[9] != 0x02) return {};
    Access a;
    a.seqno = le16(p, 2);
    a.write = p[10] == 5;
    a.size = le16(p, 11);
    std::size_t i = 13;
    while (i < p.size() && p[i] != 0)
        a.name += static_cast<char>(p[i++]);
    if (a.write) a.value.assign(p.begin() + static_cast<long>(std::min(i + 1, p.size())), p.end());
    return a;
}

// What a reply answered, when it is a valid answer to the access: the
// channel header of an IPMI answer to that request, completion code 0, a
// record with its status, and for a read with status 0 a value that fits
// the room asked for and that the reply carries whole.
struct Answer {
    std::uint8_t status = 0;
    std::optional<std::uint64_t> value;
};

std::optional<Answer> valid_answer(const Access &a, const Bytes &r) {
    if (r.size() < 13 || le16(r, 2) != a.seqno || le16(r, 4) != 0 || le16(r, 6) != 1 ||
        (r[8] >> 2) != 0x37 || r[9] != 0x02 || r[10] != 0) {
        return {};
    }
    Answer ans;
    ans.status = r[12];
    if (a.write || ans.status != 0) return ans;
    if (r.size() < 15) return {};
    const std::uint16_t size = le16(r, 13);
    if (size > a.size || r.size() - 15 < size) return {};
    ans.value = le_value(r, 15, size);
    return ans;
}

struct Exchange {
    Access access;
    std::optional<Answer> answer; // a valid answer was sent for it
};

std::vector<Exchange> exchanges(const std::vector<std::string> &log) {
    std::vector<Exchange> out;
    std::optional<Access> pending;
    for (const std::string &line : log) {
        if (line.size() < 2) continue;
        if (line[0] == '>') {
            pending = nvram_access(unhex(line.substr(2)));
            if (pending) out.push_back({*pending, std::nullopt});
        } else if (line[0] == '<' && pending) {
            out.back().answer = valid_answer(*pending, unhex(line.substr(2)));
            pending.reset();
        }
    }
    return out;
}

// --- one session ---------------------------------------------------------------

struct Session {
    const Command &command;
    std::uint64_t seed;
    double rate;
    std::vector<std::string> nvram;
    bool running; // the reverse proxy service's running marker
    zul::testing::RunResult run;
    std::vector<Exchange> log;
    std::vector<std::string> nvram_after;
    bool marker = false; // the tool's restart marker afterwards
    int sim_status = 0;  // qexo_sim's exit status on SIGTERM
};

std::string hex4(std::uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF,
                  (v >> 16) & 0xFF, v >> 24);
    return text;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Whether a read of name got a valid answer that accept takes for want.
bool read_answered(const Session &s, const std::string &name,
                   bool (*accept)(const Answer &, std::uint64_t), std::uint64_t want) {
    for (const Exchange &e : s.log) {
        if (!e.access.write && e.access.name == name && e.answer && accept(*e.answer, want))
            return true;
    }
    return false;
}
bool value_is(const Answer &a, std::uint64_t want) { return a.value && *a.value == want; }
bool value_nonzero(const Answer &a, std::uint64_t) { return a.value && *a.value != 0; }
// Reads as 0: the value 0, or a variable the processor does not have.
bool reads_zero(const Answer &a, std::uint64_t) {
    return (a.value && *a.value == 0) || a.status == 0x88;
}
// The interval as -s shows it: a signed 32-bit number (want holds its bits).
bool shown_as(const Answer &a, std::uint64_t want) {
    return a.value && static_cast<std::int64_t>(static_cast<std::int32_t>(*a.value)) ==
                          static_cast<std::int64_t>(want);
}
// The minutes -z shows for the value.
bool minutes_are(const Answer &a, std::uint64_t want) {
    return (a.value && *a.value / 60 == want) || (want == 0 && a.status == 0x88);
}

bool write_confirmed(const Session &s, const std::string &name, const Bytes &value) {
    for (const Exchange &e : s.log) {
        if (e.access.write && e.access.name == name && e.access.value == value && e.answer &&
            e.answer->status == 0)
            return true;
    }
    return false;
}

Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The number in "[N]" after the text, or nothing.
std::optional<std::int64_t> number_after(const std::string &out, const std::string &text) {
    const std::size_t at = out.find(text);
    if (at == std::string::npos) return {};
    return std::strtoll(out.c_str() + at + text.size(), nullptr, 10);
}

// Every property the session breaks, one text each.
std::vector<std::string> broken(const Session &s) {
    std::vector<std::string> why;
    const auto expect = [&why](bool ok, const std::string &what) {
        if (!ok) why.push_back(what);
    };
    const zul::testing::RunResult &r = s.run;
    const std::string &out = r.out;
    expect(r.signal == 0, "the run did not end by itself within the deadline");
    for (const char c : out)
        expect(c == '\n' || (c >= 0x20 && c < 0x7F), "unprintable output");
    expect(r.err.empty(), "standard error: " + r.err);
    expect(s.sim_status == 0, "qexo_sim ended with " + std::to_string(s.sim_status));

    // Values stored: the asked one, or the default 0 after a 0x88 answer.
    const std::vector<std::pair<const char *, Bytes>> asked = {
        {kTrap, s.command.kind == Kind::trap_set   ? le32(300)
                : s.command.kind == Kind::trap_off ? le32(0)
                                                   : Bytes{}},
        {kUsage, s.command.kind == Kind::usage_set   ? le32(600)
                 : s.command.kind == Kind::usage_off ? le32(0)
                                                     : Bytes{}},
        {kRev, s.command.kind == Kind::rev_on    ? Bytes{1}
               : s.command.kind == Kind::rev_off ? Bytes{0}
                                                 : Bytes{}},
    };
    for (const auto &[name, value] : asked) {
        const bool missing_seen = read_answered(
            s, name, [](const Answer &a, std::uint64_t) { return a.status == 0x88; }, 0);
        const Bytes zero(std::string(name) == kRev ? 1 : 4, 0);
        std::vector<std::string> allowed;
        for (const std::string &line : s.nvram)
            if (line.starts_with(std::string(name) + "=")) allowed.push_back(line);
        for (const Exchange &e : s.log) {
            if (!e.access.write || e.access.name != name) continue;
            const bool ok = (!value.empty() && e.access.value == value) ||
                            (missing_seen && e.access.value == zero);
            expect(ok, std::string("a store of ") + name + " that was not asked for");
            allowed.push_back(std::string(name) + "=" + zul::testing::hex(e.access.value));
        }
        for (const std::string &line : s.nvram_after) {
            if (line.starts_with(std::string(name) + "="))
                expect(std::find(allowed.begin(), allowed.end(), line) != allowed.end(),
                       "NVRAM holds " + line + ", neither as it was nor as stored");
        }
    }

    switch (s.command.kind) {
    case Kind::trap_show:
    case Kind::usage_show: {
        const bool trap = s.command.kind == Kind::trap_show;
        const std::string name = trap ? kTrap : kUsage;
        const std::string failed =
            trap ? " Get Periodic Trap Interval Failed!" : " Get Usage Log Interval Failed!";
        const std::string status_line = " Get Periodic Trap Interval Failed! return status";
        const auto shown =
            number_after(out, trap ? "Current Periodic Test Trap Interval is ["
                                   : "Current CPU and Memory Usage periodic logging interval "
                                     "to YRN is [");
        expect(shown.has_value(), "no value shown");
        expect(r.status == 0, "exit status " + std::to_string(r.status));
        if (!shown) break;
        if (contains(out, failed) || contains(out, status_line)) {
            expect(*shown == 0, "a failed read shown as a value");
        } else {
            // -s shows the value as a signed 32-bit number.
            const bool answered =
                trap ? read_answered(s, name, shown_as, static_cast<std::uint64_t>(*shown)) ||
                           (*shown == 0 && read_answered(s, name, reads_zero, 0))
                     : read_answered(s, name, minutes_are, static_cast<std::uint64_t>(*shown));
            expect(answered, "the value shown came from no valid answer");
        }
        const bool enabled =
            contains(out, trap ? "Periodic Test Trap is Enabled." : "logging to YRN is Enabled.");
        expect(enabled == (*shown != 0) || (!trap && enabled),
               "Enabled/Disabled does not match the value shown");
        break;
    }
    case Kind::trap_set:
    case Kind::usage_set: {
        const bool trap = s.command.kind == Kind::trap_set;
        const std::string name = trap ? kTrap : kUsage;
        const std::uint32_t want = trap ? 300 : 600;
        const bool stored = contains(out, "has been Enabled");
        if (stored) {
            expect(write_confirmed(s, name, le32(want)),
                   "success told without a status-0 answer to the store");
        }
        if (contains(out, "already Enabled with the same Interval")) {
            expect(read_answered(s, name, value_is, want),
                   "\"already\" told without a valid answer reading the interval");
        }
        expect(s.marker == stored, "the restart marker does not follow the success text");
        expect(r.status == (stored || contains(out, "already") ? 0 : 1),
               "exit status " + std::to_string(r.status));
        break;
    }
    case Kind::trap_off:
    case Kind::usage_off: {
        const bool trap = s.command.kind == Kind::trap_off;
        const std::string name = trap ? kTrap : kUsage;
        const bool stored = contains(out, "has been Disabled");
        if (stored) {
            expect(write_confirmed(s, name, le32(0)),
                   "success told without a status-0 answer to the store");
        }
        if (contains(out, "already Disabled")) {
            expect(read_answered(s, name, reads_zero, 0),
                   "\"already Disabled\" told without a valid answer reading 0");
        }
        expect(s.marker == stored, "the restart marker does not follow the success text");
        expect(r.status == (stored || contains(out, "already") ? 0 : 1),
               "exit status " + std::to_string(r.status));
        break;
    }
    case Kind::rev_show: {
        const bool failed = contains(out, " Get PQT Reverse Mode Failed!");
        if (contains(out, "PQT Reverse Mode is Enabled.")) {
            expect(!failed, "a failed read shown as Enabled");
            expect(read_answered(s, kRev, value_is, static_cast<std::uint64_t>(r.status)) &&
                       r.status != 0,
                   "Enabled (exit status " + std::to_string(r.status) +
                       ") without a valid answer reading that flag");
        } else {
            expect(contains(out, "PQT Reverse Mode is Disabled."), "no state shown");
            expect(r.status == 0, "exit status " + std::to_string(r.status));
            expect(failed || read_answered(s, kRev, reads_zero, 0),
                   "Disabled without a failure line or a valid answer reading 0");
        }
        break;
    }
    case Kind::rev_on: {
        const bool already = contains(out, "PQT Reverse Mode is already enabled.");
        const bool restart = contains(
            out, "ZUL will be restarted within 2 minutes to start PQT Reverse Proxy Service...");
        if (already) {
            expect(read_answered(s, kRev, value_nonzero, 0),
                   "\"already enabled\" without a valid answer reading the flag set");
        }
        if (contains(out, "PQT Reverse Proxy Service is already running.")) {
            expect(already && s.running, "\"already running\" without the running marker");
        }
        if (restart && !already) {
            expect(read_answered(s, kRev, value_nonzero, 0),
                   "enabled without a valid answer reading the flag set");
            if (r.status == 0)
                expect(write_confirmed(s, kRev, Bytes{1}),
                       "success told without a status-0 answer to the store");
        }
        expect(s.marker == restart, "the restart marker does not follow the restart text");
        expect(restart || r.status == 0, "exit status " + std::to_string(r.status));
        break;
    }
    case Kind::rev_off: {
        if (contains(out, "PQT Reverse Mode is already disabled.")) {
            expect(read_answered(s, kRev, reads_zero, 0),
                   "\"already disabled\" without a valid answer reading 0");
        }
        if (contains(out, "Disabling PQT Reverse Mode...") &&
            !contains(out, "Failed to disable PQT Reverse Mode.")) {
            expect(read_answered(s, kRev, reads_zero, 0),
                   "disabled without a valid answer reading 0");
        }
        expect(r.status == 0, "exit status " + std::to_string(r.status));
        expect(!s.marker, "a restart marker");
        break;
    }
    }
    return why;
}

Session run_session(const Command &c, std::uint64_t seed) {
    // The seed also picks the rate and, through a mix of its bits (so that
    // any run of seeds covers them all), the state the session starts from.
    const double rate = kRates[seed % 3];
    const std::uint64_t mix = (seed * 0x9E3779B97F4A7C15ULL) >> 33;
    const std::uint32_t trap[] = {0, 300, 600};
    const std::uint32_t usage[] = {0, 600, 60};
    Session s{c,
              seed,
              rate,
              {std::string(kTrap) + "=" + hex4(trap[mix % 3]),
               std::string(kUsage) + "=" + hex4(usage[(mix / 3) % 3]),
               std::string(kRev) + "=" + ((mix / 9) % 2 != 0 ? "01" : "00")},
              (mix / 18) % 2 != 0,
              {},
              {},
              {},
              false,
              0};
    TempRoot root;
    zul::testing::lay_out_host(root, HostLayout{});
    zul::testing::write_nvram(root, s.nvram);
    if (s.running) root.write("/opt/zuld/tmp/pqtrevrunning.text", "");
    std::ostringstream chaos;
    chaos << "--chaos=" << seed << "," << rate;
    zul::testing::SimProcess sim(root, {chaos.str()});
    if (!sim.started()) {
        s.run.err = "qexo_sim did not start: " + sim.stderr_text();
        return s;
    }
    s.run = zul::testing::run(zul::testing::sim_program(c.program), c.args,
                              zul::testing::sim_env(root), kDeadline);
    s.sim_status = sim.stop();
    s.log = exchanges(zul::testing::packet_log(root));
    s.nvram_after = zul::testing::nvram_lines(root);
    s.marker =
        root.exists(std::string(c.program) == "zul_esxcli" ? "/opt/zuld/tmp/zulesxclirestart.text"
                                                           : "/opt/zuld/tmp/pqtesxclirestart.text");
    return s;
}

std::uint64_t env_number(const char *name, std::uint64_t fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// How to replay a session, where it started from and what it printed.
std::string describe(const Session &s) {
    std::ostringstream out;
    out << s.command.program;
    for (const auto &a : s.command.args)
        out << " " << a;
    out << " against qexo_sim --chaos=" << s.seed << "," << s.rate
        << " (ZUL_CHAOS_FIRST_SEED=" << s.seed << " ZUL_CHAOS_SEEDS=1 replays it)\nNVRAM before:";
    for (const auto &line : s.nvram)
        out << " " << line;
    out << (s.running ? ", service running" : "") << "\noutput:\n"
        << s.run.out << "exit status " << s.run.status;
    return out.str();
}

struct Shard {
    const Command *command;
    int index;
};

void PrintTo(const Shard &s, std::ostream *os) { *os << s.command->name << "/" << s.index; }

class ChaosCampaign : public ::testing::TestWithParam<Shard> {};

TEST_P(ChaosCampaign, KeepsEveryProperty) {
    const Shard &shard = GetParam();
    // Under a wrapper such as valgrind each run costs a second: fewer sessions.
    const bool wrapped = std::getenv("ZUL_TEST_WRAPPER") != nullptr;
    const std::uint64_t seeds = env_number("ZUL_CHAOS_SEEDS", wrapped ? 8 : 40);
    const std::uint64_t first = env_number("ZUL_CHAOS_FIRST_SEED", 1);
    for (std::uint64_t seed = first + static_cast<std::uint64_t>(shard.index); seed < first + seeds;
         seed += kShards) {
        const Session s = run_session(*shard.command, seed);
        for (const std::string &why : broken(s))
            ADD_FAILURE() << "seed " << seed << ": " << why << "\n" << describe(s);
    }
}

// A delayed reply is held for the connection's next packet: here the
// second try of the same exchange, which takes it as its answer. Seed 145
// at rate 0.5 draws "delayed" for the first packet and nothing for the
// second; the packet log says so.
TEST(ChaosMode, ADelayedReplyAnswersTheNextPacketOfTheConnection) {
    TempRoot root;
    zul::testing::lay_out_host(root, HostLayout{});
    zul::testing::write_nvram(root, {"VQHVM8=2c010000"});
    zul::testing::SimProcess sim(root, {"--chaos=145,0.5"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const auto r = zul::testing::run_sim(root, "zul_esxcli", {"-s"});
    zul::testing::expect_output(r,
                                "Current Periodic Test Trap Interval is [300] seconds.\n"
                                "Periodic Test Trap is Enabled.\n",
                                0, "");
    EXPECT_TRUE(zul::testing::seconds_slept(root).empty());
    sim.stop();
    const std::string read = "> 1400010000000100d802040400565148564d3800";
    EXPECT_EQ(
        zul::testing::packet_log(root),
        (std::vector<std::string>{read, "! delayed", read, "! none", "! held reply sent instead",
                                  "< 1300010000000100dc0200040004002c010000"}));
}

std::vector<Shard> shards() {
    std::vector<Shard> out;
    for (const Command &c : kCommands)
        for (int i = 0; i < kShards; ++i)
            out.push_back({&c, i});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, ChaosCampaign, ::testing::ValuesIn(shards()),
                         [](const auto &info) {
                             return std::string(info.param.command->name) + "_" +
                                    std::to_string(info.param.index);
                         });

} // namespace
