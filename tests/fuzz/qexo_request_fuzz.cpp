// Arbitrary packets through the simulator's request handling, and arbitrary
// text through its NVRAM file parser.
//
// Input: one selector byte. Even: the device is configured from the next
// byte, and the rest is a series of packets, each preceded by its length
// (LE16; the last packet takes what remains). Odd: the rest is NVRAM text.
// With bit 7 of the configuration byte the chaos mode spoils the replies
// (seeded from the selector byte), and only their bounds are checked.
#include "device.h"
#include "nvram.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace {

qexo::Config config_from(std::uint8_t bits) {
    qexo::Config c;
    c.mismatch = static_cast<qexo::Mismatch>(bits & 3);
    if ((bits & 4) != 0) c.completion_code = 0xC0;
    if ((bits & 8) != 0) c.no_reply.ipmi = true;
    if ((bits & 16) != 0) c.read_status.emplace("VQHVM8", 0x05);
    if ((bits & 32) != 0) c.write_status.emplace("VQHVM8", 0x21);
    c.ipv4 = {192, 168, 1, 10};
    c.ipv6.push_back(qexo::Ipv6Entry{});
    c.ipv6_enabled = (bits & 64) == 0;
    return c;
}

// A spoiled reply may be anything short of a packet larger than the
// simulator's replies and what chaos adds to them.
void check_spoiled(const qexo::Outcome &out) {
    for (const auto *reply : {&out.reply, &out.later}) {
        if (*reply && (*reply)->size() > 4096 + 8) __builtin_trap();
    }
    if (out.drawn.empty()) __builtin_trap();
}

void check_reply(const std::optional<qexo::Bytes> &reply) {
    if (!reply) return;
    if (reply->size() < 8) __builtin_trap();
    const std::size_t claimed = (*reply)[0] | ((*reply)[1] << 8);
    if (claimed != reply->size() || reply->size() > 4096) __builtin_trap();
}

void fuzz_device(std::span<const std::uint8_t> data, std::uint8_t selector) {
    if (data.empty()) return;
    std::size_t persisted = 0;
    qexo::Config config = config_from(data[0]);
    const bool chaos = (data[0] & 128) != 0;
    if (chaos) config.chaos = qexo::ChaosConfig{selector, 0.75};
    qexo::Device dev(config, {}, [&](const qexo::Nvram &) {
        ++persisted;
        return (persisted % 3) != 0; // some stores fail
    });
    data = data.subspan(1);
    while (!data.empty()) {
        std::size_t len = data.size();
        if (data.size() >= 2) {
            const std::size_t want = data[0] | (data[1] << 8);
            data = data.subspan(2);
            len = want < data.size() ? want : data.size();
        }
        if (chaos) {
            check_spoiled(dev.serve(data.subspan(0, len)));
        } else {
            check_reply(dev.handle(data.subspan(0, len)));
        }
        data = data.subspan(len);
    }
    // Whatever was stored can be written out and read back unchanged.
    const auto back = qexo::parse_nvram_text(qexo::format_nvram_text(dev.nvram()));
    if (!back.ok || back.vars != dev.nvram()) __builtin_trap();
}

void fuzz_nvram_text(std::span<const std::uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char *>(data.data()), data.size());
    const auto loaded = qexo::parse_nvram_text(text);
    if (!loaded.ok) {
        if (loaded.error.empty() || loaded.error.find('\n') != std::string::npos) __builtin_trap();
        return;
    }
    const auto back = qexo::parse_nvram_text(qexo::format_nvram_text(loaded.vars));
    if (!back.ok || back.vars != loaded.vars) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        fuzz_device(rest, data[0]);
    } else {
        fuzz_nvram_text(rest);
    }
    return 0;
}
