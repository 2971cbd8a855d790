// SMBIOS record printers: one labelled field per line on standard output.
// Each call gathers its text and writes it to stdout's stream at once
// (StdoutText): numbers as printf's %d/%u, 0x%x and 0x%04X/0x%08X give them.
#include "smbios_vmw.h"

#include "smbios/text_out.h"

namespace {

using zul::smbios::StdoutText;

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

void print_port_map_entry(StdoutText &out, int connector, int port, const NIC_PORT_MAP_ENTRY &e) {
    out.text(" GbxConnectorEntry [").dec(connector).text("] portMap[").dec(port).text("]:\n");
    out.text("   MEZZ Port Number   ").dec(e.mezzPortNumber).text("\n");
    const int connection = e.connection;
    if (connection == 0) {
        out.text("   Not Connected\n");
    } else if (connection <= 4) {
        out.text("   Switch Port Connects to MEZZ# ").dec(connection).text("\n");
    } else if (connection <= 14) {
        out.text("   Reserved Value\n");
    } else {
        out.text("   Switch Port Connects to Embedded Device on Virtual MEZZ\n");
    }
    out.text("   Port Offset from SVB bay   ").dec(e.portOffsetFromSVBBay).text("\n");
    out.text(e.bayWidth ? "   Bay Width:  Double Wide\n" : "   Bay Width:  Single Wide\n");
}

// "0x%04X", the form of handles and PCI identifiers.
StdoutText &hex4(StdoutText &out, std::uint16_t v) { return out.text("0x").hex_upper(v, 4); }

} // namespace

extern "C" {

void DmiSystemSlot_Print(PSMBIOS_SYSTEMSLOT systemSlots, int slotCount) {
    if (systemSlots == nullptr) return;
    StdoutText out;
    for (int i = 0; i < slotCount; ++i) {
        const SMBIOS_SYSTEMSLOT &s = systemSlots[i];
        out.text("System Slot record #").dec(i + 1).text("  (Type ").dec(kSlotType).text(")\n");
        hex4(out.text("   Handle              : "), s.Header.wHandle).text("\n");
        out.text("   Length              : ").dec(s.Header.byLength).text("\n");
        out.text("   designation         : ").field(s.slotDesignation).text("\n");
        out.text("   type                : ").dec(s.slotType).text("\n");
        out.text("   busDataWidth        : ").dec(s.dataBusWidth).text("\n");
        out.text("   currentUsage        : ").dec(s.currentUsage).text("\n");
        out.text("   length              : ").dec(s.slotLength).text("\n");
        out.text("   id                  : ").dec(s.slotID).text("\n");
        out.text("   characteristics1    : 0x").hex(s.characteristics1).text("\n");
        out.text("   characteristics2    : 0x").hex(s.characteristics2).text("\n");
        out.text("   segmentGroupNum     : 0x").hex(s.segmentGroupNum).text("\n");
        out.text("   busNum              : 0x").hex(s.busNum).text("\n");
        out.text("   devFuncNum          : 0x").hex(s.devFuncNum).text("\n");
        out.text("\n");
    }
}

void DmiBios_Print(PSMBIOS_BIOS_INFORMATION biosInfo) {
    if (biosInfo == nullptr) return;
    const SMBIOS_BIOS_INFORMATION &b = *biosInfo;
    StdoutText out;
    out.text("SMBios Info record  (Type ").dec(kBiosType).text(")\n");
    out.text("   vendor                 : ").field(b.vendor).text("\n");
    out.text("   version                : ").field(b.version).text("\n");
    out.text("   releaseDate            : ").field(b.releaseDate).text("\n");
    out.text("   address                : 0x").hex(b.address).text("\n");
    out.text("   romSize                : ").dec(b.romSize).text("\n");
    for (int i = 0; i < 8; ++i) {
        out.text("   characteristics[").dec(i).text("]     : 0x").hex(b.characteristics[i]);
        out.text("\n");
    }
    out.text("   extCharacteristics1    : 0x").hex(b.extCharacteristics1).text("\n");
    out.text("   extCharacteristics2    : 0x").hex(b.extCharacteristics2).text("\n");
    out.text("\n");
}

void DmiSystemInfo_print(PSMBIOS_SYSTEM_INFORMATION systemInfo) {
    if (systemInfo == nullptr) return;
    const SMBIOS_SYSTEM_INFORMATION &s = *systemInfo;
    StdoutText out;
    out.text("System Information record  (Type ").dec(kSystemInfoType).text(")\n");
    out.text("   Manufacturer     : ").field(s.manufacturer).text("\n");
    out.text("   Product Name     : ").field(s.productName).text("\n");
    out.text("   Version          : ").field(s.version).text("\n");
    out.text("   SerialNumber     : ").field(s.serialNumber).text("\n");
    out.text("   Wakeup Type      : ").dec(s.wakeupType).text("\n");
    out.text("   SKU              : ").field(s.skuNumber).text("\n");
}

void DmiVRXRackLocation_Print(PVQSMBIOS_QVR_RACK_INFO pQvrRack, int count) {
    if (pQvrRack == nullptr) return;
    StdoutText out;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_QVR_RACK_INFO &r = pQvrRack[i];
        out.text("   totalEnclosureBays     : ").dec(r.totalEnclosureBays).text("\n");
        out.text("   usedEnclosureBays      : ").dec(r.usedEnclosureBays).text("\n");
        out.text("   rackName               : ").field(r.rackName).text("\n");
        out.text("   enclosureName          : ").field(r.enclosureName).text("\n");
        out.text("   enclosureModel         : ").field(r.enclosureModel).text("\n");
        out.text("   enclosureBayNumber     : ").dec(r.enclosureBayNumber).text("\n");
        out.text("   enclosureSerialNumber  : ").field(r.enclosureSerialNumber).text("\n");
        out.text("\n");
    }
}

