// Command line of qexo_sim.
#include "options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace qexo {
namespace {

// Checks how the words of a command line become a configuration, a request for help or a one-line
// error. The value parsers for hex numbers, instance lists and addresses are tested alone first,
// then whole command lines go through parse_args, mostly by way of this small helper. Tests look
// at the kind of the result before they read the configuration, because a refused line has only
// its error to offer. Error texts are compared in full, so a change of wording in the parser has
// to be made here as well.
ParseResult parse(std::initializer_list<std::string_view> args) {
    // Only the views are copied, not the characters, so the caller's strings must outlive the
    // call.
    const std::vector<std::string_view> v(args);
    return parse_args(v);
}

TEST(QexoOptions, HexForms) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // An empty optional means refused. The limit here is 0xFF, so 100, read as 0x100, is one too
    // many. The prefix may be in either case, but needs digits after it and may not come twice.
    const std::vector<Case> cases = {
        {"05", 5},  {"0a", 10}, {"0x0a", 10}, {"0X0A", 10},  {"88", 0x88},  {"ff", 0xFF},
        {"0", 0},   {"0x0", 0}, {"100", {}},  {"0x", {}},    {"", {}},      {"x5", {}},
        {"5g", {}}, {"-1", {}}, {" 5", {}},   {"0x0x5", {}}, {"0xfff", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_hex(c.text, 0xFF), c.value) << "'" << c.text << "'";
    }
    // Leading zeros do not change the base: 0032 is hex 0x32, which is 50, and neither octal nor
    // decimal.
    EXPECT_EQ(parse_hex("0x0120", 0xFFFF), 0x120u);
    EXPECT_EQ(parse_hex("0032", 0xFFFF), 0x32u);
}

TEST(QexoOptions, InstanceLists) {
    struct Case {
        std::string_view text;
        std::optional<unsigned long> bits;
    };
    // Instance n is bit n, from 0 to 15, and ranges include both ends. For 1-3,8 the bits 1, 2 and
    // 3 give 0x00E and bit 8 gives 0x100, together 0x10E. A range that runs backwards is refused,
    // not swapped, and so is an empty item.
    const std::vector<Case> cases = {
        {"0", 0x0001},   {"15", 0x8000}, {"0-15", 0xFFFF}, {"0,3", 0x0009}, {"1-3,8", 0x010E},
        {"4-4", 0x0010}, {"16", {}},     {"0-16", {}},     {"3-1", {}},     {"", {}},
        {"0,", {}},      {",0", {}},     {"-1", {}},       {"a", {}},       {"1--2", {}},
    };
    for (const auto &c : cases) {
        const auto got = parse_instance_list(c.text);
        // Stops the test on a disagreement, so the expected bits below are read only when they
        // exist.
        ASSERT_EQ(got.has_value(), c.bits.has_value()) << "'" << c.text << "'";
        if (got) {
            EXPECT_EQ(got->to_ulong(), *c.bits) << "'" << c.text << "'";
        }
    }
}

TEST(QexoOptions, Addresses) {
    EXPECT_EQ(parse_ipv4("192.168.1.10"), (std::array<std::uint8_t, 4>{192, 168, 1, 10}));
    EXPECT_EQ(parse_ipv4("0.0.0.0"), (std::array<std::uint8_t, 4>{}));
    // Octets with leading zeros are refused outright, which avoids the question of whether 01 is
    // octal. A prefix length is not accepted here, unlike for IPv6.
    for (std::string_view bad :
         {"192.168.1", "192.168.1.256", "1.2.3.4.5", "1..2.3", "a.b.c.d", "1.2.3.4.", "",
          "1.2.3.0004", "1.2.3.4 ", "01.2.3.4", "1.2.3.4/8", "::1"}) {
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    }
    const auto e = parse_ipv6("fe80::1");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->addr[0], 0xfe);
    EXPECT_EQ(e->addr[15], 1);
    // Without a slash the prefix length is 64; the next line shows a given one taking its place.
    EXPECT_EQ(e->prefix, 64);
    EXPECT_EQ(parse_ipv6("2001:db8::/48")->prefix, 48);
    // A slash with nothing after it is an error and does not fall back to 64; 129 is just past the
    // 128 bits of an address.
    for (std::string_view bad : {"fe80::1::2", "1.2.3.4", "", "fe80::1/129", "fe80::1/", "zz::"}) {
        EXPECT_FALSE(parse_ipv6(bad)) << bad;
    }
}

