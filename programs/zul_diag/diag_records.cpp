// zul_diag records KIND: what the library reads from the host, as records
// for zul_esxcli_answer (esxcli/records.h), one kind per esxcli command:
//
//   firmware  the firmware correlation table (SmBiosInit(0), getZulFwTable)
//   address   the management processor's IPv4 and IPv6 queries
//   location  the first rack location record (type 204)
//   drives    every drive inventory record (type 242), its texts as the
//             table holds them (SmBiosInit(1): nothing cleaned)
//
// The records carry the library's values and results as they are; what
// they mean for an administrator is the renderer's business. The command
// exits 0 once its records are written, whatever they say.
#include "diag.h"

#include "esxcli/records.h"
#include "smbios_vmw.h"
#include "utils.h"

#include "base/owned.h"
#include "smbios/drives.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zul::diag {
namespace {

using zul::esxcli::record_line;

std::string smbios_line(const LoadedTable &table) {
    return record_line("smbios", {{"state", table.ok ? "loaded" : "unreadable"}});
}

std::string firmware_records() {
    const LoadedTable table(0);
    std::string out = smbios_line(table);
    PZUL_FW_TBL entries = nullptr;
    int count = 0;
    if (table.ok) getZulFwTable(&entries, &count);
    if (entries == nullptr) count = 0;
    for (int i = 0; i < count; ++i) {
        const ZUL_FW_TBL &e = entries[i];
        out += record_line("firmware", {{"bus", std::to_string(e.busNumber)},
                                        {"device", std::to_string(e.deviceNumber)},
                                        {"function", std::to_string(e.functionNumber)},
                                        {"name", e.Name},
                                        {"location", e.uefiLoc},
                                        {"version", e.fwPackageVerStr}});
    }
    out += record_line("end", {{"entries", std::to_string(count)}});
    return out;
}

// The outcome word of a query result: 0 answered, 1 no channel, -1 no
// answer (the exchange failed).
const char *outcome(int rc) {
    if (rc == 0) return "ok";
    return rc == 1 ? "no-channel" : "no-answer";
}

std::string address_records() {
    char ipv4[128] = "";
    const int rc4 = get_Qexo_IPv4(ipv4);
    std::string out = rc4 == 0 ? record_line("ipv4", {{"outcome", "ok"}, {"address", ipv4}})
                               : record_line("ipv4", {{"outcome", outcome(rc4)}});
    char ipv6[128] = "";
    // An answer with an error code gives 0 and writes nothing: the flags
    // left at -1 tell it apart from an answer.
    int ipv6_enabled = -1;
    int ipv4_enabled = -1;
    const int rc6 = get_Qexo_IPv6(ipv6, &ipv6_enabled, &ipv4_enabled);
    if (rc6 != 0) {
        out += record_line("ipv6", {{"outcome", outcome(rc6)}});
    } else if (ipv6_enabled < 0 || ipv4_enabled < 0) {
        out += record_line("ipv6", {{"outcome", "error-answer"}});
    } else {
        out += record_line("ipv6", {{"outcome", "ok"},
                                    {"ipv6-enabled", ipv6_enabled != 0 ? "1" : "0"},
                                    {"ipv4-enabled", ipv4_enabled != 0 ? "1" : "0"},
                                    {"address", ipv6}});
    }
    out += record_line("end", {});
    return out;
}

std::string location_records() {
    const LoadedTable table(1);
    std::string out = smbios_line(table);
    unsigned char *block = nullptr;
    int count = 0;
    if (table.ok && getSmbiosRecordsByType(204, &block, &count) != 0) count = 0;
    const zul::base::UniqueFree<unsigned char> owner(block);
    if (count > 0 && owner) {
        const auto &r = *reinterpret_cast<const VQSMBIOS_QVR_RACK_INFO *>(owner.get());
        out += record_line("location", {{"rack", r.rackName},
                                        {"enclosure", r.enclosureName},
                                        {"model", r.enclosureModel},
                                        {"serial", r.enclosureSerialNumber},
                                        {"bay", std::to_string(r.enclosureBayNumber)},
                                        {"total-bays", std::to_string(r.totalEnclosureBays)},
                                        {"used-bays", std::to_string(r.usedEnclosureBays)}});
    } else {
        count = 0;
    }
    out += record_line("end", {{"locations", std::to_string(count)}});
    return out;
}

// One drive record per type 242 structure; the texts only for a structure
// of the known layout (smbios/drives.h), so that the renderer tells a
// drive it could not read from a drive without a serial number.
std::string drive_records() {
    const LoadedTable table(1);
    std::string out = smbios_line(table);
    std::size_t count = 0;
    if (table.ok) {
        for (const auto &d : zul::smbios::drive_inventory()) {
            const std::string length = std::to_string(d.length);
            if (d.texts) {
                out += record_line("drive", {{"length", length},
                                             {"serial", d.texts->serial},
                                             {"model", d.texts->model},
                                             {"firmware", d.texts->firmware},
                                             {"location", d.texts->location}});
            } else {
                out += record_line("drive", {{"length", length}});
            }
            ++count;
        }
    }
    out += record_line("end", {{"drives", std::to_string(count)}});
    return out;
}

} // namespace

int cmd_records(int argc, char **argv) {
    if (argc != 2) return usage_error(argv[0]);
    std::string out;
    if (std::strcmp(argv[1], "firmware") == 0) {
        out = firmware_records();
    } else if (std::strcmp(argv[1], "address") == 0) {
        out = address_records();
    } else if (std::strcmp(argv[1], "location") == 0) {
        out = location_records();
    } else if (std::strcmp(argv[1], "drives") == 0) {
        out = drive_records();
    } else {
        return usage_error(argv[0]);
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zul_diag: cannot write the records: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace zul::diag
