// The OEM drive inventory structures (type 242) of the loaded table: serial
// number, model, firmware and location texts, as their strings hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zul::smbios {

inline constexpr std::uint8_t kDriveInventoryType = 242;
// byLength of the layout the library knows; the string numbers of the
// serial, model, firmware and location texts lie at these offsets.
inline constexpr std::uint8_t kDriveInventoryLength = 0x2C;
inline constexpr std::size_t kDriveSerialField = 0x27;
inline constexpr std::size_t kDriveModelField = 0x28;
inline constexpr std::size_t kDriveFirmwareField = 0x29;
inline constexpr std::size_t kDriveLocationField = 0x2A;

// The texts point into the loaded table: void after SmBiosDeinit. A string
// number 0, or one past the structure's last string, is an empty text.
struct DriveTexts {
    std::string_view serial, model, firmware, location;
};

struct DriveInventory {
    std::uint16_t handle = 0;
    std::uint8_t length = 0; // byLength as the structure gives it
    // The texts of a structure whose formatted area holds the known layout
    // (byLength 0x2C, or more: a later layout that appends fields) and lies
    // inside the table. A shorter one holds no string numbers where the
    // layout has them (what lies there belongs to its string set), so it
    // has no texts; neither has one cut by the table end.
    std::optional<DriveTexts> texts;
};

// Every type 242 structure of the loaded table, in table order (none when
// nothing is loaded). Reads in place: nothing is cleaned or changed.
std::vector<DriveInventory> drive_inventory();

} // namespace zul::smbios
