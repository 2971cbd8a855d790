// SMBIOS table access: loading the image, the structure walk, fetching
// decoded records by type and the raw stepping functions.
#include "smbios_vmw.h"

#include "base/lock.h"
#include "base/owned.h"
#include "base/unique_fd.h"
#include "host/host.h"
#include "smbios/drives.h"
#include "smbios/fwtable.h"
#include "smbios/image.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

pthread_mutex_t smbiosMutex;

namespace {

constexpr const char *kImageDevice = "/vmfs/devices/char/mem/smbios";
constexpr std::size_t kImageMax = 65536;
// Zero bytes kept behind the image so that the table is always followed by
// a double NUL, wherever it was cut.
constexpr std::size_t kGuardBytes = 2;
constexpr unsigned char kAnchor[4] = {'_', 'S', 'M', '_'};
constexpr std::size_t kEpsLengthOffset = 0x05;
constexpr std::size_t kTableLengthOffset = 0x16;

unsigned char *psmbiosTableEP = nullptr;
unsigned char *psmbiosTable = nullptr;
int smbiosTableLength = 0;
int smbiosInitialized = 0;

// Offsets of the table's structures in walk order, from the one walk done
// at load time: fetches and lookups by type go through them instead of
// walking the table again. Cleaning a string in place never turns a byte
// into NUL or a NUL into something else, so the offsets stay true while the
// table is loaded. A table fits in 64 KiB, so 16 bits hold any offset.
std::uint16_t *structureOffsets = nullptr;
std::size_t structureCount = 0;
static_assert(kImageMax <= 0x10000, "structure offsets are 16-bit");

u_char kEmptyString[1] = {0};

using HeapBytes = zul::base::UniqueFree<unsigned char[]>;
using HeapOffsets = zul::base::UniqueFree<std::uint16_t[]>;

ssize_t read_once(int fd, unsigned char *buf, std::size_t len) {
    ssize_t n;
    do {
        n = ::read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

std::uint16_t le16_at(const unsigned char *p, std::size_t len, std::size_t off) {
    const auto b = [&](std::size_t i) -> unsigned { return i < len ? p[i] : 0u; };
    return static_cast<std::uint16_t>(b(off) | (b(off + 1) << 8));
}

// Offset of the first "_SM_" at a multiple of 4 inside the bytes read.
std::optional<std::size_t> find_anchor(const unsigned char *image, std::size_t len) {
    for (std::size_t off = 0; off + sizeof kAnchor <= len; off += 4) {
        if (std::memcmp(image + off, kAnchor, sizeof kAnchor) == 0) return off;
    }
    return std::nullopt;
}

struct RecordKind {
    int type;
    std::size_t size;
    int (*decode)(unsigned char *, char *, int);
};

int decode_server_system_id(unsigned char *rec, char *data, int index) {
    DmiVRXServerSystemId_decode(rec, data, index);
    return 0;
}
int decode_blade_port_map(unsigned char *rec, char *data, int index) {
    DmiVRXBladePortMap_decode(rec, data, index);
    return 0;
}

constexpr RecordKind kRecordKinds[] = {
    {0, sizeof(SMBIOS_BIOS_INFORMATION), DmiBios_Decode},
    {1, sizeof(SMBIOS_SYSTEM_INFORMATION), DmiSystemInfo_decode},
    {9, sizeof(SMBIOS_SYSTEMSLOT), DmiSystemSlot_Decode},
    {41, sizeof(SMBIOS_ONBOARD_DEVICES_EX_INFORMATION), DmiOnboardDevicesEx_decode},
    {195, sizeof(VQSMBIOS_SERV_SYS_ID), decode_server_system_id},
    {203, sizeof(VQSMBIOS_DEVICE_COR), DmiDeviceCorrelation_decode},
    {204, sizeof(VQSMBIOS_QVR_RACK_INFO), DmiVRXRackLocation_decode},
    {222, sizeof(SMBIOS_NIC_PORT_MAP_INFO), decode_blade_port_map},
    {240, sizeof(VQSMBIOS_FW_INV), DmiFWInventory_decode},
};

// Walks the table once and returns the offset of every structure, in the
// order of next_structure from offset 0, or nothing when no memory is left.
// Each step moves at least two bytes, so (length + 1) / 2 entries are enough.
HeapOffsets index_structures(zul::smbios::TableView table, std::size_t &count) {
    count = 0;
    const std::size_t most = (table.length + 1) / 2;
    HeapOffsets offsets(
        static_cast<std::uint16_t *>(std::malloc((most > 0 ? most : 1) * sizeof(std::uint16_t))));
    if (!offsets) return offsets;
    for (std::size_t off = 0; off < table.length; off = zul::smbios::next_structure(table, off)) {
        offsets[count++] = static_cast<std::uint16_t>(off);
    }
    return offsets;
}

// The structures of the loaded table, in walk order.
struct Structures {
    const std::uint16_t *begin() const { return structureOffsets; }
    const std::uint16_t *end() const { return structureOffsets + structureCount; }
};

const RecordKind *record_kind(int type) {
    for (const auto &kind : kRecordKinds) {
        if (kind.type == type) return &kind;
    }
    return nullptr;
}

} // namespace

namespace zul::smbios {

std::optional<std::size_t> TableView::offset_of(const void *p) const {
    if (empty() || p == nullptr) return std::nullopt;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    if (at < begin || at - begin >= length) return std::nullopt;
    return static_cast<std::size_t>(at - begin);
}

TableView loaded_table() {
    if (psmbiosTable == nullptr || smbiosTableLength <= 0) return {};
    return {psmbiosTable, static_cast<std::size_t>(smbiosTableLength)};
}

std::uint8_t RawStructure::u8(std::size_t field) const {
    if (field >= table_.length || offset_ >= table_.length - field) return 0;
    return table_.base[offset_ + field];
}
std::uint16_t RawStructure::u16(std::size_t field) const {
    return static_cast<std::uint16_t>(u8(field) | (u8(field + 1) << 8));
}
std::uint32_t RawStructure::u32(std::size_t field) const {
    return static_cast<std::uint32_t>(u16(field)) |
           (static_cast<std::uint32_t>(u16(field + 2)) << 16);
}

std::size_t next_structure(TableView table, std::size_t offset) {
    const RawStructure s(table, offset);
    std::size_t pos = offset + s.length();
    // A double NUL starts at one of the positions pos .. length - 2; each NUL
    // found there is looked at with the byte after it.
    while (pos + 1 < table.length) {
        const void *nul = std::memchr(table.base + pos, 0, table.length - 1 - pos);
        if (nul == nullptr) break;
        pos = static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - table.base);
        if (table.base[pos + 1] == 0) return pos + 2;
        // The byte after this NUL is not one, so no double NUL starts there.
        pos += 2;
    }
    return table.length;
}

std::optional<std::size_t> skip_strings(TableView table, std::size_t set_offset, unsigned count) {
    std::size_t pos = set_offset;
    for (unsigned i = 0; i < count; ++i) {
        if (pos >= table.length || table.base[pos] == 0) return std::nullopt;
        while (pos < table.length && table.base[pos] != 0)
            ++pos;
        if (pos >= table.length) return std::nullopt;
        ++pos;
    }
    if (pos >= table.length) return std::nullopt;
    return pos;
}

void copy_text(char *field, std::size_t width, const char *src) {
    if (width == 0) return;
    const std::size_t n = strnlen(src, width - 1);
    std::memcpy(field, src, n);
    field[n] = '\0';
}

} // namespace zul::smbios

using zul::smbios::loaded_table;
using zul::smbios::next_structure;
using zul::smbios::RawStructure;
using zul::smbios::TableView;

extern "C" {

int SmBiosInit(int smbiosOnly) {
    if (smbiosInitialized) return 0;

    const zul::base::UniqueFd device(zul::host::open(kImageDevice, O_RDONLY | O_SYNC | O_NONBLOCK));
    if (device.get() < 0) return -1;
    // The image is a character device on the host (a regular file in tests):
    // a FIFO or a socket in its place would block the read, so it is refused
    // before the read, which takes kImageMax bytes at most.
    struct stat st {};
    if (::fstat(device.get(), &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return -1;
    const int flags = ::fcntl(device.get(), F_GETFL);
    if (flags < 0 || ::fcntl(device.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;

    // Nothing reads the buffer past the bytes read but the guard bytes,
    // which are set below: it is not cleared beforehand.
    HeapBytes image(static_cast<unsigned char *>(std::malloc(kImageMax + kGuardBytes)));
    if (!image) return -1;

    const ssize_t got = read_once(device.get(), image.get(), kImageMax);
    if (got <= 0) return -1;
    const auto len = static_cast<std::size_t>(got);

    const auto anchor = find_anchor(image.get(), len);
    if (!anchor) return -1;

    const std::size_t eps_length =
        *anchor + kEpsLengthOffset < len ? image[*anchor + kEpsLengthOffset] : 0u;
    std::size_t table_start = *anchor + eps_length;
    std::size_t table_length = le16_at(image.get(), len, *anchor + kTableLengthOffset);
    // A table that runs past the bytes read is cut to them.
    if (table_start >= len) {
        table_start = len;
        table_length = 0;
    } else if (table_length > len - table_start) {
        table_length = len - table_start;
    }
    // The table is followed by a double NUL in memory, so that a string set
    // cut by the table end is still terminated.
    std::memset(image.get() + table_start + table_length, 0, kGuardBytes);

    std::size_t count = 0;
    HeapOffsets offsets =
        index_structures(TableView{image.get() + table_start, table_length}, count);
    if (!offsets) return -1;

    structureOffsets = offsets.release();
    structureCount = count;
    psmbiosTableEP = image.release();
    psmbiosTable = psmbiosTableEP + table_start;
    smbiosTableLength = static_cast<int>(table_length);
    smbiosInitialized = 1;
    pthread_mutex_init(&smbiosMutex, nullptr);

    if (smbiosOnly == 0) zul::smbios::build_module_fw_table();
    return 0;
}

void SmBiosDeinit(void) {
    if (!smbiosInitialized) return;
    std::free(psmbiosTableEP);
    psmbiosTableEP = nullptr;
    psmbiosTable = nullptr;
    smbiosTableLength = 0;
    std::free(structureOffsets);
    structureOffsets = nullptr;
    structureCount = 0;
    zul::smbios::release_module_fw_table();
    smbiosInitialized = 0;
    pthread_mutex_destroy(&smbiosMutex);
}

int allocMemForRecords(int recType, unsigned char **pRecord, int recordCount) {
    if (pRecord == nullptr || recordCount <= 0) return -1;
    const RecordKind *kind = record_kind(recType);
    if (kind == nullptr) return -1;
    void *block = std::calloc(static_cast<std::size_t>(recordCount), kind->size);
    if (block == nullptr) return -1;
    *pRecord = static_cast<unsigned char *>(block);
    return 0;
}

int getSmbiosRecordsByType(int recType, unsigned char **pRecord, int *pRecCount) {
    if (pRecord == nullptr) return -1;
    *pRecord = nullptr;
    if (pRecCount != nullptr) *pRecCount = 0;
    if (!smbiosInitialized) return -1;

    const zul::base::PthreadLock lock(smbiosMutex);
    const TableView table = loaded_table();
    if (table.empty()) return -1;

    int count = 0;
    for (std::size_t off : Structures{}) {
        if (RawStructure(table, off).type() == recType) ++count;
    }
    if (count == 0) return -1;
    if (allocMemForRecords(recType, pRecord, count) != 0) return -1;
    if (pRecCount != nullptr) *pRecCount = count;

    // allocMemForRecords accepted the type, so it has a decoder.
    const RecordKind *kind = record_kind(recType);
    int index = 0;
    for (std::size_t off : Structures{}) {
        if (index == count) break;
        if (RawStructure(table, off).type() != recType) continue;
        kind->decode(*pRecord, reinterpret_cast<char *>(table.base + off), index);
        ++index;
    }
    return 0;
}

int SmbGetRecord(u_char **ppRecord) {
    if (ppRecord == nullptr) return 0;
    const TableView table = loaded_table();
    if (table.empty()) return 0;
    std::size_t candidate = 0;
    if (*ppRecord != nullptr) {
        const auto at = table.offset_of(*ppRecord);
        if (!at) return 0;
        candidate = next_structure(table, *at);
    }
    if (candidate >= table.length) return 0;
    *ppRecord = table.base + candidate;
    return 1;
}

int SmbGetRecordByType(u_char byType, u_short wCopy, void **ppRecord) {
    if (ppRecord == nullptr) return 0;
    // The structures SmbGetRecord steps through from the start, in its order.
    const TableView table = loaded_table();
    if (table.empty()) return 0;
    for (std::size_t off : Structures{}) {
        if (table.base[off] != byType) continue;
        if (wCopy == 0) {
            *ppRecord = table.base + off;
            return 1;
        }
        --wCopy;
    }
    return 0;
}

u_char *SmbGetStringByNumber(void *pRecord, u_short wString) {
    if (wString == 0) return kEmptyString;
    const TableView table = loaded_table();
    const auto at = table.offset_of(pRecord);
    if (!at) return kEmptyString;
    const RawStructure s(table, *at);
    const auto pos = zul::smbios::skip_strings(table, *at + s.length(), wString - 1u);
    if (!pos) return kEmptyString;
    return table.base + *pos;
}

char *SmbGetHdLoc(char *SerialNo) {
    using zul::smbios::kDriveInventoryLength;
    using zul::smbios::kDriveInventoryType;
    using zul::smbios::kDriveLocationField;
    using zul::smbios::kDriveSerialField;
    if (SerialNo == nullptr) return nullptr;
    const TableView table = loaded_table();
    for (unsigned i = 0; i <= 0xFFFF; ++i) {
        void *record = nullptr;
        if (!SmbGetRecordByType(kDriveInventoryType, static_cast<u_short>(i), &record)) break;
        const auto at = table.offset_of(record);
        if (!at) break;
        const RawStructure drive(table, *at);
        if (drive.length() != kDriveInventoryLength) return nullptr;
        const char *serial = reinterpret_cast<const char *>(
            SmbGetStringByNumber(record, drive.u8(kDriveSerialField)));
        if (std::strncmp(serial, SerialNo, std::strlen(serial)) == 0) {
            return reinterpret_cast<char *>(
                SmbGetStringByNumber(record, drive.u8(kDriveLocationField)));
        }
    }
    return nullptr;
}

} // extern "C"
