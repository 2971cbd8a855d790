// Network address queries of the management processor, the entity-MIB
// registration file and the host configuration change notice.
#include "link/netid.h"

#include "utils.h"

#include "host/host.h"
#include "link/wire.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int zul_sockfd = -1;
const char *ent_mib_file = "/etc/config/ent_mib/zul.xml";
}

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

bool community_is_valid(const char *text) {
    if (text == nullptr) return false;
    for (int i = 0; i < 6; ++i) {
        if (text[i] < 'a' || text[i] > 'z') return false;
    }
    return text[6] == '\0';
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
constexpr std::size_t kIpv6Entries = 12;
constexpr std::size_t kIpv6StateOffset = 18;
constexpr std::size_t kTextSize = 128;
constexpr std::size_t kNoticeSize = 264;
constexpr std::size_t kNoticeDataSize = 256;
constexpr std::time_t kRefreshSeconds = 1800;

// Whole seconds since the epoch before which the refresh does nothing.
std::int32_t timeToUpdateQexoIP = 0;

// The community setting: six lower-case letters and a NUL.
char snmp_community[7] = "wicker";

// One exchange of an 8-byte request of the management processor's own
// command set: 0 with the answer in `answer`, 1 without a channel, -1 when
// the exchange failed.
template <std::size_t N> int query(std::uint16_t cmd, std::array<unsigned char, N> &answer) {
    const int fd = openMP();
    if (fd == -1) return 1;
    std::array<unsigned char, kRequestSize> request{};
    answer.fill(0);
    const int rc =
        getResponse(fd, cmd, request.data(), request.size(), answer.data(), answer.size(), nullptr);
    closeMP(fd);
    return rc == 0 ? 0 : -1;
}

// Closes a descriptor at the end of a scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string registration_text(const char *address, const char *community) {
    std::string text;
    text += "<vmw_ent_mib version=\"1.0\">\n";
    text += "<logical>\n";
    text += "<Descr>BMC SNMP Management Agent</Descr>\n";
    text += "<Type>1.3.6.1.2.1</Type>\n";
    text += "<Community>";
    text += community;
    text += "</Community>\n";
    text += "<TAddress>";
    text += address;
    text += "</TAddress>\n";
    text += "<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n";
    text += "<ContextEngineID>None</ContextEngineID>\n";
    text += "<ContextName>None</ContextName>\n";
    text += "</logical>\n";
    text += "</vmw_ent_mib>\n";
    return text;
}

// Writes the file next to its final place and renames it over that place,
// so that a reader sees the old file or the new one, never a part. The
// file carries the community in the clear: owner-only permissions.
bool replace_registration_file(const char *path, std::string_view text) {
    std::string tmpl = std::string(path) + ".XXXXXX";
    Fd fd(zul::host::mkstemp(tmpl.data()));
    if (fd.get() < 0) return false;
    const bool written = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && write_all(fd.get(), text) &&
                         ::fsync(fd.get()) == 0;
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed || zul::host::rename(tmpl.c_str(), path) != 0) {
        zul::host::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

} // namespace

namespace zul::netid {
std::int32_t refresh_stamp() { return timeToUpdateQexoIP; }
void set_refresh_stamp(std::int32_t stamp) { timeToUpdateQexoIP = stamp; }
} // namespace zul::netid

