// A scripted channel driver in the test process, standing in for qexo_sim
// behind the host seam's channel functions. A test lists the steps it
// expects: the exact bytes of each packet the code writes, and what the
// driver does then (a reply packet for the next driver read, no reply, or a
// failed write). A write that is not the next step, a step never reached,
// or a handle left open is a problem that fails the test (scripted_channel.h).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zul::testing {

using Bytes = std::vector<std::uint8_t>;

struct ChannelStep {
    enum class Then { reply, no_reply, write_fails };
    // The packet the code must write; nullopt takes any packet (fuzzing).
    std::optional<Bytes> request;
    Then then = Then::no_reply;
    Bytes reply;
    // Copy the written packet's sequence number (bytes 2 and 3) into the
    // reply when it has them (fuzzing, where the number is not known).
    bool echo_seqno = false;
};

// The written packet request is answered with reply.
ChannelStep reply_to(Bytes request, Bytes reply);
// The written packet request is taken, and the driver read that follows fails.
ChannelStep no_reply_to(Bytes request);
// Writing request fails.
ChannelStep write_fails(Bytes request);

struct FakeChannel {
    // The steps still expected, in order.
    std::deque<ChannelStep> script;
    // What went against the script, one text each.
    std::vector<std::string> problems;
    // Device paths of every open attempt, in order.
    std::vector<std::string> open_attempts;
    // Instance numbers (the digits after "mpchan-d0ccb") that refuse to open.
    std::set<int> held;
    // Every packet written (failed writes included), in order, and the
    // number of handles open at each of those writes.
    std::vector<Bytes> written;
    std::vector<int> open_at_write;
    // Number of descriptors currently open.
    int open_count = 0;
    // Driver requests made.
    int reads = 0;

    // Appends steps to the script.
    void expect(std::initializer_list<ChannelStep> steps);
};

// The process's fake; reset_fake_channel() gives a fresh one.
FakeChannel &fake_channel();
void reset_fake_channel();

// The bytes of a hexadecimal text; blanks between digits are skipped.
Bytes unhex(std::string_view text);

} // namespace zul::testing
