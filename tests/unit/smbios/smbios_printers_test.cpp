// Text output of the record printers, byte for byte.
#include "smbios_vmw.h"

#include "support/captured_stdout.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using zul::testing::captured_stdout;

// Takes the field by reference to its array, so N is the real capacity and a plain pointer won't
// compile. Text longer than N - 1 characters is cut, and the field is always terminated.
template <std::size_t N> void set(char (&field)[N], const char *text) {
    std::snprintf(field, N, "%s", text);
}

TEST(Printers, SystemSlots) {
    SMBIOS_SYSTEMSLOT s[3] = {};
    for (int i = 0; i < 3; ++i) {
        s[i].Header = {9, 0x11, static_cast<uint16_t>(0x1A + i)};
        set(s[i].slotDesignation, "PCI-E Slot");
        s[i].slotType = 0xB6;
        s[i].dataBusWidth = 13;
        s[i].currentUsage = 4;
        s[i].slotLength = 4;
        s[i].slotID = static_cast<uint16_t>(i + 1);
        s[i].characteristics1 = 0x0C;
        s[i].characteristics2 = 0x01;
        s[i].segmentGroupNum = 0;
        s[i].busNum = 0x3B;
        s[i].devFuncNum = 0x1A;
    }
    const std::string out = captured_stdout([&] { DmiSystemSlot_Print(s, 3); });
    const std::string third = "System Slot record #3  (Type 9)\n"
                              "   Handle              : 0x001C\n"
                              "   Length              : 17\n"
                              "   designation         : PCI-E Slot\n"
                              "   type                : 182\n"
                              "   busDataWidth        : 13\n"
                              "   currentUsage        : 4\n"
                              "   length              : 4\n"
                              "   id                  : 3\n"
                              "   characteristics1    : 0xc\n"
                              "   characteristics2    : 0x1\n"
                              "   segmentGroupNum     : 0x0\n"
                              "   busNum              : 0x3b\n"
                              "   devFuncNum          : 0x1a\n"
                              "\n";
    ASSERT_GE(out.size(), third.size());
    EXPECT_EQ(out.substr(out.size() - third.size()), third);
    EXPECT_EQ(out.find("System Slot record #1  (Type 9)\n   Handle              : 0x001A\n"), 0u);
    EXPECT_EQ(out.size(), 3 * third.size());
}

TEST(Printers, ZeroOrNegativeCountPrintsNothing) {
    SMBIOS_SYSTEMSLOT slot{};
    VQSMBIOS_QVR_RACK_INFO rack{};
    SMBIOS_NIC_PORT_MAP_INFO map{};
    VQSMBIOS_SERV_SYS_ID id{};
    SMBIOS_ONBOARD_DEVICES_EX_INFORMATION dev{};
    VQSMBIOS_DEVICE_COR cor{};
    VQSMBIOS_FW_INV fw{};
    for (int count : {0, -1}) {
        EXPECT_EQ(captured_stdout([&] {
                      DmiSystemSlot_Print(&slot, count);
                      DmiVRXRackLocation_Print(&rack, count);
                      DmiVRXBladePortMap_Print(&map, count);
                      DmiVRXServerSystemId_Print(&id, count);
                      DmiOnboardDevicesEx_Print(&dev, count);
                      DmiDeviceCorrelation_Print(&cor, count);
                      DmiFWInventory_Print(&fw, count);
                  }),
                  "");
    }
}

