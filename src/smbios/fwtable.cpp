// Firmware correlation table: firmware inventory records (type 240) joined
// by handle with device correlation records (203) and the PCI location of
// slot (9) or onboard-device (41) records.
#include "smbios_vmw.h"

#include "base/owned.h"
#include "smbios/fwtable.h"
#include "smbios/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// The module owns this table. Null with a count of 0 means that none was built or that building it
// found nothing to join.
ZUL_FW_TBL *pZulFwTable = nullptr;
int zulFwCount = 0;

// One fetched array of decoded records, released on every path.
template <typename Record> class Records {
  public:
    // The type number must be the one whose decoded layout is Record: the cast below takes the
    // block as it comes. A failed fetch leaves an empty object rather than an error.
    explicit Records(int type) {
        unsigned char *block = nullptr;
        if (getSmbiosRecordsByType(type, &block, &count_) == 0) {
            data_.reset(reinterpret_cast<Record *>(block));
        } else {
            count_ = 0;
        }
    }

    bool empty() const { return !data_ || count_ <= 0; }
    // An empty fetch counts as 0, which makes begin() equal to end(), so a loop over it does
    // nothing. getFwTable relies on this when only one of slots and onboard devices exists.
    int size() const { return empty() ? 0 : count_; }
    const Record *begin() const { return data_.get(); }
    const Record *end() const { return data_.get() + size(); }

  private:
    zul::base::UniqueFree<Record> data_;
    int count_ = 0;
};

// A copy would own the same block and free it a second time.
static_assert(!std::is_copy_constructible_v<Records<SMBIOS_SYSTEMSLOT>>);

template <std::size_t N, std::size_t M> void copy_field(char (&dst)[N], const char (&src)[M]) {
    zul::smbios::copy_text(dst, N, src);
}

// The PCI location of the slot or onboard device with that handle. Slots
// come first; within a kind the last record with the handle wins.
void locate(ZUL_FW_TBL &entry, std::uint16_t handle, const Records<SMBIOS_SYSTEMSLOT> &slots,
            const Records<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION> &onboard) {
    bool in_slot = false;
    for (const auto &s : slots) {
        if (s.Header.wHandle != handle) continue;
        entry.busNumber = s.busNum;
        // Device and function share one byte: 0x1A >> 3 is device 3, and 0x1A & 7 is function 2.
        entry.deviceNumber = static_cast<std::uint8_t>(s.devFuncNum >> 3);
        entry.functionNumber = static_cast<std::uint8_t>(s.devFuncNum & 0x07);
        in_slot = true;
    }
    // Onboard devices are searched only when no slot matched. If they do not match either, the
    // entry keeps the location it had.
    if (in_slot) return;
    for (const auto &d : onboard) {
        if (d.Header.wHandle != handle) continue;
        entry.busNumber = d.byBusNumber;
        entry.deviceNumber = d.byDeviceNumber;
        entry.functionNumber = d.byFunctionNumber;
    }
}

} // namespace

namespace zul::smbios {

// To build again, call release_module_fw_table first: getFwTable overwrites the pointer without
// freeing the old table.
void build_module_fw_table() { getFwTable(&pZulFwTable, &zulFwCount); }

void release_module_fw_table() {
    std::free(pZulFwTable);
    // Clearing the pointer lets a second release do nothing and makes getFwVersionfromBios return
    // early. Pointers handed out by getZulFwTable are dead from here on.
    pZulFwTable = nullptr;
    zulFwCount = 0;
}

} // namespace zul::smbios

extern "C" {

// Builds a new table that the caller owns and releases with free(). Both results are cleared
// first, so each early return leaves null and 0.
void getFwTable(ZUL_FW_TBL **pFwTable, int *pFwCount) {
    if (pFwTable == nullptr) return;
    *pFwTable = nullptr;
    if (pFwCount != nullptr) *pFwCount = 0;

    const Records<VQSMBIOS_FW_INV> inventory(240);
    if (inventory.empty()) return;
    const Records<VQSMBIOS_DEVICE_COR> correlation(203);
    if (correlation.empty()) return;
    const Records<SMBIOS_SYSTEMSLOT> slots(9);
    const Records<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION> onboard(41);
    // One of the two kinds is enough to go on; without both, no entry could get a PCI location.
    if (slots.empty() && onboard.empty()) return;

    // The zeroed memory matters: an entry whose device handle matches no correlation record keeps
    // empty names and a location of 0, and still counts.
    auto *table = static_cast<ZUL_FW_TBL *>(
        std::calloc(static_cast<std::size_t>(inventory.size()), sizeof(ZUL_FW_TBL)));
    if (table == nullptr) return;

    int i = 0;
    for (const auto &fw : inventory) {
        ZUL_FW_TBL &entry = table[i++];
        copy_field(entry.fwPackageVerStr, fw.fwPackageVerStr);
        for (const auto &cor : correlation) {
            // The search does not stop at a match, so if several correlation records share the
            // handle, the names of the last one stay.
            if (cor.Header.wHandle != fw.devHandle) continue;
            copy_field(entry.Name, cor.Name);
            copy_field(entry.uefiLoc, cor.uefiLoc);
            locate(entry, cor.devHandle, slots, onboard);
        }
    }
    *pFwTable = table;
    if (pFwCount != nullptr) *pFwCount = inventory.size();
}

// Lends the module's table, unlike getFwTable: the caller must not free it. If either pointer is
// null, neither result is written.
void getZulFwTable(ZUL_FW_TBL **pFwTable, int *pFwCount) {
    if (pFwTable == nullptr || pFwCount == nullptr) return;
    *pFwTable = pZulFwTable;
    *pFwCount = zulFwCount;
}

// Copies the version of the first entry with this bus and device; the function number plays no
// part. Without a match pFwVersion is left as it was, so the caller should set it beforehand.
void getFwVersionfromBios(uint8_t bus, uint8_t device, char *pFwVersion) {
    if (pFwVersion == nullptr || pZulFwTable == nullptr) return;
    for (int i = 0; i < zulFwCount; ++i) {
        const ZUL_FW_TBL &e = pZulFwTable[i];
        if (e.busNumber == bus && e.deviceNumber == device) {
            // The limit is the size of the table's own field, so the caller's buffer must be at
            // least that large.
            std::snprintf(pFwVersion, sizeof e.fwPackageVerStr, "%s", e.fwPackageVerStr);
            return;
        }
    }
}

void ZulFwTable_Print(PZUL_FW_TBL pFwTbl, int count) {
    if (pFwTbl == nullptr) return;
    // Entries are numbered from 1 in the output, hence the i - 1 below. A count of 0 or less
    // prints nothing.
    for (int i = 1; i <= count; ++i) {
        const ZUL_FW_TBL &e = pFwTbl[i - 1];
        std::printf("ZUL Firmware Table Entry [%d]\n", i);
        std::printf("   FW Package Version Str: %s\n", e.fwPackageVerStr);
        std::printf("   Device Name:            %s\n", e.Name);
        std::printf("   Device UEFI Path:       %s\n", e.uefiLoc);
        std::printf("   PCI Bus Number:         0x%x\n", e.busNumber);
        std::printf("   PCI Device Number:      0x%x\n", e.deviceNumber);
        std::printf("   PCI Funciton Number:    0x%x\n", e.functionNumber);
        std::printf("\n");
    }
}

} // extern "C"
