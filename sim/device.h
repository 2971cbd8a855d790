// The emulated management processor: fed one channel packet at a time,
// answers with the reply packet or nothing. It does no I/O of its own; a
// changed NVRAM is handed to the persist function before the write is
// acknowledged.
#pragma once

#include "base/bytes.h"
#include "nvram.h"
#include "options.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace qexo {

inline constexpr std::uint16_t kSvcOwn = 0;
inline constexpr std::uint16_t kSvcIpmi = 1;
inline constexpr std::uint16_t kCmdIpv4Config = 0x0032;
inline constexpr std::uint16_t kCmdIpv6Config = 0x0120;
inline constexpr std::uint8_t kNetFnNvram = 0x36;
inline constexpr std::uint8_t kCmdNvramAccess = 0x02;
inline constexpr std::uint8_t kSubTypeRead = 4;
inline constexpr std::uint8_t kSubTypeWrite = 5;
inline constexpr std::uint8_t kStatusNotFound = 0x88;

// IPMI completion codes the device answers of its own.
inline constexpr std::uint8_t kCcOk = 0x00;
inline constexpr std::uint8_t kCcInvalidCommand = 0xC1;
inline constexpr std::uint8_t kCcRequestLength = 0xC7;
inline constexpr std::uint8_t kCcLengthLimit = 0xC8;
inline constexpr std::uint8_t kCcInvalidField = 0xCC;
inline constexpr std::uint8_t kCcUnspecified = 0xFF;

inline constexpr std::size_t kPktHeaderSize = 8;
inline constexpr std::size_t kIpmiHeaderSize = 10;
inline constexpr std::size_t kIpv4AnswerSize = 276;
inline constexpr std::size_t kIpv6AnswerSize = 512;

// What answers one packet. later, when set, answers the next packet of the
// same connection in place of that packet's own reply (the chaos mode's
// delayed and doubled replies); drawn names the chaos draw, empty without
// the chaos mode.
struct Outcome {
    std::optional<Bytes> reply;
    std::optional<Bytes> later;
    std::string drawn;
};

class Device {
  public:
    // Makes the new NVRAM durable; false when that failed (the write is then
    // refused and the NVRAM stays as it was).
    using Persist = std::function<bool(const Nvram &)>;

    explicit Device(Config config, Nvram nvram = {}, Persist persist = {});

    // The reply to one packet, or nothing when the driver read is to fail.
    std::optional<Bytes> handle(std::span<const std::uint8_t> packet);
    // handle() under the chaos mode's draw for this packet (handle() alone
    // without it).
    Outcome serve(std::span<const std::uint8_t> packet);

    const Nvram &nvram() const { return nvram_; }
    const Config &config() const { return config_; }

  private:
    // The reply before the reply faults that change its bytes.
    std::optional<Bytes> answer(std::span<const std::uint8_t> packet);
    std::optional<Bytes> handle_ipmi(std::span<const std::uint8_t> packet);
    // The completion code and response data of an NVRAM access record.
    std::uint8_t nvram_access(std::span<const std::uint8_t> record, bool carry_out, Bytes &data);
    Bytes ipv4_answer(std::uint16_t seqno) const;
    Bytes ipv6_answer(std::uint16_t seqno) const;
    // The chaos faults that change a reply's bytes; the detail of the draw
    // for what exactly.
    void spoil(Bytes &reply);
    bool drawn(ChaosFault fault) const { return draw_.fault == fault; }

    Config config_;
    std::optional<ChaosSource> chaos_;
    ChaosDraw draw_; // this packet's draw (none outside serve())
    Nvram nvram_;
    Persist persist_;
};

} // namespace qexo