TEST(Printers, Bios) {
    SMBIOS_BIOS_INFORMATION b{};
    set(b.vendor, "QZ Computing");
    set(b.version, "U46");
    set(b.releaseDate, "03/01/2024");
    b.address = 0xF000;
    b.romSize = 16384;
    for (int i = 0; i < 8; ++i)
        b.characteristics[i] = static_cast<uint8_t>(0x10 * i);
    b.extCharacteristics1 = 0x83;
    b.extCharacteristics2 = 0x1F;
    EXPECT_EQ(captured_stdout([&] { DmiBios_Print(&b); }),
              "SMBios Info record  (Type 0)\n"
              "   vendor                 : QZ Computing\n"
              "   version                : U46\n"
              "   releaseDate            : 03/01/2024\n"
              "   address                : 0xf000\n"
              "   romSize                : 16384\n"
              "   characteristics[0]     : 0x0\n"
              "   characteristics[1]     : 0x10\n"
              "   characteristics[2]     : 0x20\n"
              "   characteristics[3]     : 0x30\n"
              "   characteristics[4]     : 0x40\n"
              "   characteristics[5]     : 0x50\n"
              "   characteristics[6]     : 0x60\n"
              "   characteristics[7]     : 0x70\n"
              "   extCharacteristics1    : 0x83\n"
              "   extCharacteristics2    : 0x1f\n"
              "\n");
}

TEST(Printers, SystemInfoEndsWithSku) {
    SMBIOS_SYSTEM_INFORMATION s{};
    set(s.manufacturer, "QZ");
    set(s.productName, "Tessarin DL380");
    set(s.version, "Rev A");
    set(s.serialNumber, "QZS0042A17");
    set(s.systemUUID, "00112233-4455-6677-8899-aabbccddeeff");
    s.wakeupType = 6;
    set(s.skuNumber, "TR4200-S01");
    set(s.family, "Tessarin");
    EXPECT_EQ(captured_stdout([&] {
                  DmiSystemInfo_print(&s);
                  std::printf("next\n");
              }),
              "System Information record  (Type 1)\n"
              "   Manufacturer     : QZ\n"
              "   Product Name     : Tessarin DL380\n"
              "   Version          : Rev A\n"
              "   SerialNumber     : QZS0042A17\n"
              "   Wakeup Type      : 6\n"
              "   SKU              : TR4200-S01\n"
              "next\n");
}

TEST(Printers, RackLocation) {
    VQSMBIOS_QVR_RACK_INFO r{};
    set(r.rackName, "Rack A7");
    set(r.enclosureName, "Enclosure 3");
    set(r.enclosureModel, "c7000");
    r.enclosureBayNumber = 200;
    r.totalEnclosureBays = 16;
    r.usedEnclosureBays = 9;
    set(r.enclosureSerialNumber, "ENC1");
    EXPECT_EQ(captured_stdout([&] { DmiVRXRackLocation_Print(&r, 1); }),
              "   totalEnclosureBays     : 16\n"
              "   usedEnclosureBays      : 9\n"
              "   rackName               : Rack A7\n"
              "   enclosureName          : Enclosure 3\n"
              "   enclosureModel         : c7000\n"
              "   enclosureBayNumber     : 200\n"
              "   enclosureSerialNumber  : ENC1\n"
              "\n");
}

TEST(Printers, ServerSystemIdOnlyForOneRecord) {
    VQSMBIOS_SERV_SYS_ID ids[2] = {};
    set(ids[0].serverSystemIdStr, "$0E11");
    set(ids[1].serverSystemIdStr, "other");
    EXPECT_EQ(captured_stdout([&] { DmiVRXServerSystemId_Print(ids, 1); }),
              "   serverSystemIdStr          : $0E11\n");
    EXPECT_EQ(captured_stdout([&] { DmiVRXServerSystemId_Print(ids, 2); }), "");
}

TEST(Printers, OnboardDevices) {
    SMBIOS_ONBOARD_DEVICES_EX_INFORMATION d{};
    d.Header = {41, 11, 0x2901};
    set(d.byReference, "Onboard NIC 01");
    d.byDeviceType = 5;
    d.byDevEnabled = 1;
    d.byDevTypeInstance = 1;
    d.wSegment = 0x10;
    d.byBusNumber = 0x02;
    d.byDeviceNumber = 3;
    d.byFunctionNumber = 2;
    EXPECT_EQ(captured_stdout([&] { DmiOnboardDevicesEx_Print(&d, 1); }),
              "Onboard Devices Extended Information record #1  (Type 41)\n"
              "   Handle                : 0x2901\n"
              "   Reference Designation : Onboard NIC 01\n"
              "   Device Type           : 0x5\n"
              "   Device Enabled        : 0x1\n"
              "   Device Type Instance  : 0x1\n"
              "   segmentNum            : 0x10\n"
              "   busNum                : 0x2\n"
              "   devNum                : 0x3\n"
              "   FuncNum               : 0x2\n"
              "\n");
}

