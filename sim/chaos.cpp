/*
 * Turns the chaos option into a seed and a rate, and draws faults from them. A ChaosSource holds
 * one running state that both draw and next advance, so the order of calls decides which values
 * come out.
 */
#include "chaos.h"

#include <charconv>

namespace qexo {

std::optional<ChaosConfig> parse_chaos(std::string_view text) {
    ChaosConfig c;
    const std::size_t comma = text.find(',');
    const std::string_view seed = text.substr(0, comma);
    if (seed.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(seed.data(), seed.data() + seed.size(), c.seed, 10);
    // The whole text must be a number: an overflowing seed, a sign or trailing characters refuse
    // the option.
    if (ec != std::errc{} || end != seed.data() + seed.size()) return std::nullopt;
    if (comma != std::string_view::npos) {
        const std::string_view rate = text.substr(comma + 1);
        // "7" keeps the default rate, but "7," is refused.
        if (rate.empty()) return std::nullopt;
        const auto [rend, rec] = std::from_chars(rate.data(), rate.data() + rate.size(), c.rate);
        if (rec != std::errc{} || rend != rate.data() + rate.size() || !(c.rate >= 0.0) ||
            c.rate > 1.0) {
            return std::nullopt;
        }
    }
    return c;
}

std::string_view fault_name(ChaosFault fault) {
    // Indexed by the enum's value, so the order must follow ChaosFault.
    constexpr std::string_view kNames[kChaosFaultCount] = {
        "none",           "no-reply",        "cut",           "delayed",       "doubled",
        "foreign-seqno",  "other-netfn",     "other-command", "other-service", "other-cmdno",
        "over-announced", "oversized-value", "random-bytes",  "random-record", "completion-code",
        "nvram-status",
    };
    return kNames[static_cast<int>(fault)];
}

ChaosSource::ChaosSource(const ChaosConfig &config) : state_(config.seed), rate_(config.rate) {}

std::uint64_t ChaosSource::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

ChaosDraw ChaosSource::draw() {
    // Three words per packet whatever is drawn, so that packet N always
    // takes the same words of a seed.
    const double chance = static_cast<double>(next() >> 11) * 0x1.0p-53;
    const std::uint64_t which = next();
    const std::uint64_t detail = next();
    // chance is at least 0 and below 1, so rate 0 never faults and rate 1 always does.
    if (chance >= rate_) return {};
    // Skips none: 30 % 15 + 1 gives 1, no_reply.
    const auto fault = static_cast<ChaosFault>(1 + which % (kChaosFaultCount - 1));
    return {fault, detail};
}

} // namespace qexo
