#include "smbios_image.h"

#include "harness.h"

#include <cstring>

namespace zul::testing::smbios {

Structure &Structure::u8(std::uint8_t v) {
    fields_.push_back(v);
    return *this;
}
// Low byte first, as SMBIOS stores numbers: 0x16D7 becomes D7 16. The wider writers split into
// halves the same way, so 0x00020301 becomes 01 03 02 00.
Structure &Structure::u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    return u8(static_cast<std::uint8_t>(v >> 8));
}
Structure &Structure::u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    return u16(static_cast<std::uint16_t>(v >> 16));
}
Structure &Structure::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    return u32(static_cast<std::uint32_t>(v >> 32));
}
Structure &Structure::bytes(const Bytes &v) {
    fields_.insert(fields_.end(), v.begin(), v.end());
    return *this;
}
// The field holds only the string's number, counted from 1, which is the list's size after the
// append; the text itself follows the fields in encode. Equal texts are not shared and get a
// number each. Text should not be empty, since its lone zero byte would read as the end of the
// strings.
Structure &Structure::str(std::string_view text) {
    strings_.emplace_back(text);
    return u8(static_cast<std::uint8_t>(strings_.size()));
}
// Writes a string number without adding a string or checking that it exists, so a field can hold 0
// (no string) or share another field's string.
Structure &Structure::str_number(std::uint8_t number) { return u8(number); }
// Adds a string that no field names. It still takes a number, so the next str gets one higher.
Structure &Structure::extra_string(std::string_view text) {
    strings_.emplace_back(text);
    return *this;
}
// Cuts or zero-pads the fields to fit a total length that includes the 4-byte header: 0x1B leaves
// 23 field bytes. Call it after the field writers, since fields added later are still written but
// not counted in the fixed length. Below 4 no fields remain, yet encode still writes the whole
// header.
Structure &Structure::length(std::uint8_t byLength) {
    fields_.resize(byLength < 4 ? 0 : byLength - 4u, 0);
    length_ = byLength;
    return *this;
}
// Changes the length byte alone, so it can disagree with the fields really written.
Structure &Structure::raw_length(std::uint8_t byLength) {
    length_ = byLength;
    return *this;
}
// Replaces the whole string section, terminators included. Strings added by str keep their numbers
// in the fields but are not written.
Structure &Structure::raw_strings(const Bytes &v) {
    raw_strings_ = v;
    return *this;
}

// Header plus fields, cut to one byte: 252 field bytes would give 0.
std::uint8_t Structure::formatted_length() const {
    return static_cast<std::uint8_t>(4 + fields_.size());
}

Bytes Structure::encode() const {
    Bytes out;
    // Reserving first also keeps g++ 12 at -O3 from a false stringop-overread
    // warning on the inserts below.
    std::size_t size = 4 + fields_.size() + 2;
    if (raw_strings_) size += raw_strings_->size();
    for (const auto &s : strings_)
        size += s.size() + 1;
    out.reserve(size);
    out.push_back(type_);
    out.push_back(length_.value_or(formatted_length()));
    out.push_back(static_cast<std::uint8_t>(handle_));
    out.push_back(static_cast<std::uint8_t>(handle_ >> 8));
    out.insert(out.end(), fields_.begin(), fields_.end());
    // Raw strings go out exactly as given, with no zero bytes added, so a test can leave the
    // section unterminated.
    if (raw_strings_) {
        out.insert(out.end(), raw_strings_->begin(), raw_strings_->end());
        return out;
    }
    for (const auto &s : strings_) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    // The section ends with two zero bytes. With strings, the first is the last string's own
    // terminator; without any, it has to be added here.
    if (strings_.empty()) out.push_back(0);
    out.push_back(0);
    return out;
}

// Encodes at once, so later changes to the structure do not reach the image.
Image &Image::add(const Structure &s) {
    const Bytes b = s.encode();
    table_.insert(table_.end(), b.begin(), b.end());
    return *this;
}

Bytes Image::table() const { return table_; }

// Lays out anchor_offset zero bytes, the entry point, the gap and then the table.
Bytes Image::bytes(const EntryPointOptions &opts) const {
    Bytes ep(0x1F, 0);
    std::memcpy(ep.data(), "_SM_", 4);
    ep[0x05] = opts.eps_length;
    ep[0x06] = 2;
    ep[0x07] = 8;
    ep[0x08] = 0x00;
    ep[0x09] = 0x01;
    std::memcpy(ep.data() + 0x10, "_DMI_", 5);
    // The field has 16 bits, so without an override a table of 65536 bytes or more states its
    // length modulo 65536.
    const auto len = opts.table_length.value_or(static_cast<std::uint16_t>(table_.size()));
    ep[0x16] = static_cast<std::uint8_t>(len);
    ep[0x17] = static_cast<std::uint8_t>(len >> 8);
    const std::uint32_t addr = 0x000F0000;
    for (int i = 0; i < 4; ++i)
        ep[0x18 + i] = static_cast<std::uint8_t>(addr >> (8 * i));
    ep[0x1E] = 0x28;
    // Summed while the checksum byte is still 0, so each other field must be set before this. The
    // good checksum makes all 31 bytes add up to 0 modulo 256.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < ep.size(); ++i)
        sum = static_cast<std::uint8_t>(sum + ep[i]);
    ep[0x04] = static_cast<std::uint8_t>(opts.good_checksum ? (0x100 - sum) & 0xFF : 0x5A);

    // With offset 16, eps_length 0x1F and no gap, the anchor is at 16 and the table at 47. An
    // eps_length below 0x1F with no gap makes the resize cut the entry point's tail.
    Bytes out(opts.anchor_offset, 0);
    out.insert(out.end(), ep.begin(), ep.end());
    // The table starts eps_length bytes after the anchor, whatever the
    // entry point's own size.
    out.resize(opts.anchor_offset + opts.eps_length + opts.gap, 0);
    out.insert(out.end(), table_.begin(), table_.end());
    return out;
}

