// A scripted channel driver in the test process, standing in for qexo_sim
// behind the host seam's channel functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zul::testing {

using Bytes = std::vector<std::uint8_t>;

struct FakeChannel {
    // Device paths of every open attempt, in order.
    std::vector<std::string> open_attempts;
    // Instance numbers (the digits after "mpchan-d0ccb") that refuse to open.
    std::set<int> held;
    // Every packet written, in order.
    std::vector<Bytes> written;
    // Answers a written packet: the reply packet, or nothing (the driver read
    // then fails). Unset: every read fails.
    std::function<std::optional<Bytes>(const Bytes &request)> responder;
    // Writes fail (return -1) while this is set.
    bool fail_writes = false;
    // Number of descriptors currently open.
    int open_count = 0;
    // Driver requests made.
    int reads = 0;
};

// The process's fake; reset() gives a fresh one.
FakeChannel &fake_channel();
void reset_fake_channel();

} // namespace zul::testing
