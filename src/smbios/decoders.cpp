// SMBIOS record decoders: raw structures of the loaded table into decoded
// records of fixed layout.
//
// A decoder only accepts a structure that lies inside the loaded table: the
// table's bounds are what keeps every field and string read inside the bytes
// that were loaded. A pointer anywhere else is refused like a null one.
#include "smbios_vmw.h"

#include "smbios/image.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using zul::smbios::copy_text;
using zul::smbios::RawStructure;
using zul::smbios::TableView;

// Also stands for a string that is empty or cannot be found, so the decoders can copy the result
// of _toString without a null test.
constexpr const char *kUndefined = "Undefined";

// Offsets of the raw fields.
namespace bios {
constexpr std::size_t kVendor = 0x04, kVersion = 0x05, kAddress = 0x06, kReleaseDate = 0x08,
                      kRomSize = 0x09, kCharacteristics = 0x0A, kExt1 = 0x12, kExt2 = 0x13;
constexpr std::uint8_t kExtMinLength = 0x14;
} // namespace bios
namespace sysinfo {
constexpr std::size_t kManufacturer = 0x04, kProduct = 0x05, kVersion = 0x06, kSerial = 0x07,
                      kUuid = 0x08, kWakeup = 0x18, kSku = 0x19, kFamily = 0x1A;
// Each limit is the offset of the last field its group reads, and the length has to be greater
// than it: the wakeup byte at 0x18 needs a structure of at least 0x19 bytes.
constexpr std::uint8_t kStringsMinLength = 0x07, kUuidMinLength = 0x18, kSkuMinLength = 0x1A;
} // namespace sysinfo
namespace slot {
constexpr std::size_t kDesignation = 0x04, kType = 0x05, kBusWidth = 0x06, kUsage = 0x07,
                      kLength = 0x08, kId = 0x09, kChar1 = 0x0B, kChar2 = 0x0C, kSegment = 0x0D,
                      kBus = 0x0F, kDevFunc = 0x10;
constexpr std::uint8_t kPciMinLength = 0x0D;
} // namespace slot
namespace rack {
constexpr std::size_t kRackName = 0x04, kEnclosureName = 0x05, kModel = 0x06, kBay = 0x07,
                      kTotal = 0x08, kUsed = 0x09, kSerial = 0x0A;
// The offset of the serial number, the last field read; the length must exceed it.
constexpr std::uint8_t kMinLength = 0x0A;
constexpr std::size_t kBayTextWidth = 128;
} // namespace rack
namespace portmap {
constexpr std::size_t kVersion = 0x04, kEntries = 0x06, kEntrySize = 16;
// A length above this covers the version byte and reaches at least the start of the entries at
// offset 6.
constexpr std::uint8_t kMinLength = 0x05;
} // namespace portmap

// The port map decoder copies 16 raw bytes straight over an entry, so a change to the struct that
// adds padding or a field has to fail here.
static_assert(sizeof(GBX_CONNECTOR_ENTRY) == portmap::kEntrySize);
static_assert(sizeof(NIC_PORT_MAP_ENTRY) == 2);

// A raw structure handed to a decoder, with the resolution of its strings.
class Source {
  public:
    // The only way to get a Source, as the constructor is private. The pointer is turned into an
    // offset within the table; one that has no offset gives nothing, and the decoder then leaves
    // before it writes to the record.
    static std::optional<Source> of(char *data) {
        const TableView table = zul::smbios::loaded_table();
        const auto at = table.offset_of(data);
        if (!at) return std::nullopt;
        return Source(table, *at, data);
    }

    const RawStructure &raw() const { return raw_; }
    std::uint8_t length() const { return raw_.length(); }

    // The string whose number is the byte at field.
    void text(std::size_t field, char *dest, std::size_t width) const {
        // The strings begin directly behind the formatted part, so the length of the structure is
        // also the offset at which _toString starts to count. A missing string arrives in dest as
        // "Undefined".
        copy_text(dest, width, _toString(data_, raw_.length(), raw_.u8(field)));
    }

    SMBIOS_HEADER header() const {
        SMBIOS_HEADER h{};
        h.byType = raw_.type();
        h.byLength = raw_.length();
        h.wHandle = raw_.handle();
        return h;
    }

