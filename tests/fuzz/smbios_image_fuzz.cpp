// Arbitrary image bytes through the host seam: load, every fetch, every
// printer, the firmware table, the raw walk, the drive lookup and the drive
// inventory. Besides
// not crashing, every input must keep these invariants:
//   - every decoded text ends (has its NUL) inside its field;
//   - the walk visits structures in order, inside the table, and ends;
//   - every string found lies in the table and ends before its guard bytes;
//   - the drive inventory has one entry per type 242 structure of the walk,
//     texts only for a formatted area of at least 0x2C bytes;
//   - a second load of the same image gives the same records, firmware
//     table and walk (compared through their printed text).
#include "smbios_vmw.h"

#include "host/host_sim.h"
#include "smbios/drives.h"
#include "smbios/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Paths {
    std::string root;
    std::string image;
    std::string output;
};

constexpr const char *kFolders[] = {"/vmfs", "/vmfs/devices", "/vmfs/devices/char",
                                    "/vmfs/devices/char/mem"};

Paths &paths() {
    static Paths p;
    return p;
}

void setup() {
    char dir[] = "/tmp/smbios_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    zul::host::sim::set_root(dir);
    const std::string base = dir;
    for (const char *d : kFolders)
        ::mkdir((base + d).c_str(), 0755);
    paths().root = base;
    paths().image = base + "/vmfs/devices/char/mem/smbios";
    paths().output = base + "/printed.txt";
    // The host root goes when the process ends normally.
    std::atexit([] {
        ::unlink(paths().image.c_str());
        ::unlink(paths().output.c_str());
        for (auto it = std::rbegin(kFolders); it != std::rend(kFolders); ++it)
            ::rmdir((paths().root + *it).c_str());
        ::rmdir(paths().root.c_str());
    });
}

// An invariant that does not hold is a finding, like a crash.
void require(bool holds) {
    if (!holds) __builtin_trap();
}

template <std::size_t N> void text_ends_inside(const char (&field)[N]) {
    require(std::memchr(field, '\0', N) != nullptr);
}

void check_texts(const SMBIOS_BIOS_INFORMATION &r) {
    text_ends_inside(r.vendor);
    text_ends_inside(r.version);
    text_ends_inside(r.releaseDate);
}
void check_texts(const SMBIOS_SYSTEM_INFORMATION &r) {
    text_ends_inside(r.manufacturer);
    text_ends_inside(r.productName);
    text_ends_inside(r.version);
    text_ends_inside(r.serialNumber);
    text_ends_inside(r.systemUUID);
    text_ends_inside(r.skuNumber);
    text_ends_inside(r.family);
}
void check_texts(const SMBIOS_SYSTEMSLOT &r) { text_ends_inside(r.slotDesignation); }
void check_texts(const SMBIOS_ONBOARD_DEVICES_EX_INFORMATION &r) {
    text_ends_inside(r.byReference);
}
void check_texts(const VQSMBIOS_SERV_SYS_ID &r) { text_ends_inside(r.serverSystemIdStr); }
void check_texts(const VQSMBIOS_DEVICE_COR &r) {
    text_ends_inside(r.uefiPath);
    text_ends_inside(r.uefiName);
    text_ends_inside(r.Name);
    text_ends_inside(r.uefiLoc);
}
void check_texts(const VQSMBIOS_QVR_RACK_INFO &r) {
    text_ends_inside(r.rackName);
    text_ends_inside(r.enclosureName);
    text_ends_inside(r.enclosureModel);
    text_ends_inside(r.enclosureSerialNumber);
}
void check_texts(const SMBIOS_NIC_PORT_MAP_INFO &) {}
void check_texts(const VQSMBIOS_FW_INV &r) { text_ends_inside(r.fwPackageVerStr); }
void check_texts(const ZUL_FW_TBL &r) {
    text_ends_inside(r.fwPackageVerStr);
    text_ends_inside(r.Name);
    text_ends_inside(r.uefiLoc);
}

// Fetches the records of a type, checks their texts, prints them.
template <typename T> void print_all(int type, void (*print)(T *, int)) {
    unsigned char *block = nullptr;
    int count = 0;
    if (getSmbiosRecordsByType(type, &block, &count) == 0) {
        for (int i = 0; i < count; ++i)
            check_texts(reinterpret_cast<T *>(block)[i]);
        print(reinterpret_cast<T *>(block), count);
    }
    std::free(block);
}

template <typename T> void print_each(int type, void (*print)(T *)) {
    unsigned char *block = nullptr;
    int count = 0;
    if (getSmbiosRecordsByType(type, &block, &count) == 0) {
        for (int i = 0; i < count; ++i) {
            check_texts(reinterpret_cast<T *>(block)[i]);
            print(reinterpret_cast<T *>(block) + i);
        }
    }
    std::free(block);
}