TEST(QexoOptions, FullCommandLine) {
    // Mixes both ways of giving a value, as the next word and after an equals sign, and repeats
    // the options that add up.
    const auto r = parse({"--root",
                          "/tmp/r",
                          "--read-status",
                          "VQHVM8=0x05",
                          "--write-status=VQHVM9=21",
                          "--completion-code",
                          "c1",
                          "--no-reply=0x0032",
                          "--no-reply=ipmi",
                          "--mismatch",
                          "netfn",
                          "--hold",
                          "0,3",
                          "--hold=7-8",
                          "--ipv4",
                          "192.168.1.10",
                          "--ipv6",
                          "fe80::1",
                          "--ipv6=2001:db8::2",
                          "--ipv6-disabled",
                          "--ipv4-disabled",
                          "--ipv6-errcode",
                          "4294967295",
                          "--reply-length",
                          "11",
                          "--foreign-seqno"});
    ASSERT_EQ(r.kind, ParseResult::Kind::run) << r.error;
    const Config &c = r.config;
    EXPECT_EQ(c.root, "/tmp/r");
    EXPECT_EQ(c.read_status.at("VQHVM8"), 5);
    EXPECT_EQ(c.write_status.at("VQHVM9"), 0x21);
    EXPECT_EQ(c.completion_code, 0xC1);
    EXPECT_FALSE(c.no_reply.all);
    EXPECT_TRUE(c.no_reply.ipmi);
    // The two --no-reply options add to each other: one names a command, the other sets the ipmi
    // flag, and neither turns on the flag for all.
    EXPECT_EQ(c.no_reply.commands, (std::set<std::uint16_t>{0x32}));
    EXPECT_EQ(c.mismatch, Mismatch::netfn);
    // Repeated lists are joined: 0,3 gives 0x009 and 7-8 gives 0x180, so 0x189.
    EXPECT_EQ(c.hold.to_ulong(), 0x0189u);
    EXPECT_EQ(c.ipv4, (std::array<std::uint8_t, 4>{192, 168, 1, 10}));
    // Repeated addresses are kept in the order given, so the second ends in 2.
    ASSERT_EQ(c.ipv6.size(), 2u);
    EXPECT_EQ(c.ipv6[1].addr[15], 2);
    // The disabling switches leave the addresses alone: both are still in the configuration,
    // checked just above.
    EXPECT_FALSE(c.ipv6_enabled);
    EXPECT_FALSE(c.ipv4_enabled);
    EXPECT_EQ(c.ipv6_errcode, 4294967295u);
    // This length is read as decimal; as hex, 11 would be 17.
    EXPECT_EQ(c.reply_length, 11);
    EXPECT_TRUE(c.foreign_seqno);
    // 65536 is one more than 16 bits can hold.
    EXPECT_EQ(parse({"--root", "/r", "--reply-length=65536"}).kind, ParseResult::Kind::error);
    EXPECT_EQ(parse({"--root", "/r", "--reply-length", "x"}).kind, ParseResult::Kind::error);
    EXPECT_EQ(parse({"--root", "/r", "--foreign-seqno=1"}).kind, ParseResult::Kind::error);
}