void DmiVRXBladePortMap_Print(PSMBIOS_NIC_PORT_MAP_INFO pPortMap, int count) {
    if (pPortMap == nullptr) return;
    StdoutText out;
    for (int r = 0; r < count; ++r) {
        const SMBIOS_NIC_PORT_MAP_INFO &m = pPortMap[r];
        out.text("   GbxTableVersion            : 0x").hex(m.byGbxTableVersion).text("\n");
        out.text("   Total GbXEntries           : ").dec(m.byIOBays).text("\n");
        out.text("   recordCount ").dec(count).text(", maxgbxconnectorentry ");
        out.dec(SMBIOS_MAX_GBX_CONNECTOR_ENTRIES).text(", maxbays ");
        out.dec(SMBIOS_MAX_PORTMAP_ENTRIES).text("\n");
        for (int i = 0; i < SMBIOS_MAX_GBX_CONNECTOR_ENTRIES; ++i) {
            for (int j = 0; j < SMBIOS_MAX_PORTMAP_ENTRIES; ++j) {
                print_port_map_entry(out, i, j, m.GbxConnectorEntry[i].PortMap[j]);
            }
        }
    }
}

void DmiVRXServerSystemId_Print(PVQSMBIOS_SERV_SYS_ID pServSysId, int count) {
    if (pServSysId == nullptr) return;
    if (count != 1) return;
    StdoutText out;
    out.text("   serverSystemIdStr          : ").field(pServSysId->serverSystemIdStr).text("\n");
}