void print_records() {
    print_each<SMBIOS_BIOS_INFORMATION>(0, DmiBios_Print);
    print_each<SMBIOS_SYSTEM_INFORMATION>(1, DmiSystemInfo_print);
    print_all<SMBIOS_SYSTEMSLOT>(9, DmiSystemSlot_Print);
    print_all<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION>(41, DmiOnboardDevicesEx_Print);
    print_all<VQSMBIOS_SERV_SYS_ID>(195, DmiVRXServerSystemId_Print);
    print_all<VQSMBIOS_DEVICE_COR>(203, DmiDeviceCorrelation_Print);
    print_all<VQSMBIOS_QVR_RACK_INFO>(204, DmiVRXRackLocation_Print);
    print_all<SMBIOS_NIC_PORT_MAP_INFO>(222, DmiVRXBladePortMap_Print);
    print_all<VQSMBIOS_FW_INV>(240, DmiFWInventory_Print);
}

void check_firmware_table() {
    ZUL_FW_TBL *table = nullptr;
    int count = 0;
    getZulFwTable(&table, &count);
    for (int i = 0; i < count; ++i)
        check_texts(table[i]);
    ZulFwTable_Print(table, count);
    char version[sizeof table->fwPackageVerStr];
    for (int i = 0; i < count; ++i) {
        version[0] = '\0';
        getFwVersionfromBios(table[i].busNumber, table[i].deviceNumber, version);
        text_ends_inside(version);
    }
    ZUL_FW_TBL *copy = nullptr;
    int copies = 0;
    getFwTable(&copy, &copies);
    for (int i = 0; i < copies; ++i)
        check_texts(copy[i]);
    std::free(copy);
}

// Walks the raw structures: in order, inside the table, to an end; each of
// their strings inside the table. Prints a checksum of the strings.
void check_walk() {
    const zul::smbios::TableView table = zul::smbios::loaded_table();
    u_char *cursor = nullptr;
    std::size_t last = 0;
    std::size_t steps = 0;
    unsigned checksum = 0;
    while (SmbGetRecord(&cursor)) {
        const auto at = table.offset_of(cursor);
        require(at.has_value());
        require(steps == 0 || *at > last);
        last = *at;
        // Each step moves forward, so there are no more steps than bytes.
        require(++steps <= table.length);
        for (u_short n = 0; n < 4; ++n) {
            const u_char *s = SmbGetStringByNumber(cursor, n);
            require(s != nullptr);
            if (*s == '\0') continue; // the empty text, also for a missing string
            const auto start = table.offset_of(s);
            require(start.has_value());
            // The two bytes after the table are NUL: the string ends by then.
            const std::size_t len =
                ::strnlen(reinterpret_cast<const char *>(s), table.length + 2 - *start);
            require(*start + len < table.length + 2);
            for (std::size_t i = 0; i < len; ++i)
                checksum += s[i];
        }
    }
    char serial[] = "S3EVNX0K123456";
    const char *loc = SmbGetHdLoc(serial);
    if (loc != nullptr) checksum += static_cast<unsigned char>(loc[0]);
    std::printf("%u\n", checksum);
}

// The drive inventory against the walk; prints the texts it holds.
void check_drives() {
    const zul::smbios::TableView table = zul::smbios::loaded_table();
    std::size_t structures = 0;
    u_char *cursor = nullptr;
    while (SmbGetRecord(&cursor)) {
        if (cursor[0] == zul::smbios::kDriveInventoryType) ++structures;
    }
    const auto drives = zul::smbios::drive_inventory();
    require(drives.size() == structures);
    for (const auto &d : drives) {
        require(!d.texts || d.length >= zul::smbios::kDriveInventoryLength);
        if (!d.texts) continue;
        for (const auto t :
             {d.texts->serial, d.texts->model, d.texts->firmware, d.texts->location}) {
            if (t.empty()) continue;
            const auto start = table.offset_of(t.data());
            require(start.has_value() && *start + t.size() < table.length + 2);
            std::printf("[%.*s]", static_cast<int>(t.size()), t.data());
        }
        std::printf("\n");
    }
}

std::string read_file(const std::string &path) {
    std::string out;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::abort();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// One load of the image: everything printed, or nothing when it does not
// load. Only a fresh load starts from the same bytes: a fetch cleans the
// strings it resolves in place, and with a short formatted area a string
// can cover fields or even the length byte of a structure, so a later fetch
// of the same load may see other records.
bool decode(std::string &printed) {
    if (std::freopen(paths().output.c_str(), "w", stdout) == nullptr) std::abort();
    if (SmBiosInit(0) != 0) return false;
    print_records();
    check_firmware_table();
    check_walk();
    check_drives();
    SmBiosDeinit();
    std::fflush(stdout);
    printed = read_file(paths().output);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    const int fd = ::open(paths().image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    const ssize_t written = size ? ::write(fd, data, size) : 0;
    ::close(fd);
    if (written != static_cast<ssize_t>(size)) return 0;

    std::string first;
    if (!decode(first)) return 0;
    std::string second;
    require(decode(second));
    require(first == second);
    return 0;
}