extern "C" {

int zul_set_snmp_community(const char *community) {
    if (!zul::netid::community_is_valid(community)) return 1;
    std::memcpy(snmp_community, community, sizeof snmp_community);
    return 0;
}

const char *zul_get_snmp_community(void) { return snmp_community; }

int get_Qexo_IPv4(char *pIPv4Addr) {
    std::array<unsigned char, kIpv4AnswerSize> answer;
    const int rc = query(QEXO_CMD_IPV4_CONFIG, answer);
    if (rc != 0) return rc;
    char text[kTextSize];
    const unsigned char *ip = &answer[kIpv4AddrOffset];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", ip[3], ip[2], ip[1], ip[0]);
    if (pIPv4Addr != nullptr) std::memcpy(pIPv4Addr, text, std::strlen(text) + 1);
    return 0;
}

int get_Qexo_IPv6(char *pIPv6Addr, int *pipv6Enabled, int *pipv4Enabled) {
    std::array<unsigned char, kIpv6AnswerSize> answer;
    const int rc = query(QEXO_CMD_IPV6_CONFIG, answer);
    if (rc != 0) return rc;
    if (zul::wire::le32(&answer[kIpv6ErrcodeOffset]) != 0) return 0;

    const std::uint32_t options = zul::wire::le32(&answer[kIpv6OptionsOffset]);
    const bool ipv6_enabled = (options & 1U) != 0;
    if (pipv6Enabled != nullptr) *pipv6Enabled = ipv6_enabled ? 1 : 0;
    if (pipv4Enabled != nullptr) *pipv4Enabled = (options & 2U) != 0 ? 1 : 0;

    char text[zul::netid::kIpv6TextMax + 1] = "";
    if (ipv6_enabled) {
        for (std::size_t i = 0; i < kIpv6Entries; ++i) {
            const unsigned char *entry = &answer[kIpv6EntriesOffset + i * kIpv6EntrySize];
            if (entry[kIpv6StateOffset] != 0) continue;
            zul::netid::ipv6_text(std::span<const std::uint8_t, 16>(entry, 16), text);
            break;
        }
    }
    if (pIPv6Addr != nullptr) std::memcpy(pIPv6Addr, text, std::strlen(text) + 1);
    return 0;
}

int update_ent_mib_xml(void) {
    if (zul::host::time() < timeToUpdateQexoIP) return 0;
    debugMsg("entitY:  update_ent_mib_xml...\n");
    // Set before the queries: a failed attempt waits its turn as well.
    timeToUpdateQexoIP = static_cast<std::int32_t>(zul::host::time() + kRefreshSeconds);

    char ipv6[kTextSize] = "";
    const int ipv6_rc = get_Qexo_IPv6(ipv6, nullptr, nullptr);
    char ipv4[kTextSize] = "";
    if (get_Qexo_IPv4(ipv4) != 0) return 1;

    const char *address = ipv4;
    if (std::strstr(ipv4, "0.0.0.0") != nullptr) {
        // No IPv4 address. Without an IPv6 text (a failed query, an answer
        // with an error code, IPv6 off, no entry in use, or the unspecified
        // address "::", which reaches nobody) there is nothing to register:
        // a registration with an empty address would be wrong, so no file.
        if (ipv6_rc != 0 || ipv6[0] == '\0' || std::strcmp(ipv6, "::") == 0) return 0;
        address = ipv6;
    }

    // The community goes into the XML unescaped.
    const char *community = zul_get_snmp_community();
    if (!zul::netid::community_is_valid(community)) {
        zul_syslog("Refusing SNMP community for file %s\n", ent_mib_file);
        return 1;
    }
    if (!replace_registration_file(ent_mib_file, registration_text(address, community))) {
        zul_syslog("Failed to create file %s\n", ent_mib_file);
        return 1;
    }
    return 0;
}

int send_host_config_chg_to_Qexo(char *pMibStr) {
    if (zul_sockfd == -1) return 1;
    // The text and its NUL must fit into the packet's data.
    if (pMibStr == nullptr || ::strnlen(pMibStr, kNoticeDataSize) >= kNoticeDataSize) return 1;
    std::array<unsigned char, kNoticeSize> packet{};
    zul::wire::put_le16(&packet[0], static_cast<std::uint16_t>(kNoticeSize));
    zul::wire::put_le16(&packet[2], 0xDEAD);
    zul::wire::put_le16(&packet[4], QEXO_CMD_HOST_CONFIG_CHG);
    zul::wire::put_le16(&packet[6], 0x000D);
    std::memcpy(&packet[8], pMibStr, std::strlen(pMibStr) + 1);
    (void)!::write(zul_sockfd, packet.data(), packet.size());
    return 0;
}

} // extern "C"
