// Arbitrary image bytes through the host seam: load, every fetch, every
// printer, the firmware table, the raw walk and the drive lookup.
#include "smbios_vmw.h"

#include "host/host_sim.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string &image_path() {
    static std::string path;
    return path;
}

void setup() {
    char dir[] = "/tmp/smbios_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    zul::host::sim::set_root(dir);
    const std::string base = dir;
    for (const char *d :
         {"/vmfs", "/vmfs/devices", "/vmfs/devices/char", "/vmfs/devices/char/mem"}) {
        ::mkdir((base + d).c_str(), 0755);
    }
    image_path() = base + "/vmfs/devices/char/mem/smbios";
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

template <typename T> void print_all(int type, void (*print)(T *, int)) {
    unsigned char *block = nullptr;
    int count = 0;
    if (getSmbiosRecordsByType(type, &block, &count) == 0)
        print(reinterpret_cast<T *>(block), count);
    std::free(block);
}

template <typename T> void print_each(int type, void (*print)(T *)) {
    unsigned char *block = nullptr;
    int count = 0;
    if (getSmbiosRecordsByType(type, &block, &count) == 0) {
        for (int i = 0; i < count; ++i)
            print(reinterpret_cast<T *>(block) + i);
    }
    std::free(block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    const int fd = ::open(image_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    const ssize_t written = size ? ::write(fd, data, size) : 0;
    ::close(fd);
    if (written != static_cast<ssize_t>(size)) return 0;

    if (SmBiosInit(0) != 0) return 0;
    print_each<SMBIOS_BIOS_INFORMATION>(0, DmiBios_Print);
    print_each<SMBIOS_SYSTEM_INFORMATION>(1, DmiSystemInfo_print);
    print_all<SMBIOS_SYSTEMSLOT>(9, DmiSystemSlot_Print);
    print_all<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION>(41, DmiOnboardDevicesEx_Print);
    print_all<VQSMBIOS_SERV_SYS_ID>(195, DmiVRXServerSystemId_Print);
    print_all<VQSMBIOS_DEVICE_COR>(203, DmiDeviceCorrelation_Print);
    print_all<VQSMBIOS_QVR_RACK_INFO>(204, DmiVRXRackLocation_Print);
    print_all<SMBIOS_NIC_PORT_MAP_INFO>(222, DmiVRXBladePortMap_Print);
    print_all<VQSMBIOS_FW_INV>(240, DmiFWInventory_Print);

    ZUL_FW_TBL *table = nullptr;
    int count = 0;
    getZulFwTable(&table, &count);
    ZulFwTable_Print(table, count);
    char version[128];
    for (int i = 0; i < count; ++i)
        getFwVersionfromBios(table[i].busNumber, table[i].deviceNumber, version);
    getFwTable(&table, &count);
    std::free(table);

    u_char *cursor = nullptr;
    unsigned checksum = 0;
    while (SmbGetRecord(&cursor)) {
        for (u_short n = 0; n < 4; ++n) {
            const u_char *s = SmbGetStringByNumber(cursor, n);
            for (; *s; ++s)
                checksum += *s;
        }
    }
    char serial[] = "S3EVNX0K123456";
    const char *loc = SmbGetHdLoc(serial);
    if (loc != nullptr) checksum += static_cast<unsigned char>(loc[0]);
    std::fprintf(stdout, "%u\n", checksum);
    SmBiosDeinit();
    return 0;
}