// Has no fields or strings, so it encodes to six bytes: 7F 04, the handle and two zeros.
Structure end_of_table(std::uint16_t handle) { return Structure(127, handle); }

namespace {

// The first three UUID fields are stored low byte first, so this reads as
// 00112233-4455-6677-8899-AABBCCDDEEFF.
Bytes uuid_bytes() {
    return {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
}

// devfn packs the device in bits 7..3 and the function in 2..0: 0x08 is device 1, function 0.
Structure slot(std::uint16_t handle, std::string_view name, std::uint16_t id, std::uint8_t bus,
               std::uint8_t devfn) {
    return Structure(9, handle)
        .str(name)
        .u8(0xB6) // slot type: PCI Express Gen 3
        .u8(0x0D) // data bus width: x16
        .u8(0x04) // current usage: in use
        .u8(0x04) // slot length: long
        .u16(id)
        .u8(0x04)    // characteristics 1: 3.3 V
        .u8(0x01)    // characteristics 2: PME
        .u16(0x0000) // segment group
        .u8(bus)
        .u8(devfn);
}

// device_handle names the slot or onboard device the record describes. The name is stored twice,
// as strings 2 and 3, which makes loc string 4.
Structure correlation(std::uint16_t handle, std::uint16_t device_handle, std::uint16_t vendor,
                      std::uint16_t device, std::string_view path, std::string_view name,
                      std::string_view loc, std::uint16_t map2dev) {
    return Structure(203, handle)
        .u16(device_handle)
        .u16(0xFFFE) // SMBus handle
        .u16(vendor)
        .u16(device)
        .u16(vendor) // subsystem vendor
        .u16(0x0001) // subsystem device
        .u8(0x02)    // class: network
        .u8(0x00)    // subclass: Ethernet
        .u16(0xFFFF) // parent handle
        .u16(0x0001) // flags
        .u8(0x03)    // device type
        .u8(0x01)    // location
        .u8(0x01)    // instance
        .u8(0x00)    // sub-instance
        .u8(0xFF)    // bay
        .u8(0xFF)    // enclosure
        .str(path)
        .str(name)
        .str(name)
        .str(loc)
        .u16(map2dev);
}

// cor_handle is the handle of a correlation record, not of the slot. The number and the text are
// independent; neither is derived from the other.
Structure firmware(std::uint16_t handle, std::uint16_t cor_handle, std::uint32_t version,
                   std::string_view text) {
    return Structure(240, handle).u16(cor_handle).u32(version).str(text);
}

// Gives 16 bytes per entry, two for each of 8 ports. Entry 1, port 3 becomes 0x23 0x84: connection
// 2, port number 3, then double wide with offset 4. Ports 4 to 7 repeat the numbers 0 to 3. The
// connection has four bits, so count can be at most 15.
Bytes port_map_entries(int count) {
    Bytes out;
    for (int e = 0; e < count; ++e) {
        for (int p = 0; p < 8; ++p) {
            // byte 0: connection in bits 7..4, port number in 1..0
            out.push_back(static_cast<std::uint8_t>(((e + 1) << 4) | (p & 3)));
            // byte 1: offset in 4..0, double wide for odd ports
            out.push_back(static_cast<std::uint8_t>((p & 1 ? 0x80 : 0x00) | (p + e)));
        }
    }
    return out;
}

void add_server_base(Image &img) {
    img.add(Structure(0, 0x0000)
                .str("QZ Computing")
                .str("QZF v2.14")
                .u16(0xF000)
                .str("03/01/2024")
                .u8(0xFF)
                .bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
                .u8(0x83)
                .u8(0x1F)
                .u8(2)
                .u8(62)
                .u8(6)
                .u8(10));
    img.add(Structure(1, 0x0100)
                .str("QZ")
                .str("Tessarin TR-4200 Mk2")
                .str("Rev A")
                .str("QZS0042A17")
                .bytes(uuid_bytes())
                .u8(0x06)
                .str("TR4200-S01")
                .str("Tessarin"));
    img.add(slot(0x0900, "PCI-E Slot 1", 1, 0x12, 0x00));
    img.add(slot(0x0901, "PCI-E Slot 2", 2, 0x37, 0x08));
    img.add(Structure(41, 0x2900)
                .str("Onboard NIC 01")
                .u8(0x85) // enabled, Ethernet
                .u8(1)
                .u16(0)
                .u8(0x02)
                .u8(0x00));
    img.add(Structure(41, 0x2901)
                .str("Embedded SATA Controller #1")
                .u8(0x89) // enabled, SATA
                .u8(1)
                .u16(0)
                .u8(0x00)
                .u8(0xB8));
    img.add(Structure(195, 0xC300).str("QZSYS4200"));
    img.add(correlation(0xCB00, 0x0900, 0x14E4, 0x16D7, "PciRoot(0x0)/Pci(0x1,0x0)",
                        "NIC in Slot 1", "PCI-E Slot 1", 0x0900));
    img.add(correlation(0xCB01, 0x2900, 0x8086, 0x1572, "PciRoot(0x0)/Pci(0x1C,0x0)",
                        "Onboard NIC 01", "Onboard NIC 01", 0xFFFF));
    img.add(Structure(204, 0xCC00)
                .str("Rack A7")
                .str("Enclosure 3")
                .str("QZ Enclosure Model 6")
                .str("12")
                .u8(16)
                .u8(9)
                .str("ENC0012345"));
    img.add(Structure(222, 0xDE00).u8(0x01).u8(0xEE).bytes(port_map_entries(2)));
    img.add(firmware(0xF000, 0xCB00, 0x00020301, "2.3.1"));
    img.add(firmware(0xF001, 0xCB01, 0x01000010, "1.0.16 LOM"));
    img.add(drive_structure(0xF200, "S3EVNX0K123456", "Port=1I:Box=1:Bay=1"));
    img.add(drive_structure(0xF201, "S3EVNX0K654321", "Port=1I:Box=1:Bay=2"));
    img.add(drive_structure(0xF202, "QZN1920A00117", "NVMe Box=3:Bay=1", "QZ-NVMe-1920", "N2.1.0"));
    img.add(drive_structure(0xF203, "QZN1920A00342", "NVMe Box=3:Bay=2", "QZ-NVMe-1920", "N2.0.4"));
}

} // namespace

Structure drive_structure(std::uint16_t handle, std::optional<std::string_view> serial,
                          std::string_view location, std::string_view model,
                          std::string_view firmware) {
    Structure d(242, handle);
    d.u16(0x0300)
        .u8(0x02)                   // drive type
        .u64(0x5000C500A1B2C3D4ull) // drive identifier
        .u32(960000)                // capacity
        .bytes(Bytes(16, 0))        // power-on hours
        .u8(0)                      // reserved
        .u8(0)                      // power state
        .u8(0x03)                   // form factor
        .u8(0x01);                  // health
    if (serial) {
        d.str(*serial);
    } else {
        d.str_number(0);
    }
    return d.str(model).str(firmware).str(location).str("Not Encrypted");
}

Image supported_server() {
    Image img;
    add_server_base(img);
    img.add(end_of_table());
    return img;
}

// The target is for the table alone, without the entry point. A round takes well under 400 bytes,
// so the result ends a little below the target. A target smaller than the base gives just the base
// and the end marker.
Image supported_server_of_size(std::size_t target_bytes) {
    Image img;
    add_server_base(img);
    std::uint16_t n = 0;
    // Each round adds a slot, its correlation record and its firmware record.
    while (img.table().size() + 400 < target_bytes && n < 0x0FFF) {
        // The limit on n keeps the handle ranges from 0x1000, 0x5000 and 0x9000 apart from each
        // other and from the base records. Slot numbers start at 3 because the base has 1 and 2.
        // The bus number repeats after 128 rounds.
        const std::uint16_t h = static_cast<std::uint16_t>(0x1000 + n);
        img.add(slot(h, "PCI-E Slot " + std::to_string(n + 3), static_cast<std::uint16_t>(n + 3),
                     static_cast<std::uint8_t>(0x40 + (n & 0x7F)), 0x00));
        img.add(correlation(static_cast<std::uint16_t>(0x5000 + n), h, 0x15B3, 0x1017,
                            "PciRoot(0x0)/Pci(0x3,0x0)", "Adapter " + std::to_string(n),
                            "PCI-E Slot " + std::to_string(n + 3), h));
        img.add(firmware(static_cast<std::uint16_t>(0x9000 + n),
                         static_cast<std::uint16_t>(0x5000 + n), 0x0E1C0000u + n, "14.28.0"));
        ++n;
    }
    img.add(end_of_table());
    return img;
}

void write_image(const TempRoot &root, const Bytes &image) {
    root.write(kImagePath, as_string(image));
}

// Built from the range, so zero bytes inside the image do not end the string.
std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

Bytes from_string(std::string_view s) { return Bytes(s.begin(), s.end()); }

} // namespace zul::testing::smbios
