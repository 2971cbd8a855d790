// zul_diag commands of the SMBIOS module: the decoded records, the firmware
// correlation table, a firmware version by PCI location and a drive
// location by serial number.
#include "diag.h"

#include "smbios_vmw.h"

#include "base/owned.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace zul::diag {
namespace {

// Serves both as the default list and as the filter for typed numbers. A type added here also
// needs a case in print_type, whose default branch prints nothing.
constexpr int kDefaultTypes[] = {0, 1, 9, 41, 195, 203, 204, 222, 240};

// Parses a decimal or 0x-prefixed hexadecimal number up to max.
std::optional<unsigned long> parse_number(const char *text, unsigned long max) {
    // A null or empty text gives no value rather than 0, because 0 is a valid SMBIOS type and PCI
    // number.
    if (text == nullptr || *text == '\0') return std::nullopt;
    int base = 10;
    const char *digits = text;
    // The base is chosen here instead of by strtoul's base 0, so a leading zero stays decimal:
    // "010" is 10, not octal 8, and "0x1F" is 31.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    // strtoul accepts a sign and wraps a negative number into the unsigned range, so signs are
    // refused before it sees them. This also refuses a bare "0x".
    if (*digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ') return std::nullopt;
    // strtoul sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    const unsigned long value = std::strtoul(digits, &end, base);
    // The end check refuses trailing characters ("12a"), and the max check keeps the callers'
    // narrowing casts lossless.
    if (errno != 0 || end == digits || *end != '\0' || value > max) return std::nullopt;
    return value;
}

bool type_supported(unsigned long type) {
    for (int t : kDefaultTypes) {
        if (static_cast<unsigned long>(t) == type) return true;
    }
    return false;
}

// Returns the exit status, so that a command can end with "return cannot_load();". Status 1 is a
// failed operation, 2 a wrong argument.
int cannot_load() {
    std::fprintf(stderr, "zul_diag: cannot load the SMBIOS table\n");
    return 1;
}

// Prints the records of one type. A nonzero result from the lookup skips the type without a
// message, and cmd_smbios goes on with the next one.
void print_type(int type) {
    unsigned char *block = nullptr;
    int count = 0;
    const int rc = getSmbiosRecordsByType(type, &block, &count);
    // Takes over the block before rc is looked at, so the early return releases it too.
    const zul::base::UniqueFree<unsigned char> owner(block);
    if (rc != 0) return;
    unsigned char *records = owner.get();
    // The type number alone decides which structure the block is read as, so each case must pair a
    // number with its own record type. The printers of types 0 and 1 take one record at a time,
    // the others the array and its count.
    switch (type) {
    case 0: {
        auto *bios = reinterpret_cast<PSMBIOS_BIOS_INFORMATION>(records);
        for (int i = 0; i < count; ++i)
            DmiBios_Print(&bios[i]);
        break;
    }
    case 1: {
        auto *info = reinterpret_cast<PSMBIOS_SYSTEM_INFORMATION>(records);
        for (int i = 0; i < count; ++i)
            DmiSystemInfo_print(&info[i]);
        break;
    }
    case 9: DmiSystemSlot_Print(reinterpret_cast<PSMBIOS_SYSTEMSLOT>(records), count); break;
    case 41:
        DmiOnboardDevicesEx_Print(reinterpret_cast<PSMBIOS_ONBOARD_DEVICES_EX_INFORMATION>(records),
                                  count);
        break;
    case 195:
        DmiVRXServerSystemId_Print(reinterpret_cast<PVQSMBIOS_SERV_SYS_ID>(records), count);
        break;
    case 203:
        DmiDeviceCorrelation_Print(reinterpret_cast<PVQSMBIOS_DEVICE_COR>(records), count);
        break;
    case 204:
        DmiVRXRackLocation_Print(reinterpret_cast<PVQSMBIOS_QVR_RACK_INFO>(records), count);
        break;
    case 222:
        DmiVRXBladePortMap_Print(reinterpret_cast<PSMBIOS_NIC_PORT_MAP_INFO>(records), count);
        break;
    case 240: DmiFWInventory_Print(reinterpret_cast<PVQSMBIOS_FW_INV>(records), count); break;
    default: break;
    }
}

} // namespace

// Checks every argument before the table is loaded, so one wrong type ends the command with status
// 2 and no records printed. Types print in the order typed, and a repeated one prints again.
int cmd_smbios(int argc, char **argv) {
    std::vector<int> types;
    for (int i = 1; i < argc; ++i) {
        const auto type = parse_number(argv[i], 255);
        if (!type || !type_supported(*type)) {
            std::fprintf(stderr, "zul_diag: unsupported SMBIOS type: %s\n", argv[i]);
            return 2;
        }
        types.push_back(static_cast<int>(*type));
    }
    if (types.empty()) types.assign(std::begin(kDefaultTypes), std::end(kDefaultTypes));

    const LoadedTable table(1);
    if (!table.ok) return cannot_load();
    u_char *first = nullptr;
    // Asks for a first structure so that an empty table ends with an error and status 1, not with
    // empty output and status 0.
    if (SmbGetRecord(&first) == 0) {
        std::fprintf(stderr, "zul_diag: the SMBIOS table holds no structures\n");
        return 1;
    }
    for (int type : types)
        print_type(type);
    std::fflush(stdout);
    return 0;
}

int cmd_fwtable(int argc, char **argv) {
    if (argc != 1) return usage_error(argv[0]);
    const LoadedTable table(0);
    if (!table.ok) return cannot_load();
    PZUL_FW_TBL entries = nullptr;
    int count = 0;
    getZulFwTable(&entries, &count);
    ZulFwTable_Print(entries, count);
    std::fflush(stdout);
    return 0;
}

int cmd_fwversion(int argc, char **argv) {
    // argc counts the command name in argv[0], so BUS and DEVICE make 3.
    if (argc != 3) return usage_error(argv[0]);
    // The limit of 255 is what lets both numbers be cast to uint8_t below: "0x100" is refused
    // instead of becoming bus 0.
    const auto bus = parse_number(argv[1], 255);
    const auto device = parse_number(argv[2], 255);
    if (!bus || !device) return usage_error(argv[0]);
    const LoadedTable table(0);
    if (!table.ok) return cannot_load();
    // The lookup leaves the buffer alone when nothing matches; a version
    // text never holds a control byte (the decoder cleaned it), so a
    // leading 0x01 left in place means "no entry".
    constexpr char kUnwritten = '\x01';
    char version[128] = {kUnwritten, '\0'};
    getFwVersionfromBios(static_cast<uint8_t>(*bus), static_cast<uint8_t>(*device), version);
    if (version[0] == kUnwritten) {
        std::fprintf(stderr,
                     "zul_diag: the firmware table has no version for PCI bus 0x%lx device 0x%lx\n",
                     *bus, *device);
        return 1;
    }
    std::printf("%s\n", version);
    std::fflush(stdout);
    return 0;
}

int cmd_hdloc(int argc, char **argv) {
    if (argc != 2) return usage_error(argv[0]);
    const LoadedTable table(1);
    if (!table.ok) return cannot_load();
    const char *location = SmbGetHdLoc(argv[1]);
    // A null result means that no drive matched, which is reported on standard error so that
    // standard output holds nothing but a location.
    if (location == nullptr) {
        std::fprintf(stderr, "zul_diag: no drive with serial number %s in the SMBIOS table\n",
                     argv[1]);
        return 1;
    }
    std::printf("%s\n", location);
    std::fflush(stdout);
    return 0;
}

} // namespace zul::diag
