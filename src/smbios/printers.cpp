// SMBIOS record printers: one labelled field per line on standard output.
#include "smbios_vmw.h"

#include <cstdio>

namespace {

// Prints SMBIOS records that have already been decoded as labelled text on standard output. The
// functions take the typed arrays that getSmbiosRecordsByType fills and read them without changing
// or freeing them, so the block stays with the caller. That fetch leaves its pointer null when the
// table has no record of the type, and every printer answers null with no output at all. Where a
// count is taken, it must not exceed the number of records in the array, since nothing here can
// check it.
constexpr int kSlotType = 9;
constexpr int kBiosType = 0;
constexpr int kSystemInfoType = 1;
constexpr int kOnboardType = 41;
// These numbers only appear in the headings; they don't select or verify anything. A record of
// another type passed through a cast would still be printed under this number, so they have to
// agree with the type the caller fetched.
constexpr int kCorrelationType = 203;
constexpr int kFwInventoryType = 240;

// Prints five lines for one port: the heading, the port number, one line chosen from the
// connection value, the offset and the bay width. Both indexes in the heading count from 0, unlike
// the record numbers elsewhere, which start at 1.
void print_port_map_entry(int connector, int port, const NIC_PORT_MAP_ENTRY &e) {
    std::printf(" GbxConnectorEntry [%d] portMap[%d]:\n", connector, port);
    std::printf("   MEZZ Port Number   %d\n", e.mezzPortNumber);
    // The value is sorted into ranges, and the order of the tests matters because each one relies
    // on the earlier ones having failed: 0 is unconnected, 1 to 4 name a MEZZ, 5 to 14 are
    // reserved, and 15 upwards means an embedded device. So 4 prints "MEZZ# 4", while 5 prints
    // "Reserved Value" and its number is lost.
    const int connection = e.connection;
    if (connection == 0) {
        std::printf("   Not Connected\n");
    } else if (connection <= 4) {
        std::printf("   Switch Port Connects to MEZZ# %d\n", connection);
    } else if (connection <= 14) {
        std::printf("   Reserved Value\n");
    } else {
        std::printf("   Switch Port Connects to Embedded Device on Virtual MEZZ\n");
    }
    std::printf("   Port Offset from SVB bay   %d\n", e.portOffsetFromSVBBay);
    // Any nonzero width counts as double. Both texts serve as the format string itself, so a
    // percent sign added to either would be taken as a conversion.
    std::printf(e.bayWidth ? "   Bay Width:  Double Wide\n" : "   Bay Width:  Single Wide\n");
}

} // namespace

