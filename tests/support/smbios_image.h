// Builder of SMBIOS images for tests: an entry point followed by a table of
// structures, each written as its header, its formatted fields in order and
// its string set, so that a test reads like the structure it is about.
//
//   Image image;
//   image.add(Structure(1, 0x0100).str("QZ Systems").str("Q-100").str("1.0").str("SN1")
//                 .bytes(uuid).u8(6).str("SKU").str("Tessarin"));
//   write_image(root, image.bytes());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::testing {

class TempRoot;

namespace smbios {

using Bytes = std::vector<std::uint8_t>;

// The host path of the SMBIOS image device.
inline constexpr const char *kImagePath = "/vmfs/devices/char/mem/smbios";

// One raw structure. Fields are appended in order after the 4-byte header;
// str() appends the text to the string set and its number as the field.
class Structure {
  public:
    Structure(std::uint8_t type, std::uint16_t handle) : type_(type), handle_(handle) {}

    Structure &u8(std::uint8_t v);
    Structure &u16(std::uint16_t v);
    Structure &u32(std::uint32_t v);
    Structure &u64(std::uint64_t v);
    Structure &bytes(const Bytes &v);
    // A string field: the text joins the string set, the field holds its number.
    Structure &str(std::string_view text);
    // A string field holding a raw number (0 for "no string", or one that
    // names no string of the set).
    Structure &str_number(std::uint8_t number);
    // A string of the set that no field names.
    Structure &extra_string(std::string_view text);
    // Makes the formatted area byLength bytes long: the fields are cut (or
    // padded with zeros) to it, and the string set follows it. The strings
    // of cut fields stay in the set.
    Structure &length(std::uint8_t byLength);
    // Writes this byLength without changing what follows the header (a
    // structure whose length byte does not match its bytes).
    Structure &raw_length(std::uint8_t byLength);
    // Replaces the whole string set (including its closing NULs) by raw bytes.
    Structure &raw_strings(const Bytes &v);

    std::uint8_t formatted_length() const;
    Bytes encode() const;

  private:
    std::uint8_t type_;
    std::uint16_t handle_;
    Bytes fields_;
    std::vector<std::string> strings_;
    std::optional<std::uint8_t> length_;
    std::optional<Bytes> raw_strings_;
};

struct EntryPointOptions {
    std::size_t anchor_offset = 0;             // where "_SM_" goes in the image
    std::uint8_t eps_length = 0x1F;            // byEPSLength
    std::optional<std::uint16_t> table_length; // wSTLength; default: the real length
    std::size_t gap = 0;                       // bytes between the entry point and the table
    bool good_checksum = true;
};

class Image {
  public:
    Image &add(const Structure &s);
    // The structure table alone.
    Bytes table() const;
    // Entry point at anchor_offset, table at anchor_offset + eps_length + gap.
    Bytes bytes(const EntryPointOptions &opts = {}) const;

  private:
    Bytes table_;
};

// The standard end-of-table structure (type 127).
Structure end_of_table(std::uint16_t handle = 0xFEFF);

// A drive inventory structure (type 242) of the known layout (byLength
// 0x2C); serial nullopt: a drive whose serial string number is 0.
Structure drive_structure(std::uint16_t handle, std::optional<std::string_view> serial,
                          std::string_view location, std::string_view model = "QZ-SSD-960",
                          std::string_view firmware = "HPD4");

// A realistic image of a supported server: BIOS, System Information
// (manufacturer with "QZ", family "Tessarin"), slots, onboard devices, the
// OEM records 195, 203, 204, 222, 240 and 242, and the end structure.
Image supported_server();
// The same image padded with more slot, correlation and firmware records
// until its table is about target_bytes long (for speed measurements).
Image supported_server_of_size(std::size_t target_bytes);

// Writes image bytes to the image device under the root.
void write_image(const TempRoot &root, const Bytes &image);
std::string as_string(const Bytes &b);
Bytes from_string(std::string_view s);

} // namespace smbios
} // namespace zul::testing