TEST(QexoOptions, ChaosTakesASeedAndAnOptionalRate) {
    struct Case {
        const char *value;
        std::optional<std::uint64_t> seed; // nothing: refused
        double rate;
    };
    // The rate may be left out, which gives 0.5, and otherwise lies from 0 to 1 with both ends
    // allowed. The longest accepted seed is the largest 64-bit number; one more is refused and
    // does not wrap to 0. A comma must be followed by a rate, and nan is refused too.
    const Case cases[] = {
        {"7", 7, 0.5},
        {"18446744073709551615,0.25", 18446744073709551615ULL, 0.25},
        {"0,1", 0, 1.0},
        {"3,0", 3, 0.0},
        {"", std::nullopt, 0},
        {"-1", std::nullopt, 0},
        {"18446744073709551616", std::nullopt, 0},
        {"5,", std::nullopt, 0},
        {"5,1.5", std::nullopt, 0},
        {"5,-0.1", std::nullopt, 0},
        {"5,nan", std::nullopt, 0},
        {"5,0.5x", std::nullopt, 0},
        {"x,0.5", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Named so that the text lives on while the parser holds a view of it.
        const std::string arg = std::string("--chaos=") + c.value;
        const auto r = parse({"--root", "/r", arg});
        if (!c.seed) {
            EXPECT_EQ(r.kind, ParseResult::Kind::error);
            EXPECT_EQ(r.error, "bad value for --chaos: " + std::string(c.value));
            continue;
        }
        ASSERT_EQ(r.kind, ParseResult::Kind::run) << r.error;
        ASSERT_TRUE(r.config.chaos);
        EXPECT_EQ(r.config.chaos->seed, *c.seed);
        // Exact comparison works because 0.5, 0.25, 1 and 0 have exact binary forms.
        EXPECT_EQ(r.config.chaos->rate, c.rate);
    }
    EXPECT_FALSE(parse({"--root", "/r"}).config.chaos);
    EXPECT_EQ(parse({"--root", "/r", "--mismatch", "svc"}).config.mismatch, Mismatch::svc);
    EXPECT_EQ(parse({"--root", "/r", "--mismatch=cmdno"}).config.mismatch, Mismatch::cmdno);
}

TEST(QexoOptions, Defaults) {
    const auto r = parse({"--root", "/r"});
    ASSERT_EQ(r.kind, ParseResult::Kind::run);
    EXPECT_TRUE(r.config.ipv6_enabled);
    EXPECT_TRUE(r.config.ipv4_enabled);
    EXPECT_FALSE(r.config.completion_code);
    EXPECT_TRUE(r.config.ipv6.empty());
    EXPECT_TRUE(r.config.hold.none());
    EXPECT_EQ(r.config.ipv4, (std::array<std::uint8_t, 4>{}));
    EXPECT_EQ(r.config.mismatch, Mismatch::none);
    EXPECT_FALSE(r.config.reply_length);
    EXPECT_FALSE(r.config.foreign_seqno);

    // Here --no-reply stands before another option and must not swallow it: the root is still
    // found, so the result is a run.
    const auto bare = parse({"--no-reply", "--root", "/r"});
    ASSERT_EQ(bare.kind, ParseResult::Kind::run);
    EXPECT_TRUE(bare.config.no_reply.all) << "--no-reply alone means all";
}

TEST(QexoOptions, OptionalValueOnlyAfterEquals) {
    const auto r = parse({"--root", "/r", "--no-reply=ipmi", "--no-reply=0x0120"});
    ASSERT_EQ(r.kind, ParseResult::Kind::run) << r.error;
    EXPECT_FALSE(r.config.no_reply.all);
    EXPECT_TRUE(r.config.no_reply.ipmi);
    EXPECT_EQ(r.config.no_reply.commands, (std::set<std::uint16_t>{0x120}));

    // As the last word, the option has nothing after it, and that must not count as a missing
    // value.
    const auto last = parse({"--root", "/r", "--no-reply"});
    ASSERT_EQ(last.kind, ParseResult::Kind::run) << last.error;
    EXPECT_TRUE(last.config.no_reply.all);

    // A scope as a word of its own is no value of --no-reply; the error
    // shows the form that is.
    const auto apart = parse({"--root", "/r", "--no-reply", "ipmi"});
    EXPECT_EQ(apart.kind, ParseResult::Kind::error);
    EXPECT_EQ(apart.error, "unexpected argument: ipmi (give the value as --no-reply=ipmi)");
}

TEST(QexoOptions, ExitWithParent) {
    struct Case {
        std::vector<std::string_view> args;
        bool watch;
        std::uint32_t pid;
    };
    // Without a number the watch is on and the pid stays 0, so 0 means that no pid was given.
    const std::vector<Case> cases = {
        {{"--root", "/r"}, false, 0},
        {{"--root", "/r", "--exit-with-parent"}, true, 0},
        {{"--root", "/r", "--exit-with-parent=4711"}, true, 4711},
        {{"--exit-with-parent=1", "--root", "/r"}, true, 1},
    };
    for (const auto &c : cases) {
        const auto r = parse_args(c.args);
        ASSERT_EQ(r.kind, ParseResult::Kind::run) << r.error;
        EXPECT_EQ(r.config.exit_with_parent, c.watch) << c.args.back();
        EXPECT_EQ(r.config.parent_pid, c.pid) << c.args.back();
    }
    EXPECT_EQ(parse({"--root", "/r", "--exit-with-parent=me"}).error,
              "bad value for --exit-with-parent: me");
    // This is 2 to the power of 31, one past the largest signed 32-bit number. It is refused
    // although the uint32_t it is compared with could hold it.
    EXPECT_EQ(parse({"--root", "/r", "--exit-with-parent=2147483648"}).error,
              "bad value for --exit-with-parent: 2147483648");
    EXPECT_EQ(parse({"--root", "/r", "--exit-with-parent", "12"}).error,
              "unexpected argument: 12 (give the value as --exit-with-parent=12)");
}

TEST(QexoOptions, UnambiguousAbbreviations) {
    // A shortened name works with a value after an equals sign, with a value in the next word, and
    // for a switch.
    const auto r = parse({"--ro=/r", "--compl", "c1", "--ipv6-d"});
    ASSERT_EQ(r.kind, ParseResult::Kind::run) << r.error;
    EXPECT_EQ(r.config.root, "/r");
    EXPECT_EQ(r.config.completion_code, 0xC1);
    EXPECT_FALSE(r.config.ipv6_enabled);
    // --ipv names four options; --ipv4 is one exactly, though --ipv4-disabled
    // begins with it.
    EXPECT_EQ(parse({"--root", "/r", "--ipv", "1.2.3.4"}).error, "unknown option: --ipv");
    const auto exact = parse({"--root", "/r", "--ipv4", "1.2.3.4"});
    ASSERT_EQ(exact.kind, ParseResult::Kind::run) << exact.error;
    EXPECT_TRUE(exact.config.ipv4_enabled);
}

TEST(QexoOptions, RepeatedParsesStartAfresh) {
    // getopt_long keeps its place in globals; each parse must begin anew.
    EXPECT_EQ(parse({"--root", "/r", "--bogus"}).kind, ParseResult::Kind::error);
    const auto r = parse({"--root", "/s", "--hold=1"});
    ASSERT_EQ(r.kind, ParseResult::Kind::run) << r.error;
    EXPECT_EQ(r.config.root, "/s");
    EXPECT_EQ(r.config.hold.to_ulong(), 0x2u);
}

// Help needs no --root, although other command lines without one are errors.
TEST(QexoOptions, Help) { EXPECT_EQ(parse({"--help"}).kind, ParseResult::Kind::help); }

TEST(QexoOptions, TwelveIpv6EntriesAtMost) {
    std::vector<std::string_view> args = {"--root", "/r"};
    // The same address each time: duplicates are accepted, and each one counts towards the limit.
    const std::string_view addr = "--ipv6=fe80::1";
    for (int i = 0; i < 12; ++i)
        args.push_back(addr);
    EXPECT_EQ(parse_args(args).kind, ParseResult::Kind::run);
    // The thirteenth entry is refused with the same message as a malformed address.
    args.push_back(addr);
    const auto r = parse_args(args);
    EXPECT_EQ(r.kind, ParseResult::Kind::error);
    EXPECT_EQ(r.error, "bad value for --ipv6: fe80::1");
}

TEST(QexoOptions, ErrorsNameTheOption) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    };
    // Messages repeat the value as typed but give the option its full name, so --ipv6-err is
    // reported as --ipv6-errcode. A double dash ends the options, yet a word after it is still
    // unexpected. An empty root is a bad value, which differs from a missing one. The error code
    // is decimal only, so 0x5 fails there, while --completion-code takes hex but at most 0xFF.
    const std::vector<Case> cases = {
        {{"--root", "/r", "--bogus"}, "unknown option: --bogus"},
        {{"--root", "/r", "stray"}, "unexpected argument: stray"},
        {{"--root", "/r", "--", "stray"}, "unexpected argument: stray"},
        {{"--root", "/r", "-x"}, "unknown option: -x"},
        {{"--root", "/r", "-h"}, "unknown option: -h"},
        {{"--hold", "16", "--root", "/r"}, "bad value for --hold: 16"},
        {{"--root", "/r", "--completion-code", "0x100"}, "bad value for --completion-code: 0x100"},
        {{"--root", "/r", "--read-status", "VQHVM8"}, "bad value for --read-status: VQHVM8"},
        {{"--root", "/r", "--read-status", "=05"}, "bad value for --read-status: =05"},
        {{"--root", "/r", "--write-status", "VQHVM8=zz"},
         "bad value for --write-status: VQHVM8=zz"},
        {{"--root", "/r", "--no-reply=some"}, "bad value for --no-reply: some"},
        {{"--root", "/r", "--mismatch", "lun"}, "bad value for --mismatch: lun"},
        {{"--root", "/r", "--ipv4", "1.2.3"}, "bad value for --ipv4: 1.2.3"},
        {{"--root", "/r", "--ipv6-errcode", "0x5"}, "bad value for --ipv6-errcode: 0x5"},
        {{"--root", "/r", "--ipv6-disabled=1"}, "option takes no value: --ipv6-disabled=1"},
        {{"--root", "/r", "--ipv4"}, "missing value for --ipv4"},
        {{"--root", "/r", "--ipv6-err"}, "missing value for --ipv6-errcode"},
        {{"--root"}, "missing value for --root"},
        {{"--root="}, "bad value for --root: "},
        {{"--ipv4-disabled"}, "missing --root DIR"},
    };
    for (const auto &c : cases) {
        const auto r = parse_args(c.args);
        EXPECT_EQ(r.kind, ParseResult::Kind::error) << c.error;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.error.find('\n'), std::string::npos);
    }
}

TEST(QexoOptions, UsageListsEveryOption) {
    const std::string usage = usage_text();
    // The space after --ipv4 and --ipv6 matters: without it, the entries for --ipv4-disabled and
    // --ipv6-disabled would satisfy the search even if the plain options were not listed.
    for (const char *o :
         {"--root", "--read-status", "--write-status", "--completion-code", "--no-reply",
          "--mismatch", "--hold", "--ipv4 ", "--ipv6 ", "--ipv6-disabled", "--ipv4-disabled",
          "--ipv6-errcode", "--reply-length", "--foreign-seqno", "--chaos SEED[,RATE]",
          "--exit-with-parent[=PID]", "--help"}) {
        EXPECT_NE(usage.find(o), std::string::npos) << o;
    }
}

} // namespace
} // namespace qexo