  private:
    // Both members stand for the same structure: raw_ serves the reads of fields, data_ is the
    // pointer that _toString wants.
    Source(TableView table, std::size_t offset, char *data) : raw_(table, offset), data_(data) {}
    RawStructure raw_;
    char *data_;
};

// The index counts whole records, not bytes. Nothing here knows the size of the caller's array, so
// the caller must provide room for index + 1 records of this type.
template <typename Record> Record &record_at(unsigned char *pRecord, int index) {
    return reinterpret_cast<Record *>(pRecord)[index];
}

// The width is deduced from the array, so it cannot drift from the size of the field.
template <std::size_t N> void put_text(char (&field)[N], const char *text) {
    copy_text(field, N, text);
}

std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }
std::uint16_t swap16(std::uint16_t v) { return __builtin_bswap16(v); }

void format_uuid(const RawStructure &raw, char *out, std::size_t width) {
    const std::size_t u = sysinfo::kUuid;
    std::uint32_t time_low = raw.u32(u + offsetof(RFC4122uuid_t, time_low));
    std::uint16_t time_mid = raw.u16(u + offsetof(RFC4122uuid_t, time_mid));
    std::uint16_t time_hi = raw.u16(u + offsetof(RFC4122uuid_t, time_hi_and_version));
    // Firmware that stored the first three fields big-endian shows it in the
    // version word read little-endian.
    const std::uint16_t magic = time_hi;
    // The second mask is the first with its two bytes swapped. A word of 0xD011 gives 0x1010 under
    // the first mask and 0xD011 under the second, so the three fields are swapped and the word
    // prints as 11d0. A word of 0x11D0 meets the first mask in full and stays as it is.
    if (magic != 0 && (magic & 0x11D0) != 0x11D0 && (magic & 0xD011) == 0xD011) {
        time_low = swap32(time_low);
        time_mid = swap16(time_mid);
        time_hi = swap16(time_hi);
    }
    // The last eight bytes are read and printed one at a time, so the byte order question above
    // does not touch them.
    std::array<std::uint8_t, 8> tail{};
    for (std::size_t i = 0; i < tail.size(); ++i) {
        tail[i] = raw.u8(u + offsetof(RFC4122uuid_t, clock_seq_hi_and_reserved) + i);
    }
    // The text takes 36 characters and the terminator; a smaller width cuts it short but still
    // ends it with a NUL.
    std::snprintf(out, width, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", time_low,
                  time_mid, time_hi, tail[0], tail[1], tail[2], tail[3], tail[4], tail[5], tail[6],
                  tail[7]);
}

} // namespace

