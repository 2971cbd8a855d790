// The fixture of tests against the scripted channel and the recording
// clock, and builders of the IPMI packets they script.
#pragma once

#include "fake_channel.h"
#include "fake_clock.h"
#include "harness.h"
#include "link/channel.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zul::testing {

// Each test starts with an empty script, no waits, and its first IPMI
// request numbered 1. It fails when a write went against the script, a
// scripted step was never reached, or a channel handle was left open.
class ScriptedChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_fake_channel();
        reset_fake_clock();
        zul::channel::set_last_seqno(0);
    }
    void TearDown() override {
        verify_channel();
        reset_fake_channel();
        reset_fake_clock();
    }

    // The checks of TearDown, for tests that run several scripts.
    static void verify_channel() {
        FakeChannel &fc = fake_channel();
        for (const auto &p : fc.problems)
            ADD_FAILURE() << p;
        for (const auto &step : fc.script)
            ADD_FAILURE() << "step never reached: "
                          << (step.request ? hex(*step.request) : std::string("any write"));
        EXPECT_EQ(fc.open_count, 0) << "channel handles left open";
        fc.problems.clear();
        fc.script.clear();
    }
};

// The channel packet of an IPMI request: the 8-byte header (length,
// sequence number, command 0, service 1), NetFN << 2, command, data.
inline Bytes ipmi_request(std::uint16_t seq, std::uint8_t netfn, std::uint8_t cmd,
                          const Bytes &data) {
    const auto len = static_cast<std::uint16_t>(10 + data.size());
    Bytes p = {static_cast<std::uint8_t>(len & 0xFF),
               static_cast<std::uint8_t>(len >> 8),
               static_cast<std::uint8_t>(seq & 0xFF),
               static_cast<std::uint8_t>(seq >> 8),
               0,
               0,
               1,
               0,
               static_cast<std::uint8_t>(netfn << 2),
               cmd};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The well-formed reply to that request: same sequence number, NetFN + 1,
// same command, then the completion code and data.
inline Bytes ipmi_reply(std::uint16_t seq, std::uint8_t netfn, std::uint8_t cmd, std::uint8_t ccode,
                        const Bytes &data) {
    Bytes p = ipmi_request(seq, static_cast<std::uint8_t>(netfn + 1), cmd, {ccode});
    p.insert(p.end(), data.begin(), data.end());
    const auto len = static_cast<std::uint16_t>(p.size());
    p[0] = static_cast<std::uint8_t>(len & 0xFF);
    p[1] = static_cast<std::uint8_t>(len >> 8);
    return p;
}

} // namespace zul::testing
