// The entity-MIB registration file: the SNMP agent's address and community
// as XML, refreshed at most every half hour and replaced atomically.
#include "link/entmib.h"

#include "utils.h"

#include "base/files.h"
#include "host/host.h"

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>

extern "C" {
const char *ent_mib_file = "/etc/config/ent_mib/zul.xml";
}

namespace zul::entmib {

bool community_is_valid(const char *text) {
    if (text == nullptr) return false;
    for (int i = 0; i < 6; ++i) {
        if (text[i] < 'a' || text[i] > 'z') return false;
    }
    return text[6] == '\0';
}

} // namespace zul::entmib

namespace {

constexpr std::size_t kTextSize = 128;
constexpr std::time_t kRefreshSeconds = 1800;

// Whole seconds since the epoch before which the refresh does nothing.
std::int32_t timeToUpdateQexoIP = 0;

// The community setting: six lower-case letters and a NUL.
char snmp_community[7] = "wicker";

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
// so that a reader sees the old file or the new one, never a part; synced
// before the rename. The file carries the community in the clear:
// owner-only permissions. Every file call goes through the host seam.
bool replace_registration_file(const char *path, std::string_view text) {
    static constexpr zul::base::FileOps kHostOps{zul::host::mkstemp, zul::host::rename,
                                                 zul::host::unlink};
    zul::base::ReplaceOptions options;
    options.mode = S_IRUSR | S_IWUSR;
    options.sync = true;
    options.ops = &kHostOps;
    return zul::base::replace_file(path, text, nullptr, options);
}

} // namespace

namespace zul::entmib {
std::int32_t refresh_stamp() { return timeToUpdateQexoIP; }
void set_refresh_stamp(std::int32_t stamp) { timeToUpdateQexoIP = stamp; }
} // namespace zul::entmib

extern "C" {

int zul_set_snmp_community(const char *community) {
    if (!zul::entmib::community_is_valid(community)) return 1;
    std::memcpy(snmp_community, community, sizeof snmp_community);
    return 0;
}

const char *zul_get_snmp_community(void) { return snmp_community; }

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
    if (!zul::entmib::community_is_valid(community)) {
        zul_syslog("Refusing SNMP community for file %s\n", ent_mib_file);
        return 1;
    }
    if (!replace_registration_file(ent_mib_file, registration_text(address, community))) {
        zul_syslog("Failed to create file %s\n", ent_mib_file);
        return 1;
    }
    return 0;
}

} // extern "C"
