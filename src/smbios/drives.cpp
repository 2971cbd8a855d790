#include "smbios/drives.h"

#include "smbios/image.h"
#include "smbios_vmw.h"

namespace zul::smbios {

namespace {

std::string_view text_of(u_char *record, std::uint8_t number) {
    return reinterpret_cast<const char *>(SmbGetStringByNumber(record, number));
}

} // namespace

std::vector<DriveInventory> drive_inventory() {
    std::vector<DriveInventory> drives;
    const TableView table = loaded_table();
    u_char *record = nullptr;
    while (SmbGetRecord(&record) == 1) {
        const auto at = table.offset_of(record);
        if (!at) break;
        const RawStructure s(table, *at);
        if (s.type() != kDriveInventoryType) continue;
        DriveInventory d;
        d.handle = s.handle();
        d.length = s.length();
        // The whole formatted area and the start of the string set lie
        // inside the table: a longer layout cut after the known fields, or
        // one whose string set would start past the end, has no texts, as
        // one cut inside the known fields.
        if (d.length >= kDriveInventoryLength && table.length - *at > d.length) {
            d.texts = DriveTexts{text_of(record, s.u8(kDriveSerialField)),
                                 text_of(record, s.u8(kDriveModelField)),
                                 text_of(record, s.u8(kDriveFirmwareField)),
                                 text_of(record, s.u8(kDriveLocationField))};
        }
        drives.push_back(d);
    }
    return drives;
}

} // namespace zul::smbios
