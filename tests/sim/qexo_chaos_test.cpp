// The chaos mode of the simulated management processor: what each drawn
// fault does to the reply of a packet, and that a seed replays its draws.
#include "chaos.h"
#include "device.h"
#include "sim_packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace qexo {
namespace {

using test::from_hex;
using test::hex;
using test::nvram_read;
using test::nvram_write;
using test::own_query;

// The writes in these tests send 58 02 00 00, which differs from this value, so the stored bytes
// tell whether a write was carried out.
const Nvram kStored = {{"VQHVM8", {0x2c, 0x01, 0x00, 0x00}}};
// The whole answer to nvram_read(5, "VQHVM8", 4): header, completion code,
// sub-type, status, size 4, the value.
const Bytes kWholeRead = from_hex("1300 0500 0000 0100 dc02 00 04 00 0400 2c010000");

// A device whose first packet draws the given fault (rate 1: every packet
// draws one).
Device device_drawing(ChaosFault fault) {
    // Seeds are tried from 0 upwards until the first draw is the wanted fault. The loop has no
    // other end, so it must not be asked for a fault that rate 1 never draws, such as none.
    for (std::uint64_t seed = 0;; ++seed) {
        // This source is thrown away after one draw. The device makes its own from the same seed
        // and rate, so its first packet meets the same fault; later packets draw others.
        if (ChaosSource({seed, 1.0}).draw().fault == fault) {
            Config config;
            config.chaos = ChaosConfig{seed, 1.0};
            return Device(config, kStored);
        }
    }
}

// Two bytes, low byte first: bytes 13 and 14 of kWholeRead are 04 00, which gives 4. Where the
// packet is too short the result is 0xFFFF and nothing past its end is read.
std::uint16_t field(const Bytes &b, std::size_t at) {
    return b.size() >= at + 2 ? static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)) : 0xFFFF;
}

// One row for each fault, used by the test twice: check for a read, write_done for a write on a
// second device.
struct FaultCase {
    ChaosFault fault;
    // Checks the outcome of the read of VQHVM8 (seq 5, room for 4 bytes).
    std::function<void(const Outcome &)> check;
    // Whether a write drawing the fault is carried out.
    bool write_done;
};

// Offsets used by the checks: 0 packet size, 2 sequence number, 4 command number, 6 service, 8
// network function, 9 command, 10 completion code, 11 sub-type, 12 status, 13 value size, 15
// value. write_done is false where the request is lost or refused; the other faults spoil only the
// reply, after the write has been done.
const FaultCase kFaults[] = {
    {ChaosFault::no_reply, [](const Outcome &o) { EXPECT_FALSE(o.reply || o.later); }, false},
    {ChaosFault::cut,
     [](const Outcome &o) {
         ASSERT_TRUE(o.reply);
         const std::size_t n = o.reply->size();
         // The cut is always a real one, at least one byte short of the 19, and may leave nothing
         // at all.
         ASSERT_LT(n, kWholeRead.size());
         // Past the pktsize field (which may say the cut length), the
         // reply's own first bytes.
         if (n > 2) {
             EXPECT_EQ(hex(Bytes(o.reply->begin() + 2, o.reply->end())),
                       hex(Bytes(kWholeRead.begin() + 2, kWholeRead.begin() + n)));
         }
     },
     true},
    {ChaosFault::delayed,
     [](const Outcome &o) {
         EXPECT_FALSE(o.reply);
         // Nothing comes in the reply slot; the unchanged answer is in later.
         ASSERT_TRUE(o.later);
         EXPECT_EQ(hex(*o.later), hex(kWholeRead));
     },
     true},
    {ChaosFault::doubled,
     [](const Outcome &o) {
         // Both have to be present before they are dereferenced in the next two lines.
         ASSERT_TRUE(o.reply && o.later);
         EXPECT_EQ(hex(*o.reply), hex(kWholeRead));
         EXPECT_EQ(hex(*o.later), hex(kWholeRead));
     },
     true},
    {ChaosFault::foreign_seqno, [](const Outcome &o) { EXPECT_EQ(field(*o.reply, 2), 6); }, true},
    {ChaosFault::other_netfn, [](const Outcome &o) { EXPECT_EQ((*o.reply)[8], 0xd8); }, true},
    {ChaosFault::other_command, [](const Outcome &o) { EXPECT_EQ((*o.reply)[9], 0x03); }, true},
    {ChaosFault::other_service,
     [](const Outcome &o) {
         // The request and its proper reply carry service 1, so 0 and 2 are the neighbours that a
         // reader has to reject.
         const std::uint16_t svc = field(*o.reply, 6);
         EXPECT_TRUE(svc == 0 || svc == 2) << svc;
     },
     true},
    {ChaosFault::other_cmdno,
     [](const Outcome &o) {
         const std::uint16_t cmdno = field(*o.reply, 4);
         EXPECT_TRUE(cmdno >= 1 && cmdno <= 3) << cmdno;
     },
     true},
    {ChaosFault::over_announced,
     [](const Outcome &o) {
         // Still 19 bytes, but the size field promises more than the 4 that follow it.
         EXPECT_EQ(o.reply->size(), kWholeRead.size());
         EXPECT_GT(field(*o.reply, 13), 4);
     },
     true},
    {ChaosFault::oversized_value,
     [](const Outcome &o) {
         const std::uint16_t size = field(*o.reply, 13);
         EXPECT_GT(size, 4);
         // This packet agrees with itself: 15 bytes before the value plus as many as announced,
         // and the same total in the first field. A size of 10, say, would make 25 bytes. Only the
         // room for 4 that the request gave is exceeded.
         EXPECT_EQ(o.reply->size(), 15u + size) << "announced and carried";
         EXPECT_EQ(field(*o.reply, 0), o.reply->size());
     },
     true},
    {ChaosFault::random_bytes, [](const Outcome &o) { EXPECT_LT(o.reply->size(), 40u); }, true},
    {ChaosFault::random_record,
     [](const Outcome &o) {
         ASSERT_EQ(o.reply->size(), kWholeRead.size());
         // Everything up to and including the size field is intact, so only the 4 value bytes may
         // differ.
         EXPECT_EQ(hex(Bytes(o.reply->begin(), o.reply->begin() + 15)),
                   hex(Bytes(kWholeRead.begin(), kWholeRead.begin() + 15)));
     },
     true},
    {ChaosFault::completion_code,
     [](const Outcome &o) {
         // 8 bytes of channel header, network function, command and completion code make 11; no
         // NVRAM record follows a failing code.
         ASSERT_EQ(o.reply->size(), 11u);
         EXPECT_TRUE(std::set<int>({0xC1, 0xC7, 0xCC, 0xFF, 0x99}).contains((*o.reply)[10]));
     },
     false},
    {ChaosFault::nvram_status,
     [](const Outcome &o) {
         // Here the record is present, 11 + 4 = 15 bytes, and the failure is in its status byte.
         ASSERT_EQ(o.reply->size(), 15u);
         EXPECT_TRUE(std::set<int>({0x05, 0x1E, 0x88, 0xFF}).contains((*o.reply)[12]));
         EXPECT_EQ(field(*o.reply, 13), 0) << "no value with a failing status";
     },
     false},
};

class QexoChaosFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(QexoChaosFault, ChangesTheReplyAsDrawnAndIsLogged) {
    const FaultCase &c = GetParam();
    Device dev = device_drawing(c.fault);
    const Outcome o = dev.serve(nvram_read(5, "VQHVM8", 4));
    // Only the beginning is compared, as the logged text may go on after the name of the fault.
    EXPECT_EQ(o.drawn.substr(0, fault_name(c.fault).size()), fault_name(c.fault));
    c.check(o);

    // The first device has used up its first draw, so the write needs a new one to meet the same
    // fault.
    Device writer = device_drawing(c.fault);
    (void)writer.serve(nvram_write(1, "VQHVM8", {0x58, 0x02, 0, 0}));
    EXPECT_EQ(writer.nvram().at("VQHVM8") == (Bytes{0x58, 0x02, 0, 0}), c.write_done);
}

INSTANTIATE_TEST_SUITE_P(Faults, QexoChaosFault, ::testing::ValuesIn(kFaults),
                         [](const auto &info) {
                             // gtest takes only letters, digits and underscores in the name of a
                             // parameterized case, so the dashes of the fault names are replaced.
                             std::string name(fault_name(info.param.fault));
                             for (char &ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// The draws a device makes for a run of packets, as its packet log shows them.
std::vector<std::string> draws(std::uint64_t seed, double rate) {
    Config config;
    config.chaos = ChaosConfig{seed, rate};
    Device dev(config, kStored);
    std::vector<std::string> out;
    // Every third packet is the device's own query and the others are reads, so of the 200 packets
    // 66 are queries and 134 are reads.
    for (std::uint16_t seq = 1; seq <= 200; ++seq) {
        const Outcome o =
            seq % 3 == 0 ? dev.serve(own_query(0x0032)) : dev.serve(nvram_read(seq, "VQHVM8", 4));
        // An entry is the logged fault, the reply and the late reply, with "-" where there is
        // none. Comparing two runs thus compares the bytes sent as well as the faults drawn.
        out.push_back(o.drawn + " " + (o.reply ? hex(*o.reply) : "-") + " " +
                      (o.later ? hex(*o.later) : "-"));
    }
    return out;
}

TEST(QexoChaos, ASeedReplaysItsDrawsAndEveryFaultIsDrawn) {
    EXPECT_EQ(draws(42, 0.5), draws(42, 0.5));
    // Two seeds that gave the same 200 entries would mean that the seed has no effect.
    EXPECT_NE(draws(42, 0.5), draws(43, 0.5));
    std::set<std::string> names;
    for (const std::string &d : draws(42, 1.0))
        names.insert(d.substr(0, d.find(' ')));
    EXPECT_FALSE(names.contains("none"));
    // kChaosFaultCount also counts none, hence the - 1. A newly added fault has to turn up among
    // these 200 draws as well.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kChaosFaultCount - 1));
}

TEST(QexoChaos, RateZeroDrawsNothingAndAnswersAsWithoutIt) {
    Config config;
    config.chaos = ChaosConfig{7, 0.0};
    Device dev(config, kStored);
    const Outcome o = dev.serve(nvram_read(5, "VQHVM8", 4));
    // The log tells the two quiet states apart: "none" means that a draw was made and spared the
    // packet, while the plain device below logs an empty text.
    EXPECT_EQ(o.drawn, "none");
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(hex(*o.reply), hex(kWholeRead));
    EXPECT_FALSE(o.later);

    // Without the chaos mode nothing is drawn and nothing logged.
    Device plain(Config{}, kStored);
    const Outcome p = plain.serve(nvram_read(5, "VQHVM8", 4));
    EXPECT_EQ(p.drawn, "");
    EXPECT_EQ(hex(*p.reply), hex(kWholeRead));
}

} // namespace
} // namespace qexo
