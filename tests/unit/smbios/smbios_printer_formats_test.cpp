// The printers' text against the printf formats they were first written
// with, kept here as the reference: the records of every real table of
// tests/data/smbios, records of edge values, and output in order with the
// caller's own printf calls across the printers' buffer.
#include "smbios_vmw.h"

#include "base/owned.h"
#include "support/captured_stdout.h"
#include "support/smbios_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace zul::testing::smbios;
using zul::testing::captured_stdout;

namespace {

// --- the reference: the printf formats of the first printers ----------------

struct Text {
    std::string s;
    __attribute__((format(printf, 2, 3))) void printf(const char *format, ...) {
        char line[512];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        ASSERT_GE(n, 0);
        ASSERT_LT(static_cast<std::size_t>(n), sizeof line);
        s.append(line, static_cast<std::size_t>(n));
    }
};

namespace reference {

void print_port_map_entry(Text &out, int connector, int port, const NIC_PORT_MAP_ENTRY &e) {
    out.printf(" GbxConnectorEntry [%d] portMap[%d]:\n", connector, port);
    out.printf("   MEZZ Port Number   %d\n", e.mezzPortNumber);
    const int connection = e.connection;
    if (connection == 0) {
        out.printf("   Not Connected\n");
    } else if (connection <= 4) {
        out.printf("   Switch Port Connects to MEZZ# %d\n", connection);
    } else if (connection <= 14) {
        out.printf("   Reserved Value\n");
    } else {
        out.printf("   Switch Port Connects to Embedded Device on Virtual MEZZ\n");
    }
    out.printf("   Port Offset from SVB bay   %d\n", e.portOffsetFromSVBBay);
    out.printf("%s", e.bayWidth ? "   Bay Width:  Double Wide\n" : "   Bay Width:  Single Wide\n");
}

void DmiSystemSlot_Print(Text &out, PSMBIOS_SYSTEMSLOT systemSlots, int slotCount) {
    if (systemSlots == nullptr) return;
    for (int i = 0; i < slotCount; ++i) {
        const SMBIOS_SYSTEMSLOT &s = systemSlots[i];
        out.printf("System Slot record #%d  (Type %d)\n", i + 1, 9);
        out.printf("   Handle              : 0x%04X\n", s.Header.wHandle);
        out.printf("   Length              : %u\n", s.Header.byLength);
        out.printf("   designation         : %s\n", s.slotDesignation);
        out.printf("   type                : %u\n", s.slotType);
        out.printf("   busDataWidth        : %u\n", s.dataBusWidth);
        out.printf("   currentUsage        : %u\n", s.currentUsage);
        out.printf("   length              : %u\n", s.slotLength);
        out.printf("   id                  : %u\n", s.slotID);
        out.printf("   characteristics1    : 0x%x\n", s.characteristics1);
        out.printf("   characteristics2    : 0x%x\n", s.characteristics2);
        out.printf("   segmentGroupNum     : 0x%x\n", s.segmentGroupNum);
        out.printf("   busNum              : 0x%x\n", s.busNum);
        out.printf("   devFuncNum          : 0x%x\n", s.devFuncNum);
        out.printf("\n");
    }
}

void DmiBios_Print(Text &out, PSMBIOS_BIOS_INFORMATION biosInfo) {
    if (biosInfo == nullptr) return;
    const SMBIOS_BIOS_INFORMATION &b = *biosInfo;
    out.printf("SMBios Info record  (Type %d)\n", 0);
    out.printf("   vendor                 : %s\n", b.vendor);
    out.printf("   version                : %s\n", b.version);
    out.printf("   releaseDate            : %s\n", b.releaseDate);
    out.printf("   address                : 0x%x\n", b.address);
    out.printf("   romSize                : %u\n", b.romSize);
    for (int i = 0; i < 8; ++i) {
        out.printf("   characteristics[%d]     : 0x%x\n", i, b.characteristics[i]);
    }
    out.printf("   extCharacteristics1    : 0x%x\n", b.extCharacteristics1);
    out.printf("   extCharacteristics2    : 0x%x\n", b.extCharacteristics2);
    out.printf("\n");
}

void DmiSystemInfo_print(Text &out, PSMBIOS_SYSTEM_INFORMATION systemInfo) {
    if (systemInfo == nullptr) return;
    const SMBIOS_SYSTEM_INFORMATION &s = *systemInfo;
    out.printf("System Information record  (Type %d)\n", 1);
    out.printf("   Manufacturer     : %s\n", s.manufacturer);
    out.printf("   Product Name     : %s\n", s.productName);
    out.printf("   Version          : %s\n", s.version);
    out.printf("   SerialNumber     : %s\n", s.serialNumber);
    out.printf("   Wakeup Type      : %u\n", s.wakeupType);
    out.printf("   SKU              : %s\n", s.skuNumber);
}

void DmiVRXRackLocation_Print(Text &out, PVQSMBIOS_QVR_RACK_INFO pQvrRack, int count) {
    if (pQvrRack == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_QVR_RACK_INFO &r = pQvrRack[i];
        out.printf("   totalEnclosureBays     : %u\n", r.totalEnclosureBays);
        out.printf("   usedEnclosureBays      : %u\n", r.usedEnclosureBays);
        out.printf("   rackName               : %s\n", r.rackName);
        out.printf("   enclosureName          : %s\n", r.enclosureName);
        out.printf("   enclosureModel         : %s\n", r.enclosureModel);
        out.printf("   enclosureBayNumber     : %d\n", r.enclosureBayNumber);
        out.printf("   enclosureSerialNumber  : %s\n", r.enclosureSerialNumber);
        out.printf("\n");
    }
}

void DmiVRXBladePortMap_Print(Text &out, PSMBIOS_NIC_PORT_MAP_INFO pPortMap, int count) {
    if (pPortMap == nullptr) return;
    for (int r = 0; r < count; ++r) {
        const SMBIOS_NIC_PORT_MAP_INFO &m = pPortMap[r];
        out.printf("   GbxTableVersion            : 0x%x\n", m.byGbxTableVersion);
        out.printf("   Total GbXEntries           : %d\n", m.byIOBays);
        out.printf("   recordCount %d, maxgbxconnectorentry %d, maxbays %d\n", count,
                   SMBIOS_MAX_GBX_CONNECTOR_ENTRIES, SMBIOS_MAX_PORTMAP_ENTRIES);
        for (int i = 0; i < SMBIOS_MAX_GBX_CONNECTOR_ENTRIES; ++i) {
            for (int j = 0; j < SMBIOS_MAX_PORTMAP_ENTRIES; ++j) {
                print_port_map_entry(out, i, j, m.GbxConnectorEntry[i].PortMap[j]);
            }
        }
    }
}

void DmiVRXServerSystemId_Print(Text &out, PVQSMBIOS_SERV_SYS_ID pServSysId, int count) {
    if (pServSysId == nullptr) return;
    if (count != 1) return;
    out.printf("   serverSystemIdStr          : %s\n", pServSysId->serverSystemIdStr);
}

void DmiOnboardDevicesEx_Print(Text &out, PSMBIOS_ONBOARD_DEVICES_EX_INFORMATION pDevice,
                               int count) {
    if (pDevice == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const SMBIOS_ONBOARD_DEVICES_EX_INFORMATION &d = pDevice[i];
        out.printf("Onboard Devices Extended Information record #%d  (Type %d)\n", i + 1, 41);
        out.printf("   Handle                : 0x%04X\n", d.Header.wHandle);
        out.printf("   Reference Designation : %s\n", d.byReference);
        out.printf("   Device Type           : 0x%x\n", d.byDeviceType);
        out.printf("   Device Enabled        : 0x%x\n", d.byDevEnabled);
        out.printf("   Device Type Instance  : 0x%x\n", d.byDevTypeInstance);
        out.printf("   segmentNum            : 0x%x\n", d.wSegment);
        out.printf("   busNum                : 0x%x\n", d.byBusNumber);
        out.printf("   devNum                : 0x%x\n", d.byDeviceNumber);
        out.printf("   FuncNum               : 0x%x\n", d.byFunctionNumber);
        out.printf("\n");
    }
}

void DmiDeviceCorrelation_Print(Text &out, PVQSMBIOS_DEVICE_COR pDevice, int count) {
    if (pDevice == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_DEVICE_COR &d = pDevice[i];
        out.printf("Device Correlation record #%d  (Type %d)\n", i + 1, 203);
        out.printf("   Handle                : 0x%04X\n", d.Header.wHandle);
        out.printf("   Device Handle         : 0x%04X\n", d.devHandle);
        out.printf("   SMBus Handle          : 0x%04X\n", d.smbusHandle);
        out.printf("   PCI Vendor ID         : 0x%04X\n", d.pciVendor);
        out.printf("   PCI Device ID         : 0x%04X\n", d.pciDevice);
        out.printf("   PCI SubVendor ID      : 0x%04X\n", d.pciSubVen);
        out.printf("   PCI SubDevice ID      : 0x%04X\n", d.pciSubDev);
        out.printf("   PCI Class Code        : 0x%x\n", d.pciClass);
        out.printf("   PCI SubClass Code     : 0x%x\n", d.pciSubClass);
        out.printf("   Parent Handle         : 0x%04X\n", d.parentHandle);
        out.printf("   Flags                 : 0x%04X\n", d.flags);
        out.printf("   Device Type           : 0x%x\n", d.devType);
        out.printf("   Device Location       : 0x%x\n", d.devLoc);
        out.printf("   Device Instance       : 0x%x\n", d.devInst);
        out.printf("   Device SubInstance    : 0x%x\n", d.devSubInst);
        out.printf("   Bay                   : 0x%x\n", d.bay);
        out.printf("   Enclosure             : 0x%x\n", d.enc);
        out.printf("   AssociatedType9Handle : 0x%04X\n", d.map2dev);
        out.printf("   UEFI Device Path      : %s\n", d.uefiPath);
        out.printf("   UEFI DevicStructrdName: %s\n", d.uefiName);
        out.printf("   UEFI Device Name      : %s\n", d.Name);
        out.printf("   UEFI Location         : %s\n", d.uefiLoc);
        out.printf("\n");
    }
}

void DmiFWInventory_Print(Text &out, PVQSMBIOS_FW_INV pFWInventory, int count) {
    if (pFWInventory == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_FW_INV &f = pFWInventory[i];
        out.printf("Firmware Inventory record #%d  (Type %d)\n", i + 1, 240);
        out.printf("   Handle                : 0x%04X\n", f.Header.wHandle);
        out.printf("   Device Handle         : 0x%04X\n", f.devHandle);
        out.printf("   FW Package Version    : 0x%08X\n", f.fwPackageVer);
        out.printf("   FW Package Version Str: %s\n", f.fwPackageVerStr);
        out.printf("\n");
    }
}

} // namespace reference

// The text of the records of a type from both: the library's printer on
// stdout and the reference.
struct BothTexts {
    std::string printed;
    std::string want;
};

template <typename Record>
BothTexts print_both(const Record *records, int count, void (*print)(Record *, int),
                     void (*ref)(Text &, Record *, int)) {
    auto *r = const_cast<Record *>(records);
    Text t;
    ref(t, r, count);
    return {captured_stdout([&] { print(r, count); }), t.s};
}

// Printers of one record a call (types 0 and 1), called for each record.
template <typename Record>
BothTexts print_each(const Record *records, int count, void (*print)(Record *),
                     void (*ref)(Text &, Record *)) {
    auto *r = const_cast<Record *>(records);
    Text t;
    for (int i = 0; i < count; ++i)
        ref(t, r + i);
    return {captured_stdout([&] {
                for (int i = 0; i < count; ++i)
                    print(r + i);
            }),
            t.s};
}

using TypeTexts = std::vector<std::pair<int, BothTexts>>;

// Fetches the records of a type from the loaded table and prints them both
// ways (none when the fetch fails).
template <typename Record, typename Print, typename Ref>
void print_type(TypeTexts &out, int type, Print print, Ref ref) {
    unsigned char *block = nullptr;
    int count = 0;
    if (getSmbiosRecordsByType(type, &block, &count) != 0) count = 0;
    const zul::base::UniqueFree<unsigned char> owner(block);
    auto *records = reinterpret_cast<Record *>(block);
    if constexpr (std::is_invocable_v<Print, Record *>) {
        out.emplace_back(type, print_each(records, count, print, ref));
    } else {
        out.emplace_back(type, print_both(records, count, print, ref));
    }
}

// Both texts of every printed type of the loaded table, type by type.
TypeTexts print_loaded_table() {
    TypeTexts out;
    print_type<SMBIOS_BIOS_INFORMATION>(out, 0, DmiBios_Print, reference::DmiBios_Print);
    print_type<SMBIOS_SYSTEM_INFORMATION>(out, 1, DmiSystemInfo_print,
                                          reference::DmiSystemInfo_print);
    print_type<SMBIOS_SYSTEMSLOT>(out, 9, DmiSystemSlot_Print, reference::DmiSystemSlot_Print);
    print_type<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION>(out, 41, DmiOnboardDevicesEx_Print,
                                                      reference::DmiOnboardDevicesEx_Print);
    print_type<VQSMBIOS_SERV_SYS_ID>(out, 195, DmiVRXServerSystemId_Print,
                                     reference::DmiVRXServerSystemId_Print);
    print_type<VQSMBIOS_DEVICE_COR>(out, 203, DmiDeviceCorrelation_Print,
                                    reference::DmiDeviceCorrelation_Print);
    print_type<VQSMBIOS_QVR_RACK_INFO>(out, 204, DmiVRXRackLocation_Print,
                                       reference::DmiVRXRackLocation_Print);
    print_type<SMBIOS_NIC_PORT_MAP_INFO>(out, 222, DmiVRXBladePortMap_Print,
                                         reference::DmiVRXBladePortMap_Print);
    print_type<VQSMBIOS_FW_INV>(out, 240, DmiFWInventory_Print, reference::DmiFWInventory_Print);
    return out;
}

// --- the real tables, laid out as the host's device gives them --------------

Bytes data_file(const std::string &name) {
    std::ifstream f(std::string(ZUL_SOURCE_DIR) + "/tests/data/smbios/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A 31-byte "_SM_" entry point for a bare table that carries none of that
// form (a 3.x entry point, or none at all): anchor, byEPSLength, version,
// the intermediate anchor and the table length; the module reads no more.
Bytes entry_point_for(const Bytes &table) {
    Bytes ep(31, 0);
    std::memcpy(ep.data(), "_SM_", 4);
    ep[0x05] = 0x1F;
    ep[0x06] = 2;
    ep[0x07] = 8;
    std::memcpy(ep.data() + 0x10, "_DMI_", 5);
    ep[0x16] = static_cast<std::uint8_t>(table.size() & 0xFF);
    ep[0x17] = static_cast<std::uint8_t>(table.size() >> 8);
    return ep;
}

Bytes joined(Bytes head, const Bytes &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

enum class Layout {
    SysfsPair,   // NAME is the table; its entry point beside it (ENTRY)
    TableAt0x20, // a 31-byte "_SM_" entry point at 0, the table at 0x20
    Bare,        // the table alone, or behind another kind of entry point at 0x20
};

struct RealTable {
    const char *name;
    const char *entry;
    Layout layout;
    int slots; // type 9 structures the table holds
};

constexpr RealTable kRealTables[] = {
    {"libsmbios_precisiont7600_DMI.bin", "libsmbios_precisiont7600_smbios_entry_point.bin",
     Layout::SysfsPair, 7},
    {"fwupd_ThinkPad_T440s_DMI.bin", "fwupd_ThinkPad_T440s_smbios_entry_point.bin",
     Layout::SysfsPair, 2},
    {"libsmbios_PE1300.smbios.dat", nullptr, Layout::TableAt0x20, 7},
    {"libsmbios_PE1655_blade1.smbios.dat", nullptr, Layout::TableAt0x20, 0},
    {"libsmbios_PE2650.smbios.dat", nullptr, Layout::TableAt0x20, 3},
    {"libsmbios_PE6600.smbios.dat", nullptr, Layout::TableAt0x20, 11},
    {"libsmbios_Precision_390.smbios.dat", nullptr, Layout::TableAt0x20, 6},
    {"libsmbios_latitude_D610.smbios.dat", nullptr, Layout::TableAt0x20, 2},
    {"u-root_satellite_pro_l70_testdata.bin", nullptr, Layout::TableAt0x20, 8},
    {"u-root_smbios_table_ThinkPad_T490.bin", nullptr, Layout::Bare, 2},
    {"go-smbios_ASRock-Single-Ryzen.dmi", nullptr, Layout::Bare, 0},
    {"go-smbios_Dell-PowerEdge-R630-Dual-Xeon.dmi", nullptr, Layout::Bare, 1},
    {"go-smbios_HyperV.dmi", nullptr, Layout::Bare, 0},
    {"go-smbios_SuperMicro-Dual-Xeon.dmi", nullptr, Layout::Bare, 2},
};

Bytes host_image(const RealTable &t) {
    const Bytes file = data_file(t.name);
    switch (t.layout) {
    case Layout::SysfsPair: return joined(data_file(t.entry), file);
    case Layout::TableAt0x20:
        return joined(Bytes(file.begin(), file.begin() + 31),
                      Bytes(file.begin() + 0x20, file.end()));
    case Layout::Bare: {
        // The 3.x dump keeps its table at 0x20 behind the "_SM3_" entry point.
        const bool sm3 = file.size() > 0x20 && std::memcmp(file.data(), "_SM3_", 5) == 0;
        const Bytes table = sm3 ? Bytes(file.begin() + 0x20, file.end()) : file;
        return joined(entry_point_for(table), table);
    }
    }
    return {};
}

class RealTables : public SmbiosTest {};

TEST_F(RealTables, PrintedAsTheFormatsPrint) {
    for (const RealTable &t : kRealTables) {
        SCOPED_TRACE(t.name);
        write_image(root, host_image(t));
        ASSERT_EQ(SmBiosInit(1), 0);
        const auto texts = print_loaded_table();
        for (const auto &[type, both] : texts) {
            EXPECT_EQ(both.printed, both.want) << "type " << type;
        }
        // The table decoded as what it is: its BIOS, system and slot records.
        EXPECT_EQ(texts[0].second.want.rfind("SMBios Info record  (Type 0)\n", 0), 0u);
        EXPECT_EQ(texts[1].second.want.rfind("System Information record  (Type 1)\n", 0), 0u);
        std::size_t slots = 0;
        for (std::size_t at = 0;
             (at = texts[2].second.want.find("System Slot record #", at)) != std::string::npos;
             ++at)
            ++slots;
        EXPECT_EQ(slots, static_cast<std::size_t>(t.slots));
        SmBiosDeinit();
    }
}

// --- records of edge values ---------------------------------------------------

// Every byte of the record drawn, each text field then filled to a drawn
// length (up to a full field with its NUL last) with drawn printable or
// high bytes.
template <typename Record> struct Draw {
    std::mt19937 &rng;
    Record r{};
    explicit Draw(std::mt19937 &g) : rng(g) {
        auto *bytes = reinterpret_cast<unsigned char *>(&r);
        for (std::size_t i = 0; i < sizeof r; ++i)
            bytes[i] = static_cast<unsigned char>(rng());
    }
    template <std::size_t N> void text(char (&field)[N]) {
        const std::size_t len = rng() % N;
        for (std::size_t i = 0; i < len; ++i)
            field[i] = static_cast<char>(0x20 + rng() % 0xE0);
        field[len] = '\0';
    }
};

// Values at the ends of their ranges: all bits clear, all set, then drawn.
template <typename Record> void edge_bytes(Record &r, int round) {
    if (round == 0) std::memset(&r, 0, sizeof r);
    if (round == 1) std::memset(&r, 0xFF, sizeof r);
}

// A record drawn for this round: its bytes, their edge values, then its
// text fields in the order given.
template <typename Record, typename... Texts>
Record drawn(std::mt19937 &rng, int round, Texts Record::*...texts) {
    Draw<Record> d(rng);
    edge_bytes(d.r, round);
    (d.text(d.r.*texts), ...);
    return d.r;
}

TEST(PrinterFormats, RecordsOfEdgeValues) {
    std::mt19937 rng(20240601);
    for (int round = 0; round < 64; ++round) {
        SCOPED_TRACE(round);
        std::vector<SMBIOS_BIOS_INFORMATION> bios;
        std::vector<SMBIOS_SYSTEM_INFORMATION> info;
        std::vector<SMBIOS_SYSTEMSLOT> slots;
        std::vector<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION> devices;
        std::vector<VQSMBIOS_SERV_SYS_ID> ids;
        std::vector<VQSMBIOS_DEVICE_COR> cors;
        std::vector<VQSMBIOS_QVR_RACK_INFO> racks;
        std::vector<SMBIOS_NIC_PORT_MAP_INFO> maps;
        std::vector<VQSMBIOS_FW_INV> fws;
        // Up to 40 records of a kind: the slot text alone then outgrows the
        // printers' buffer several times.
        const int count = round < 2 ? 40 : 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) {
            bios.push_back(drawn(rng, round, &SMBIOS_BIOS_INFORMATION::vendor,
                                 &SMBIOS_BIOS_INFORMATION::version,
                                 &SMBIOS_BIOS_INFORMATION::releaseDate));
            info.push_back(drawn(
                rng, round, &SMBIOS_SYSTEM_INFORMATION::manufacturer,
                &SMBIOS_SYSTEM_INFORMATION::productName, &SMBIOS_SYSTEM_INFORMATION::version,
                &SMBIOS_SYSTEM_INFORMATION::serialNumber, &SMBIOS_SYSTEM_INFORMATION::skuNumber));
            slots.push_back(drawn(rng, round, &SMBIOS_SYSTEMSLOT::slotDesignation));
            devices.push_back(
                drawn(rng, round, &SMBIOS_ONBOARD_DEVICES_EX_INFORMATION::byReference));
            ids.push_back(drawn(rng, round, &VQSMBIOS_SERV_SYS_ID::serverSystemIdStr));
            cors.push_back(drawn(rng, round, &VQSMBIOS_DEVICE_COR::uefiPath,
                                 &VQSMBIOS_DEVICE_COR::uefiName, &VQSMBIOS_DEVICE_COR::Name,
                                 &VQSMBIOS_DEVICE_COR::uefiLoc));
            racks.push_back(drawn(rng, round, &VQSMBIOS_QVR_RACK_INFO::rackName,
                                  &VQSMBIOS_QVR_RACK_INFO::enclosureName,
                                  &VQSMBIOS_QVR_RACK_INFO::enclosureModel,
                                  &VQSMBIOS_QVR_RACK_INFO::enclosureSerialNumber));
            maps.push_back(drawn<SMBIOS_NIC_PORT_MAP_INFO>(rng, round));
            fws.push_back(drawn(rng, round, &VQSMBIOS_FW_INV::fwPackageVerStr));
        }
        const BothTexts all[] = {
            print_each(bios.data(), count, DmiBios_Print, reference::DmiBios_Print),
            print_each(info.data(), count, DmiSystemInfo_print, reference::DmiSystemInfo_print),
            print_both(slots.data(), count, DmiSystemSlot_Print, reference::DmiSystemSlot_Print),
            print_both(devices.data(), count, DmiOnboardDevicesEx_Print,
                       reference::DmiOnboardDevicesEx_Print),
            print_both(ids.data(), 1, DmiVRXServerSystemId_Print,
                       reference::DmiVRXServerSystemId_Print),
            print_both(cors.data(), count, DmiDeviceCorrelation_Print,
                       reference::DmiDeviceCorrelation_Print),
            print_both(racks.data(), count, DmiVRXRackLocation_Print,
                       reference::DmiVRXRackLocation_Print),
            print_both(maps.data(), count, DmiVRXBladePortMap_Print,
                       reference::DmiVRXBladePortMap_Print),
            print_both(fws.data(), count, DmiFWInventory_Print, reference::DmiFWInventory_Print),
        };
        for (const BothTexts &t : all) {
            ASSERT_FALSE(t.want.empty());
            EXPECT_EQ(t.printed, t.want);
        }
    }
}

TEST(PrinterFormats, InOrderWithTheCallersPrintf) {
    // More slot text than the printers' buffer holds, between the caller's
    // own lines: every piece in the order of the calls.
    std::vector<SMBIOS_SYSTEMSLOT> slots(32);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].Header = {9, 0x11, static_cast<uint16_t>(0x900 + i)};
        std::snprintf(slots[i].slotDesignation, sizeof slots[i].slotDesignation,
                      "PCIe Slot %zu of the riser cage behind the second processor", i + 1);
    }
    SMBIOS_BIOS_INFORMATION bios{};
    std::snprintf(bios.vendor, sizeof bios.vendor, "QZ Computing");
    Text want;
    want.printf("before\n");
    reference::DmiSystemSlot_Print(want, slots.data(), 32);
    want.printf("between\n");
    reference::DmiBios_Print(want, &bios);
    want.printf("after\n");
    ASSERT_GT(want.s.size(), 3u * 4096u);
    EXPECT_EQ(captured_stdout([&] {
                  std::printf("before\n");
                  DmiSystemSlot_Print(slots.data(), 32);
                  std::printf("between\n");
                  DmiBios_Print(&bios);
                  std::printf("after\n");
              }),
              want.s);
}

} // namespace
