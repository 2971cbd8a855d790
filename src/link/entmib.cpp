// The entity-MIB registration file: the SNMP agent's address and community
// as XML, refreshed at most every half hour and replaced atomically.
#include "link/entmib.h"

#include "utils.h"

#include "base/files.h"
#include "base/owned.h"
#include "host/host.h"

#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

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
// Characters mkstemp puts in place of "XXXXXX".
constexpr std::size_t kTemporarySuffix = 6;
// A temporary file this old belongs to no refresh at work.
constexpr std::time_t kStaleSeconds = 60;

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
// before the rename, its directory after it. The file carries the community in the clear:
// owner-only permissions. Every file call goes through the host seam.
bool replace_registration_file(const char *path, std::string_view text) {
    static constexpr zul::base::FileOps kHostOps{zul::host::mkstemp, zul::host::rename,
                                                 zul::host::unlink, zul::host::open, ::fsync};
    zul::base::ReplaceOptions options;
    options.mode = S_IRUSR | S_IWUSR;
    options.sync = true;
    options.ops = &kHostOps;
    return zul::base::replace_file(path, text, nullptr, options);
}

// True when name is base + "." + the six letters or digits mkstemp puts in
// place of "XXXXXX": a temporary of replace_registration_file.
bool is_temporary_of(std::string_view name, std::string_view base) {
    if (name.size() != base.size() + 1 + kTemporarySuffix || !name.starts_with(base) ||
        name[base.size()] != '.')
        return false;
    for (const char c : name.substr(base.size() + 1)) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// A refresh killed between creating its temporary file and renaming it
// leaves the temporary behind, community and all. Each refresh removes the
// temporaries of the registration file that are regular files of this
// user and older than a minute (a younger one may be another process's
// refresh at work). Links, directories and other users' files are left.
void remove_stale_temporaries(const char *path, std::time_t now) {
    const std::string_view full(path);
    const std::size_t slash = full.rfind('/');
    if (slash == std::string_view::npos) return;
    const std::string dir(full.substr(0, slash + 1));
    const std::string_view base = full.substr(slash + 1);
    struct dirent **list = nullptr;
    const int count = zul::host::scandir(dir.c_str(), &list, nullptr, nullptr);
    const zul::base::UniqueDirents entries = zul::base::adopt_dirents(list, count);
    for (int i = 0; i < zul::base::dirent_count(entries); ++i) {
        const std::string_view name = entries[i]->d_name;
        if (!is_temporary_of(name, base)) continue;
        const std::string temporary = dir + std::string(name);
        struct stat st {};
        if (zul::host::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || st.st_mtime > now - kStaleSeconds)
            continue;
        (void)zul::host::unlink(temporary.c_str());
    }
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
    const std::time_t started = zul::host::time();
    timeToUpdateQexoIP = static_cast<std::int32_t>(started + kRefreshSeconds);
    remove_stale_temporaries(ent_mib_file, started);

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