TEST(Printers, DeviceCorrelation) {
    VQSMBIOS_DEVICE_COR d{};
    d.Header = {203, 34, 0xCB00};
    d.devHandle = 0x0900;
    d.smbusHandle = 0xFFFE;
    d.pciVendor = 0x14E4;
    d.pciDevice = 0x16D7;
    d.pciSubVen = 0x1590;
    d.pciSubDev = 0x00D2;
    d.pciClass = 2;
    d.pciSubClass = 0x80;
    d.parentHandle = 0xFFFF;
    d.flags = 1;
    d.devType = 3;
    d.devLoc = 1;
    d.devInst = 1;
    d.devSubInst = 0;
    d.bay = 0xFF;
    d.enc = 0xFE;
    set(d.uefiPath, "PciRoot(0x0)");
    set(d.uefiName, "NIC.Slot.1");
    set(d.Name, "NIC in Slot 1");
    set(d.uefiLoc, "PCI-E Slot 1");
    d.map2dev = 0x1A;
    EXPECT_EQ(captured_stdout([&] { DmiDeviceCorrelation_Print(&d, 1); }),
              "Device Correlation record #1  (Type 203)\n"
              "   Handle                : 0xCB00\n"
              "   Device Handle         : 0x0900\n"
              "   SMBus Handle          : 0xFFFE\n"
              "   PCI Vendor ID         : 0x14E4\n"
              "   PCI Device ID         : 0x16D7\n"
              "   PCI SubVendor ID      : 0x1590\n"
              "   PCI SubDevice ID      : 0x00D2\n"
              "   PCI Class Code        : 0x2\n"
              "   PCI SubClass Code     : 0x80\n"
              "   Parent Handle         : 0xFFFF\n"
              "   Flags                 : 0x0001\n"
              "   Device Type           : 0x3\n"
              "   Device Location       : 0x1\n"
              "   Device Instance       : 0x1\n"
              "   Device SubInstance    : 0x0\n"
              "   Bay                   : 0xff\n"
              "   Enclosure             : 0xfe\n"
              "   AssociatedType9Handle : 0x001A\n"
              "   UEFI Device Path      : PciRoot(0x0)\n"
              "   UEFI DevicStructrdName: NIC.Slot.1\n"
              "   UEFI Device Name      : NIC in Slot 1\n"
              "   UEFI Location         : PCI-E Slot 1\n"
              "\n");
}

TEST(Printers, FirmwareInventory) {
    VQSMBIOS_FW_INV f[2] = {};
    f[0].Header = {240, 11, 0xF000};
    f[0].devHandle = 0xCB00;
    f[0].fwPackageVer = 0x10;
    set(f[0].fwPackageVerStr, "2.3.1");
    f[1].Header = {240, 11, 0xF001};
    f[1].fwPackageVer = 0xDEADBEEF;
    set(f[1].fwPackageVerStr, "x");
    EXPECT_EQ(captured_stdout([&] { DmiFWInventory_Print(f, 2); }),
              "Firmware Inventory record #1  (Type 240)\n"
              "   Handle                : 0xF000\n"
              "   Device Handle         : 0xCB00\n"
              "   FW Package Version    : 0x00000010\n"
              "   FW Package Version Str: 2.3.1\n"
              "\n"
              "Firmware Inventory record #2  (Type 240)\n"
              "   Handle                : 0xF001\n"
              "   Device Handle         : 0x0000\n"
              "   FW Package Version    : 0xDEADBEEF\n"
              "   FW Package Version Str: x\n"
              "\n");
}

// --- blade port map --------------------------------------------------------

