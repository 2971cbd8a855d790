// The chaos mode of qexo_sim: one reply fault drawn per packet from a
// seeded generator of its own, so that a seed replays the same faults for
// the same packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qexo {

struct ChaosConfig {
    std::uint64_t seed = 0;
    double rate = 0.5; // the chance that a packet draws a fault
};

// --chaos=SEED[,RATE]: SEED decimal (64 bits), RATE a fraction 0..1.
std::optional<ChaosConfig> parse_chaos(std::string_view text);

enum class ChaosFault : std::uint8_t {
    none,
    no_reply,        // an empty message; the request is not carried out
    cut,             // the reply cut short, its pktsize saying so or not
    delayed,         // an empty message now; the reply answers the next packet
    doubled,         // the reply now, and again as the answer to the next packet
    foreign_seqno,   // another sequence number
    other_netfn,     // IPMI: the request's network function
    other_command,   // another command (IPMI command byte, or svc-0 cmdno)
    other_service,   // svc 0 or 2 on an IPMI answer, 1 on an own-command answer
    other_cmdno,     // a nonzero cmdno on an IPMI answer, another one on svc 0
    over_announced,  // a read's value size (svc 0: pktsize) beyond the bytes carried
    oversized_value, // a read's value longer than the capacity asked for
    random_bytes,    // random bytes instead of the reply
    random_record,   // the record's value (read) or status (write) random
    completion_code, // a failing completion code; the request is not carried out
    nvram_status,    // a failing NVRAM status (0x88 among them); a write is not done
};
inline constexpr int kChaosFaultCount = static_cast<int>(ChaosFault::nvram_status) + 1;

std::string_view fault_name(ChaosFault fault);

struct ChaosDraw {
    ChaosFault fault = ChaosFault::none;
    std::uint64_t detail = 0; // random bits the fault takes its details from
};

// splitmix64: small, fast and the same on every platform (rand() is none
// of these).
class ChaosSource {
  public:
    explicit ChaosSource(const ChaosConfig &config);
    ChaosDraw draw();
    std::uint64_t next();

  private:
    std::uint64_t state_;
    double rate_;
};

} // namespace qexo