void DmiOnboardDevicesEx_Print(PSMBIOS_ONBOARD_DEVICES_EX_INFORMATION pDevice, int count) {
    if (pDevice == nullptr) return;
    StdoutText out;
    for (int i = 0; i < count; ++i) {
        const SMBIOS_ONBOARD_DEVICES_EX_INFORMATION &d = pDevice[i];
        out.text("Onboard Devices Extended Information record #").dec(i + 1);
        out.text("  (Type ").dec(kOnboardType).text(")\n");
        hex4(out.text("   Handle                : "), d.Header.wHandle).text("\n");
        out.text("   Reference Designation : ").field(d.byReference).text("\n");
        out.text("   Device Type           : 0x").hex(d.byDeviceType).text("\n");
        out.text("   Device Enabled        : 0x").hex(d.byDevEnabled).text("\n");
        out.text("   Device Type Instance  : 0x").hex(d.byDevTypeInstance).text("\n");
        out.text("   segmentNum            : 0x").hex(d.wSegment).text("\n");
        out.text("   busNum                : 0x").hex(d.byBusNumber).text("\n");
        out.text("   devNum                : 0x").hex(d.byDeviceNumber).text("\n");
        out.text("   FuncNum               : 0x").hex(d.byFunctionNumber).text("\n");
        out.text("\n");
    }
}

void DmiDeviceCorrelation_Print(PVQSMBIOS_DEVICE_COR pDevice, int count) {
    if (pDevice == nullptr) return;
    StdoutText out;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_DEVICE_COR &d = pDevice[i];
        out.text("Device Correlation record #").dec(i + 1);
        out.text("  (Type ").dec(kCorrelationType).text(")\n");
        hex4(out.text("   Handle                : "), d.Header.wHandle).text("\n");
        hex4(out.text("   Device Handle         : "), d.devHandle).text("\n");
        hex4(out.text("   SMBus Handle          : "), d.smbusHandle).text("\n");
        hex4(out.text("   PCI Vendor ID         : "), d.pciVendor).text("\n");
        hex4(out.text("   PCI Device ID         : "), d.pciDevice).text("\n");
        hex4(out.text("   PCI SubVendor ID      : "), d.pciSubVen).text("\n");
        hex4(out.text("   PCI SubDevice ID      : "), d.pciSubDev).text("\n");
        out.text("   PCI Class Code        : 0x").hex(d.pciClass).text("\n");
        out.text("   PCI SubClass Code     : 0x").hex(d.pciSubClass).text("\n");
        hex4(out.text("   Parent Handle         : "), d.parentHandle).text("\n");
        hex4(out.text("   Flags                 : "), d.flags).text("\n");
        out.text("   Device Type           : 0x").hex(d.devType).text("\n");
        out.text("   Device Location       : 0x").hex(d.devLoc).text("\n");
        out.text("   Device Instance       : 0x").hex(d.devInst).text("\n");
        out.text("   Device SubInstance    : 0x").hex(d.devSubInst).text("\n");
        out.text("   Bay                   : 0x").hex(d.bay).text("\n");
        out.text("   Enclosure             : 0x").hex(d.enc).text("\n");
        hex4(out.text("   AssociatedType9Handle : "), d.map2dev).text("\n");
        out.text("   UEFI Device Path      : ").field(d.uefiPath).text("\n");
        out.text("   UEFI DevicStructrdName: ").field(d.uefiName).text("\n");
        out.text("   UEFI Device Name      : ").field(d.Name).text("\n");
        out.text("   UEFI Location         : ").field(d.uefiLoc).text("\n");
        out.text("\n");
    }
}

void DmiFWInventory_Print(PVQSMBIOS_FW_INV pFWInventory, int count) {
    if (pFWInventory == nullptr) return;
    StdoutText out;
    for (int i = 0; i < count; ++i) {
        const VQSMBIOS_FW_INV &f = pFWInventory[i];
        out.text("Firmware Inventory record #").dec(i + 1);
        out.text("  (Type ").dec(kFwInventoryType).text(")\n");
        hex4(out.text("   Handle                : "), f.Header.wHandle).text("\n");
        hex4(out.text("   Device Handle         : "), f.devHandle).text("\n");
        out.text("   FW Package Version    : 0x").hex_upper(f.fwPackageVer, 8).text("\n");
        out.text("   FW Package Version Str: ").field(f.fwPackageVerStr).text("\n");
        out.text("\n");
    }
}

} // extern "C"
