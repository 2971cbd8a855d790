// Network address queries of the management processor.
#include "link/netid.h"

#include "utils.h"

#include "base/bytes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace zul::netid {
namespace {

constexpr std::size_t kGroups = 8;

std::uint16_t group_at(std::span<const std::uint8_t, 16> addr, std::size_t g) {
    return static_cast<std::uint16_t>((addr[2 * g] << 8) | addr[2 * g + 1]);
}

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
        if (g != 0 && g != best_start + best_len) out[len++] = ':';
        append_group(out, len, groups[g]);
        ++g;
    }
    out[len] = '\0';
}

} // namespace zul::netid

namespace {

constexpr std::size_t kRequestSize = 8;
constexpr std::uint16_t kOwnSeqno = 0xDEAD;
constexpr std::size_t kIpv4AnswerSize = 276;
constexpr std::size_t kIpv6AnswerSize = 512;
constexpr std::size_t kIpv4AddrOffset = 32;
constexpr std::size_t kIpv6OptionsOffset = 12;
constexpr std::size_t kIpv6EntriesOffset = 20;
constexpr std::size_t kIpv6EntrySize = 20;
constexpr std::size_t kIpv6Entries = 12;
constexpr std::size_t kIpv6StateOffset = 18;
constexpr std::size_t kTextSize = 128;

// One exchange of an 8-byte request of the management processor's own
// command set: 0 with the answer in `answer` and the number of its bytes
// the driver delivered in `received`, 1 without a channel, -1 when the
// exchange failed.
template <std::size_t N>
int query(std::uint16_t cmd, std::array<unsigned char, N> &answer, std::size_t &received) {
    const int fd = openMP();
    if (fd == -1) return 1;
    std::array<unsigned char, kRequestSize> request{};
    answer.fill(0);
    int len = 0;
    const int rc =
        getResponse(fd, cmd, request.data(), request.size(), answer.data(), answer.size(), &len);
    closeMP(fd);
    if (rc != 0) return -1;
    received = len < 0 ? 0 : std::min(static_cast<std::size_t>(len), answer.size());
    return 0;
}

} // namespace

namespace zul::netid {

std::optional<zul::base::ByteReader> own_answer(std::span<const std::uint8_t> received,
                                                std::uint16_t cmd) {
    zul::base::ByteReader header(received);
    const std::uint16_t pktsize = header.le16();
    const std::uint16_t seqno = header.le16();
    const std::uint16_t cmdno = header.le16();
    const std::uint16_t svc = header.le16();
    if (!header.ok() || pktsize < kRequestSize || seqno != kOwnSeqno || cmdno != cmd || svc != 0)
        return std::nullopt;
    // The packet ends where its header says, or where the bytes end.
    zul::base::ByteReader answer(received.first(std::min<std::size_t>(pktsize, received.size())));
    answer.skip(kRequestSize);
    return answer;
}

} // namespace zul::netid

extern "C" {

int get_Qexo_IPv4(char *pIPv4Addr) {
    std::array<unsigned char, kIpv4AnswerSize> buffer;
    std::size_t received = 0;
    const int rc = query(QEXO_CMD_IPV4_CONFIG, buffer, received);
    if (rc != 0) return rc;
    auto answer = zul::netid::own_answer({buffer.data(), received}, QEXO_CMD_IPV4_CONFIG);
    if (!answer) return -1;
    answer->skip(kIpv4AddrOffset - kRequestSize);
    const std::span<const std::uint8_t> ip = answer->bytes(4);
    // An answer that ends before the address is not one.
    if (!answer->ok()) return -1;
    char text[kTextSize];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", ip[3], ip[2], ip[1], ip[0]);
    if (pIPv4Addr != nullptr) std::memcpy(pIPv4Addr, text, std::strlen(text) + 1);
    return 0;
}

int get_Qexo_IPv6(char *pIPv6Addr, int *pipv6Enabled, int *pipv4Enabled) {
    std::array<unsigned char, kIpv6AnswerSize> buffer;
    std::size_t received = 0;
    const int rc = query(QEXO_CMD_IPV6_CONFIG, buffer, received);
    if (rc != 0) return rc;
    auto answer = zul::netid::own_answer({buffer.data(), received}, QEXO_CMD_IPV6_CONFIG);
    if (!answer) return -1;
    const std::uint32_t errcode = answer->le32();
    if (!answer->ok()) return -1;
    if (errcode != 0) return 0;
    const std::uint32_t options = answer->le32();
    answer->skip(kIpv6EntriesOffset - kIpv6OptionsOffset - 4); // dhcp_options
    const bool ipv6_enabled = (options & 1U) != 0;

    // The fields read must all be there before anything is handed out.
    char text[zul::netid::kIpv6TextMax + 1] = "";
    if (ipv6_enabled) {
        for (std::size_t i = 0; i < kIpv6Entries && answer->ok(); ++i) {
            const std::span<const std::uint8_t> entry = answer->bytes(kIpv6EntrySize);
            if (!answer->ok()) break;
            if (entry[kIpv6StateOffset] != 0) continue;
            zul::netid::ipv6_text(entry.first<16>(), text);
            break;
        }
    }
    if (!answer->ok()) return -1;
    if (pipv6Enabled != nullptr) *pipv6Enabled = ipv6_enabled ? 1 : 0;
    if (pipv4Enabled != nullptr) *pipv4Enabled = (options & 2U) != 0 ? 1 : 0;
    if (pIPv6Addr != nullptr) std::memcpy(pIPv6Addr, text, std::strlen(text) + 1);
    return 0;
}

} // extern "C"