extern "C" {

// Finds string number str of the structure at data, where length is the size of its formatted
// part. The result points into the loaded table: the caller must not free it, and it is of use
// only as long as that table stays loaded.
const char *_toString(char *data, int length, uint8_t str) {
    if (str == 0) return kUndefined;
    const TableView table = zul::smbios::loaded_table();
    const auto at = table.offset_of(data);
    if (!at || length < 0) return kUndefined;
    // String numbers count from 1, so number 3 is reached by skipping two strings. Number 0 has
    // returned above, which keeps str - 1 from going negative.
    const auto pos = zul::smbios::skip_strings(table, *at + static_cast<std::size_t>(length),
                                               static_cast<unsigned>(str - 1));
    // A first byte of 0 means there is no text at this place, which is reported like a missing
    // string.
    if (!pos || table.base[*pos] == 0) return kUndefined;
    // Cleaned in place: the table keeps printable ASCII only. The double NUL
    // behind the table ends the loop at the latest.
    for (unsigned char *p = table.base + *pos; *p != 0; ++p) {
        // A tab (0x09) or a byte such as 0xB0 becomes a dot, while the space and '~' stay. A
        // second call for the same string finds nothing left to change.
        if (*p < 0x20 || *p > 0x7E) *p = '.';
    }
    return reinterpret_cast<const char *>(table.base + *pos);
}

// Returns -1 for a null argument or a pointer outside the table, with the record untouched, and 0
// otherwise. The other decoders that return an int follow the same rule.
int DmiBios_Decode(unsigned char *pRecord, char *data, int index) {
    if (pRecord == nullptr || data == nullptr) return -1;
    const auto src = Source::of(data);
    if (!src) return -1;
    const RawStructure &raw = src->raw();
    auto &rec = record_at<SMBIOS_BIOS_INFORMATION>(pRecord, index);
    rec.Header = src->header();
    src->text(bios::kVendor, rec.vendor, sizeof rec.vendor);
    src->text(bios::kVersion, rec.version, sizeof rec.version);
    src->text(bios::kReleaseDate, rec.releaseDate, sizeof rec.releaseDate);
    rec.address = raw.u16(bios::kAddress);
    // The raw byte counts blocks of 64 KB less one: 0x0F gives 64 * 16 = 1024. The largest, 0xFF,
    // gives 16384, which still fits 16 bits.
    rec.romSize = static_cast<std::uint16_t>(64u * (raw.u8(bios::kRomSize) + 1u));
    for (std::size_t i = 0; i < sizeof rec.characteristics; ++i) {
        rec.characteristics[i] = raw.u8(bios::kCharacteristics + i);
    }
    if (src->length() > bios::kExtMinLength) {
        rec.extCharacteristics1 = raw.u8(bios::kExt1);
        rec.extCharacteristics2 = raw.u8(bios::kExt2);
    }
    return 0;
}

int DmiSystemInfo_decode(unsigned char *pRecord, char *data, int index) {
    if (pRecord == nullptr || data == nullptr) return -1;
    const auto src = Source::of(data);
    if (!src) return -1;
    const RawStructure &raw = src->raw();
    auto &rec = record_at<SMBIOS_SYSTEM_INFORMATION>(pRecord, index);
    rec.Header = src->header();
    const std::uint8_t len = src->length();
    // A structure this short still counts as success with just the header written. The remaining
    // fields keep whatever the record held, so they mean something only if the caller cleared it
    // beforehand.
    if (len <= sysinfo::kStringsMinLength) return 0;
    src->text(sysinfo::kManufacturer, rec.manufacturer, sizeof rec.manufacturer);
    src->text(sysinfo::kProduct, rec.productName, sizeof rec.productName);
    src->text(sysinfo::kVersion, rec.version, sizeof rec.version);
    src->text(sysinfo::kSerial, rec.serialNumber, sizeof rec.serialNumber);
    // The strings are already stored at this point; a structure without the whole UUID and the
    // wakeup byte ends here, still with 0.
    if (len <= sysinfo::kUuidMinLength) return 0;
    format_uuid(raw, rec.systemUUID, sizeof rec.systemUUID);
    rec.wakeupType = raw.u8(sysinfo::kWakeup);
    if (len > sysinfo::kSkuMinLength) {
        src->text(sysinfo::kSku, rec.skuNumber, sizeof rec.skuNumber);
        src->text(sysinfo::kFamily, rec.family, sizeof rec.family);
    } else {
        // Only a structure that has the UUID but not the last two strings gets this dot. The
        // family field is left as it was, and the early returns above do not set the dot.
        put_text(rec.skuNumber, ".");
    }
    return 0;
}

int DmiSystemSlot_Decode(unsigned char *pRecord, char *data, int index) {
    if (pRecord == nullptr || data == nullptr) return -1;
    const auto src = Source::of(data);
    if (!src) return -1;
    const RawStructure &raw = src->raw();
    auto &rec = record_at<SMBIOS_SYSTEMSLOT>(pRecord, index);
    rec.Header = src->header();
    src->text(slot::kDesignation, rec.slotDesignation, sizeof rec.slotDesignation);
    rec.slotType = raw.u8(slot::kType);
    rec.dataBusWidth = raw.u8(slot::kBusWidth);
    rec.currentUsage = raw.u8(slot::kUsage);
    rec.slotLength = raw.u8(slot::kLength);
    rec.slotID = raw.u16(slot::kId);
    rec.characteristics1 = raw.u8(slot::kChar1);
    rec.characteristics2 = raw.u8(slot::kChar2);
    if (src->length() > slot::kPciMinLength) {
        rec.segmentGroupNum = raw.u16(slot::kSegment);
        rec.busNum = raw.u8(slot::kBus);
        // Kept packed, unlike in the onboard device record. The firmware table splits it later:
        // 0x1A is device 3, function 2.
        rec.devFuncNum = raw.u8(slot::kDevFunc);
    }
    return 0;
}

int DmiOnboardDevicesEx_decode(unsigned char *pRecord, char *data, int index) {
    if (pRecord == nullptr || data == nullptr) return -1;
    const auto src = Source::of(data);
    if (!src) return -1;
    const RawStructure &raw = src->raw();
    auto &rec = record_at<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION>(pRecord, index);
    rec.Header = src->header();
    src->text(0x04, rec.byReference, sizeof rec.byReference);
    const std::uint8_t type_byte = raw.u8(0x05);
    // One raw byte holds two fields: the top bit is the enabled flag and the lower seven are the
    // type, so 0x85 is type 5, enabled.
    rec.byDeviceType = type_byte & 0x7F;
    rec.byDevEnabled = (type_byte >> 7) & 0x01;
    rec.byDevTypeInstance = raw.u8(0x06);
    rec.wSegment = raw.u16(0x07);
    rec.byBusNumber = raw.u8(0x09);
    const std::uint8_t devfn = raw.u8(0x0A);
    // The low three bits are the function and the upper five the device: 0xFB gives function 3 and
    // device 31.
    rec.byFunctionNumber = devfn & 0x07;
    rec.byDeviceNumber = (devfn >> 3) & 0x1F;
    return 0;
}

// Returns nothing, so a refused pointer shows only in a record that was not written.
void DmiVRXServerSystemId_decode(unsigned char *pRecord, char *data, int index) {
    constexpr std::uint8_t kIdLength = 5;
    if (pRecord == nullptr || data == nullptr) return;
    const auto src = Source::of(data);
    if (!src) return;
    auto &rec = record_at<VQSMBIOS_SERV_SYS_ID>(pRecord, index);
    rec.Header = src->header();
    // The length must match exactly: the four header bytes and one string number. Any other length
    // leaves just the header in the record.
    if (src->length() == kIdLength) {
        put_text(rec.serverSystemIdStr, _toString(data, kIdLength, src->raw().u8(0x04)));
    }
}

int DmiDeviceCorrelation_decode(unsigned char *pRecord, char *data, int index) {
    if (pRecord == nullptr || data == nullptr) return -1;
    const auto src = Source::of(data);
    if (!src) return -1;
    const RawStructure &raw = src->raw();
    auto &rec = record_at<VQSMBIOS_DEVICE_COR>(pRecord, index);
    rec.Header = src->header();
    // Names the slot or onboard device that this record describes; locate in fwtable.cpp searches
    // for it. It is not the record's own handle, which is in Header and is the one that firmware
    // inventory records refer to.
    rec.devHandle = raw.u16(0x04);
    rec.smbusHandle = raw.u16(0x06);
    rec.pciVendor = raw.u16(0x08);
    rec.pciDevice = raw.u16(0x0A);
    rec.pciSubVen = raw.u16(0x0C);
    rec.pciSubDev = raw.u16(0x0E);
    rec.pciClass = raw.u8(0x10);
    rec.pciSubClass = raw.u8(0x11);
    rec.parentHandle = raw.u16(0x12);
    rec.flags = raw.u16(0x14);
    rec.devType = raw.u8(0x16);
    rec.devLoc = raw.u8(0x17);
    rec.devInst = raw.u8(0x18);
    rec.devSubInst = raw.u8(0x19);
    rec.bay = raw.u8(0x1A);
    rec.enc = raw.u8(0x1B);
    // From here four string numbers sit in consecutive bytes. Name and uefiLoc are the two that
    // getFwTable carries over into its entries.
    src->text(0x1C, rec.uefiPath, sizeof rec.uefiPath);
    src->text(0x1D, rec.uefiName, sizeof rec.uefiName);
    src->text(0x1E, rec.Name, sizeof rec.Name);
    src->text(0x1F, rec.uefiLoc, sizeof rec.uefiLoc);
    rec.map2dev = raw.u16(0x20);
    return 0;
}

int DmiVRXRackLocation_decode(unsigned char *pRecord, char *data, int index) {
    if (pRecord == nullptr || data == nullptr) return -1;
    const auto src = Source::of(data);
    if (!src) return -1;
    const RawStructure &raw = src->raw();
    auto &rec = record_at<VQSMBIOS_QVR_RACK_INFO>(pRecord, index);
    rec.Header = src->header();
    // As with the system information, a short structure is a success that fills in the header
    // alone.
    if (src->length() <= rack::kMinLength) return 0;
    src->text(rack::kRackName, rec.rackName, sizeof rec.rackName);
    src->text(rack::kEnclosureName, rec.enclosureName, sizeof rec.enclosureName);
    src->text(rack::kModel, rec.enclosureModel, sizeof rec.enclosureModel);
    // The bay is stored as a string but kept as a number, so its text needs only this local
    // buffer.
    char bay[rack::kBayTextWidth];
    src->text(rack::kBay, bay, sizeof bay);
    // Base 10 reads "08" as 8. Text without leading digits, such as "Undefined", gives 0, and the
    // mask keeps the low byte only: "300" becomes 44.
    rec.enclosureBayNumber = static_cast<std::uint8_t>(std::strtoul(bay, nullptr, 10) & 0xFF);
    rec.totalEnclosureBays = raw.u8(rack::kTotal);
    rec.usedEnclosureBays = raw.u8(rack::kUsed);
    src->text(rack::kSerial, rec.enclosureSerialNumber, sizeof rec.enclosureSerialNumber);
    return 0;
}

void DmiVRXBladePortMap_decode(unsigned char *pRecord, char *data, int index) {
    if (pRecord == nullptr || data == nullptr) return;
    const auto src = Source::of(data);
    if (!src) return;
    const RawStructure &raw = src->raw();
    auto &rec = record_at<SMBIOS_NIC_PORT_MAP_INFO>(pRecord, index);
    rec.Header = src->header();
    const std::uint8_t len = src->length();
    // Also protects the subtraction below, which is unsigned: a length under 6 would wrap round to
    // a huge count. A length of exactly 6 passes and gives no entries.
    if (len <= portmap::kMinLength) return;
    rec.byGbxTableVersion = raw.u8(portmap::kVersion);
    // The record has room for four connector entries; a longer structure
    // keeps its first four.
    std::size_t entries = (len - portmap::kEntries) / portmap::kEntrySize;
    // A length of 70 gives (70 - 6) / 16 = 4 entries. At 86 the division gives 5 and the limit
    // applies; at 60 it gives 3 and the 6 bytes left over are dropped.
    if (entries > SMBIOS_MAX_GBX_CONNECTOR_ENTRIES) entries = SMBIOS_MAX_GBX_CONNECTOR_ENTRIES;
    // Set after the limit, so it is the number of entries actually filled in, and a loop up to it
    // stays inside the array.
    rec.byIOBays = static_cast<std::uint8_t>(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        unsigned char bytes[portmap::kEntrySize];
        for (std::size_t b = 0; b < portmap::kEntrySize; ++b) {
            // Entry 1 starts at 6 + 16 = 22. The bytes go through a local array because the fields
            // are read by offset through raw, not by a pointer into the table.
            bytes[b] = raw.u8(portmap::kEntries + i * portmap::kEntrySize + b);
        }
        std::memcpy(&rec.GbxConnectorEntry[i], bytes, sizeof bytes);
    }
}

int DmiFWInventory_decode(unsigned char *pRecord, char *data, int index) {
    if (pRecord == nullptr || data == nullptr) return -1;
    const auto src = Source::of(data);
    if (!src) return -1;
    const RawStructure &raw = src->raw();
    auto &rec = record_at<VQSMBIOS_FW_INV>(pRecord, index);
    rec.Header = src->header();
    // The key of the join in getFwTable: it is compared with the own handle of each device
    // correlation record.
    rec.devHandle = raw.u16(0x04);
    rec.fwPackageVer = raw.u32(0x06);
    // Without a version string in the structure the field reads "Undefined", and the firmware
    // table passes that on as the version.
    src->text(0x0A, rec.fwPackageVerStr, sizeof rec.fwPackageVerStr);
    return 0;
}

} // extern "C"