SMBIOS_NIC_PORT_MAP_INFO port_map(uint8_t b0, uint8_t b1) {
    // Everything not set below stays zero, so apart from connector 0, port 0, each port entry
    // prints as unconnected.
    SMBIOS_NIC_PORT_MAP_INFO m{};
    m.Header = {222, 0x26, 0xDE00};
    m.byGbxTableVersion = 0x1A;
    m.byIOBays = 2;
    // Writes the entry as raw bytes instead of through its members, so the tests pin down which
    // bits in memory each printed value comes from.
    auto *bytes = reinterpret_cast<uint8_t *>(&m.GbxConnectorEntry[0].PortMap[0]);
    bytes[0] = b0;
    bytes[1] = b1;
    return m;
}

// The block of connector entry 0, port entry 0.
std::string first_port(const std::string &out) {
    // The result is the text between the headings of port 0 and port 1, both excluded. It relies
    // on ports being printed in ascending order. If either heading is missing the result is empty,
    // which matches none of the expected blocks and so fails the test.
    const std::string head = " GbxConnectorEntry [0] portMap[0]:\n";
    const auto at = out.find(head);
    const auto next = out.find(" GbxConnectorEntry [0] portMap[1]:\n");
    if (at == std::string::npos || next == std::string::npos) return "";
    return out.substr(at + head.size(), next - at - head.size());
}

// The two raw bytes of a port entry and the exact lines they must produce.
struct PortCase {
    uint8_t b0, b1;
    const char *lines;
};
class PortMapPrint : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortMapPrint, Entry) {
    SMBIOS_NIC_PORT_MAP_INFO m = port_map(GetParam().b0, GetParam().b1);
    EXPECT_EQ(first_port(captured_stdout([&] { DmiVRXBladePortMap_Print(&m, 1); })),
              GetParam().lines);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PortMapPrint,
    ::testing::Values(PortCase{0x23, 0x85,
                               "   MEZZ Port Number   3\n"
                               "   Switch Port Connects to MEZZ# 2\n"
                               "   Port Offset from SVB bay   5\n"
                               "   Bay Width:  Double Wide\n"},
                      PortCase{0xF1, 0x65,
                               "   MEZZ Port Number   1\n"
                               "   Switch Port Connects to Embedded Device on Virtual MEZZ\n"
                               "   Port Offset from SVB bay   5\n"
                               "   Bay Width:  Single Wide\n"},
                      PortCase{0x50, 0x00,
                               "   MEZZ Port Number   0\n"
                               "   Reserved Value\n"
                               "   Port Offset from SVB bay   0\n"
                               "   Bay Width:  Single Wide\n"},
                      PortCase{0x0F, 0xFF,
                               "   MEZZ Port Number   3\n"
                               "   Not Connected\n"
                               "   Port Offset from SVB bay   31\n"
                               "   Bay Width:  Double Wide\n"}));

TEST(Printers, PortMapRecordLayout) {
    SMBIOS_NIC_PORT_MAP_INFO m[2] = {port_map(0x00, 0x00), port_map(0x00, 0x00)};
    m[1].byGbxTableVersion = 0x2B;
    m[1].byIOBays = 4;
    const std::string out = captured_stdout([&] { DmiVRXBladePortMap_Print(m, 2); });
    std::string entry;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            entry += " GbxConnectorEntry [" + std::to_string(i) + "] portMap[" + std::to_string(j) +
                     "]:\n" +
                     "   MEZZ Port Number   0\n   Not Connected\n"
                     "   Port Offset from SVB bay   0\n   Bay Width:  Single Wide\n";
        }
    }
    EXPECT_EQ(out, "   GbxTableVersion            : 0x1a\n"
                   "   Total GbXEntries           : 2\n"
                   "   recordCount 2, maxgbxconnectorentry 4, maxbays 8\n" +
                       entry +
                       "   GbxTableVersion            : 0x2b\n"
                       "   Total GbXEntries           : 4\n"
                       "   recordCount 2, maxgbxconnectorentry 4, maxbays 8\n" +
                       entry);
}

} // namespace
