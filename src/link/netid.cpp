// Network address queries of the management processor.
#include "link/netid.h"

#include "utils.h"

#include "base/bytes.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace zul::netid {
namespace {

// Asks the management processor for its IPv4 or IPv6 settings and turns the binary answer into
// address text. Both C functions go through query, which opens a channel, makes one exchange and
// closes it again, so nothing is kept between calls. The IPv6 path then takes the first entry
// whose state byte is 0 and has ipv6_text format it. A nonzero result leaves the caller's outputs
// untouched.
constexpr std::size_t kGroups = 8;

std::uint16_t group_at(std::span<const std::uint8_t, 16> addr, std::size_t g) {
    return static_cast<std::uint16_t>((addr[2 * g] << 8) | addr[2 * g + 1]);
}

// snprintf also writes a NUL, but len moves on by four only, so the next write covers it. The
// eighth group of a full address starts at 35 and its NUL lands on the last byte of out.
void append_group(char *out, std::size_t &len, std::uint16_t value) {
    std::snprintf(out + len, 5, "%02x%02x", value >> 8, value & 0xFF);
    len += 4;
}

} // namespace

void ipv6_text(std::span<const std::uint8_t, 16> addr, char (&out)[kIpv6TextMax + 1]) {
    std::array<std::uint16_t, kGroups> groups{};
    for (std::size_t g = 0; g < kGroups; ++g)
        groups[g] = group_at(addr, g);

    // Runs of zero groups: how many, whether one ends the address, and the
    // longest (the first of equal ones).
    int runs = 0;
    bool trailing_run = false;
    // kGroups is an index the loops never reach, so without a zero run nothing is compressed.
    std::size_t best_start = kGroups, best_len = 0;
    for (std::size_t g = 0; g < kGroups;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        const std::size_t start = g;
        while (g < kGroups && groups[g] == 0)
            ++g;
        ++runs;
        if (g == kGroups) trailing_run = true;
        // Strictly greater keeps the first of equally long runs.
        if (g - start > best_len) {
            best_start = start;
            best_len = g - start;
        }
    }

    std::size_t len = 0;
    if (runs <= 1 && !trailing_run) {
        // The plain rule gives a valid text here: keep its exact form.
        for (std::size_t g = 0; g < kGroups; ++g) {
            if (groups[g] == 0) continue;
            if (g != 0) {
                out[len++] = ':';
                // The second colon stands for the whole run just skipped. For ::1 only group 7 is
                // written, giving "::0001".
                if (groups[g - 1] == 0) out[len++] = ':';
            }
            append_group(out, len, groups[g]);
        }
        out[len] = '\0';
        return;
    }

    for (std::size_t g = 0; g < kGroups;) {
        if (g == best_start) {
            out[len++] = ':';
            out[len++] = ':';
            g += best_len;
            continue;
        }
        // No colon right after the compressed run, whose "::" already separates. Groups
        // 2001,0,0,1,0,0,0,1 give "2001:0000:0000:0001::0001".
        if (g != 0 && g != best_start + best_len) out[len++] = ':';
        append_group(out, len, groups[g]);
        ++g;
    }
    out[len] = '\0';
}

} // namespace zul::netid

namespace {

constexpr std::size_t kRequestSize = 8;
constexpr std::size_t kIpv4AnswerSize = 276;
constexpr std::size_t kIpv6AnswerSize = 512;
constexpr std::size_t kIpv4AddrOffset = 32;
constexpr std::size_t kIpv6ErrcodeOffset = 8;
constexpr std::size_t kIpv6OptionsOffset = 12;
constexpr std::size_t kIpv6EntriesOffset = 20;
constexpr std::size_t kIpv6EntrySize = 20;
// The table ends at byte 20 + 12 * 20 = 260, well inside the answer.
constexpr std::size_t kIpv6Entries = 12;
constexpr std::size_t kIpv6StateOffset = 18;
constexpr std::size_t kTextSize = 128;

// One exchange of an 8-byte request of the management processor's own
// command set: 0 with the answer in `answer`, 1 without a channel, -1 when
// the exchange failed.
template <std::size_t N> int query(std::uint16_t cmd, std::array<unsigned char, N> &answer) {
    const int fd = openMP();
    if (fd == -1) return 1;
    std::array<unsigned char, kRequestSize> request{};
    answer.fill(0);
    // getResponse writes its header over all eight request bytes, so the request needs no filling
    // here.
    const int rc =
        getResponse(fd, cmd, request.data(), request.size(), answer.data(), answer.size(), nullptr);
    closeMP(fd);
    return rc == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int get_Qexo_IPv4(char *pIPv4Addr) {
    std::array<unsigned char, kIpv4AnswerSize> answer;
    const int rc = query(QEXO_CMD_IPV4_CONFIG, answer);
    if (rc != 0) return rc;
    char text[kTextSize];
    const unsigned char *ip = &answer[kIpv4AddrOffset];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", ip[3], ip[2], ip[1], ip[0]);
    // The caller's buffer needs up to 16 bytes, NUL included.
    if (pIPv4Addr != nullptr) std::memcpy(pIPv4Addr, text, std::strlen(text) + 1);
    return 0;
}

int get_Qexo_IPv6(char *pIPv6Addr, int *pipv6Enabled, int *pipv4Enabled) {
    std::array<unsigned char, kIpv6AnswerSize> answer;
    const int rc = query(QEXO_CMD_IPV6_CONFIG, answer);
    if (rc != 0) return rc;
    // An error code still returns 0 and writes no output, so callers must preset theirs, as
    // update_ent_mib_xml does with an empty string.
    if (zul::base::get_le32(&answer[kIpv6ErrcodeOffset]) != 0) return 0;

    const std::uint32_t options = zul::base::get_le32(&answer[kIpv6OptionsOffset]);
    const bool ipv6_enabled = (options & 1U) != 0;
    if (pipv6Enabled != nullptr) *pipv6Enabled = ipv6_enabled ? 1 : 0;
    if (pipv4Enabled != nullptr) *pipv4Enabled = (options & 2U) != 0 ? 1 : 0;

    // Stays empty when IPv6 is off or no entry has state 0; the caller then receives an empty
    // string.
    char text[zul::netid::kIpv6TextMax + 1] = "";
    if (ipv6_enabled) {
        for (std::size_t i = 0; i < kIpv6Entries; ++i) {
            const unsigned char *entry = &answer[kIpv6EntriesOffset + i * kIpv6EntrySize];
            if (entry[kIpv6StateOffset] != 0) continue;
            zul::netid::ipv6_text(std::span<const std::uint8_t, 16>(entry, 16), text);
            break;
        }
    }
    // The caller must have room for kIpv6TextMax + 1 bytes.
    if (pIPv6Addr != nullptr) std::memcpy(pIPv6Addr, text, std::strlen(text) + 1);
    return 0;
}

} // extern "C"