extern "C" {

// A count of zero or less prints nothing, since the loop never starts.
void DmiSystemSlot_Print(PSMBIOS_SYSTEMSLOT systemSlots, int slotCount) {
    if (systemSlots == nullptr) return;
    for (int i = 0; i < slotCount; ++i) {
        const SMBIOS_SYSTEMSLOT &s = systemSlots[i];
        // Records are numbered from 1 in array order, which is the order of the structures in the
        // table, so index 0 prints as #1.
        std::printf("System Slot record #%d  (Type %d)\n", i + 1, kSlotType);
        // Handles are padded to four hex digits, so 0x2A shows as 0x002A and can be matched by eye
        // with the handles other records refer to.
        std::printf("   Handle              : 0x%04X\n", s.Header.wHandle);
        std::printf("   Length              : %u\n", s.Header.byLength);
        std::printf("   designation         : %s\n", s.slotDesignation);
        std::printf("   type                : %u\n", s.slotType);
        std::printf("   busDataWidth        : %u\n", s.dataBusWidth);
        std::printf("   currentUsage        : %u\n", s.currentUsage);
        // This is the slot's own length code; the "Length" line above is the size in the structure
        // header.
        std::printf("   length              : %u\n", s.slotLength);
        std::printf("   id                  : %u\n", s.slotID);
        std::printf("   characteristics1    : 0x%x\n", s.characteristics1);
        std::printf("   characteristics2    : 0x%x\n", s.characteristics2);
        std::printf("   segmentGroupNum     : 0x%x\n", s.segmentGroupNum);
        std::printf("   busNum              : 0x%x\n", s.busNum);
        // Device and function are shown as one undivided value. In the usual PCI packing, device 3
        // function 1 is 3 * 8 + 1, printed as 0x19.
        std::printf("   devFuncNum          : 0x%x\n", s.devFuncNum);
        std::printf("\n");
    }
}

// Takes no count: only the first record is printed, even if the caller's array holds more.
void DmiBios_Print(PSMBIOS_BIOS_INFORMATION biosInfo) {
    if (biosInfo == nullptr) return;
    const SMBIOS_BIOS_INFORMATION &b = *biosInfo;
    std::printf("SMBios Info record  (Type %d)\n", kBiosType);
    std::printf("   vendor                 : %s\n", b.vendor);
    std::printf("   version                : %s\n", b.version);
    std::printf("   releaseDate            : %s\n", b.releaseDate);
    std::printf("   address                : 0x%x\n", b.address);
    std::printf("   romSize                : %u\n", b.romSize);
    // The elements are printed one by one in index order and not joined into a single number. The
    // bound is a literal, so it has to follow the array if its size changes.
    for (int i = 0; i < 8; ++i) {
        std::printf("   characteristics[%d]     : 0x%x\n", i, b.characteristics[i]);
    }
    std::printf("   extCharacteristics1    : 0x%x\n", b.extCharacteristics1);
    std::printf("   extCharacteristics2    : 0x%x\n", b.extCharacteristics2);
    std::printf("\n");
}

// Like DmiBios_Print this shows the first record only, but it ends without a blank line, so
// whatever is printed next follows directly.
void DmiSystemInfo_print(PSMBIOS_SYSTEM_INFORMATION systemInfo) {
    if (systemInfo == nullptr) return;
    const SMBIOS_SYSTEM_INFORMATION &s = *systemInfo;
    std::printf("System Information record  (Type %d)\n", kSystemInfoType);
    std::printf("   Manufacturer     : %s\n", s.manufacturer);
    std::printf("   Product Name     : %s\n", s.productName);
    std::printf("   Version          : %s\n", s.version);
    std::printf("   SerialNumber     : %s\n", s.serialNumber);
    std::printf("   Wakeup Type      : %u\n", s.wakeupType);
    std::printf("   SKU              : %s\n", s.skuNumber);
}

// Records have no heading or number here; the blank line after each is all that separates them.
void DmiVRXRackLocation_Print(PVQSMBIOS_QVR_RACK_INFO pQvrRack, int count) {
    if (pQvrRack == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_QVR_RACK_INFO &r = pQvrRack[i];
        std::printf("   totalEnclosureBays     : %u\n", r.totalEnclosureBays);
        std::printf("   usedEnclosureBays      : %u\n", r.usedEnclosureBays);
        std::printf("   rackName               : %s\n", r.rackName);
        std::printf("   enclosureName          : %s\n", r.enclosureName);
        std::printf("   enclosureModel         : %s\n", r.enclosureModel);
        std::printf("   enclosureBayNumber     : %d\n", r.enclosureBayNumber);
        std::printf("   enclosureSerialNumber  : %s\n", r.enclosureSerialNumber);
        std::printf("\n");
    }
}

void DmiVRXBladePortMap_Print(PSMBIOS_NIC_PORT_MAP_INFO pPortMap, int count) {
    if (pPortMap == nullptr) return;
    for (int r = 0; r < count; ++r) {
        const SMBIOS_NIC_PORT_MAP_INFO &m = pPortMap[r];
        std::printf("   GbxTableVersion            : 0x%x\n", m.byGbxTableVersion);
        std::printf("   Total GbXEntries           : %d\n", m.byIOBays);
        // Repeated for every record although its values don't change between records: the caller's
        // count and the two compiled-in array bounds.
        std::printf("   recordCount %d, maxgbxconnectorentry %d, maxbays %d\n", count,
                    SMBIOS_MAX_GBX_CONNECTOR_ENTRIES, SMBIOS_MAX_PORTMAP_ENTRIES);
        // Walks the full fixed arrays, whatever entry count the record reported above, so unused
        // entries are printed too. An entry left zeroed by the allocation shows as "Not
        // Connected".
        for (int i = 0; i < SMBIOS_MAX_GBX_CONNECTOR_ENTRIES; ++i) {
            for (int j = 0; j < SMBIOS_MAX_PORTMAP_ENTRIES; ++j) {
                print_port_map_entry(i, j, m.GbxConnectorEntry[i].PortMap[j]);
            }
        }
    }
}

void DmiVRXServerSystemId_Print(PVQSMBIOS_SERV_SYS_ID pServSysId, int count) {
    if (pServSysId == nullptr) return;
    // Exactly one record is expected. With a count of 2 nothing is printed, not even the first
    // record, and the caller gets no sign of it.
    if (count != 1) return;
    std::printf("   serverSystemIdStr          : %s\n", pServSysId->serverSystemIdStr);
}

void DmiOnboardDevicesEx_Print(PSMBIOS_ONBOARD_DEVICES_EX_INFORMATION pDevice, int count) {
    if (pDevice == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const SMBIOS_ONBOARD_DEVICES_EX_INFORMATION &d = pDevice[i];
        std::printf("Onboard Devices Extended Information record #%d  (Type %d)\n", i + 1,
                    kOnboardType);
        std::printf("   Handle                : 0x%04X\n", d.Header.wHandle);
        std::printf("   Reference Designation : %s\n", d.byReference);
        std::printf("   Device Type           : 0x%x\n", d.byDeviceType);
        std::printf("   Device Enabled        : 0x%x\n", d.byDevEnabled);
        std::printf("   Device Type Instance  : 0x%x\n", d.byDevTypeInstance);
        // Segment, bus, device and function come as separate fields here, whereas
        // DmiSystemSlot_Print shows the last two combined.
        std::printf("   segmentNum            : 0x%x\n", d.wSegment);
        std::printf("   busNum                : 0x%x\n", d.byBusNumber);
        std::printf("   devNum                : 0x%x\n", d.byDeviceNumber);
        std::printf("   FuncNum               : 0x%x\n", d.byFunctionNumber);
        std::printf("\n");
    }
}

void DmiDeviceCorrelation_Print(PVQSMBIOS_DEVICE_COR pDevice, int count) {
    if (pDevice == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_DEVICE_COR &d = pDevice[i];
        std::printf("Device Correlation record #%d  (Type %d)\n", i + 1, kCorrelationType);
        std::printf("   Handle                : 0x%04X\n", d.Header.wHandle);
        // The handles in this record are printed as plain numbers; the structures they point to
        // are not looked up.
        std::printf("   Device Handle         : 0x%04X\n", d.devHandle);
        std::printf("   SMBus Handle          : 0x%04X\n", d.smbusHandle);
        std::printf("   PCI Vendor ID         : 0x%04X\n", d.pciVendor);
        std::printf("   PCI Device ID         : 0x%04X\n", d.pciDevice);
        std::printf("   PCI SubVendor ID      : 0x%04X\n", d.pciSubVen);
        std::printf("   PCI SubDevice ID      : 0x%04X\n", d.pciSubDev);
        std::printf("   PCI Class Code        : 0x%x\n", d.pciClass);
        std::printf("   PCI SubClass Code     : 0x%x\n", d.pciSubClass);
        std::printf("   Parent Handle         : 0x%04X\n", d.parentHandle);
        std::printf("   Flags                 : 0x%04X\n", d.flags);
        std::printf("   Device Type           : 0x%x\n", d.devType);
        std::printf("   Device Location       : 0x%x\n", d.devLoc);
        std::printf("   Device Instance       : 0x%x\n", d.devInst);
        std::printf("   Device SubInstance    : 0x%x\n", d.devSubInst);
        std::printf("   Bay                   : 0x%x\n", d.bay);
        std::printf("   Enclosure             : 0x%x\n", d.enc);
        std::printf("   AssociatedType9Handle : 0x%04X\n", d.map2dev);
        std::printf("   UEFI Device Path      : %s\n", d.uefiPath);
        std::printf("   UEFI DevicStructrdName: %s\n", d.uefiName);
        std::printf("   UEFI Device Name      : %s\n", d.Name);
        std::printf("   UEFI Location         : %s\n", d.uefiLoc);
        std::printf("\n");
    }
}

void DmiFWInventory_Print(PVQSMBIOS_FW_INV pFWInventory, int count) {
    if (pFWInventory == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_FW_INV &f = pFWInventory[i];
        std::printf("Firmware Inventory record #%d  (Type %d)\n", i + 1, kFwInventoryType);
        std::printf("   Handle                : 0x%04X\n", f.Header.wHandle);
        std::printf("   Device Handle         : 0x%04X\n", f.devHandle);
        // Padded to eight hex digits so that leading zeros stay visible: 0x1020003 prints as
        // 0x01020003. The text form on the next line is a separate field, not derived from this
        // number.
        std::printf("   FW Package Version    : 0x%08X\n", f.fwPackageVer);
        std::printf("   FW Package Version Str: %s\n", f.fwPackageVerStr);
        std::printf("\n");
    }
}

} // extern "C"
