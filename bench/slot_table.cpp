// Widens a real SMBIOS table to a given number of slot records, for the
// instruction counts of bench/callgrind-start:
//
//   smbios_slot_table ENTRY TABLE SLOTS IMAGE
//
// ENTRY is a 31-byte "_SM_" entry point, TABLE the bare structure table it
// describes (the sysfs pair). IMAGE gets the image as the host's device
// gives it: the entry point (table length, structure count and both
// checksums made right), then the table with every structure as it was
// and, right behind its last slot record, copies of its slot records in
// turn, with handles above every handle of the table, until it holds SLOTS.
#include "base/bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using zul::base::Bytes;
using zul::base::get_le16;
using zul::base::put_le16;

constexpr std::uint8_t kSlotType = 9;
constexpr std::size_t kEntryLength = 31;

bool read_file(const char *path, Bytes &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

struct Span {
    std::size_t begin, end;
};

// The structures of the table, each from its header to the end of its
// string set; empty when one does not end inside the table.
std::vector<Span> structures(const Bytes &t) {
    std::vector<Span> out;
    std::size_t at = 0;
    while (at + 4 <= t.size()) {
        const std::size_t len = t[at + 1];
        if (len < 4) return {};
        std::size_t end = at + len;
        while (end + 1 < t.size() && (t[end] != 0 || t[end + 1] != 0))
            ++end;
        if (end + 1 >= t.size()) return {};
        out.push_back({at, end + 2});
        if (t[at] == 127) break;
        at = end + 2;
    }
    return out;
}

// Sets the byte at `sum` so that bytes [from, to) add up to 0.
void checksum(Bytes &b, std::size_t from, std::size_t to, std::size_t sum) {
    b[sum] = 0;
    unsigned total = 0;
    for (std::size_t i = from; i < to; ++i)
        total += b[i];
    b[sum] = static_cast<std::uint8_t>(0x100 - (total & 0xFF));
}

int fail(const char *what) {
    std::fprintf(stderr, "smbios_slot_table: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) return fail("usage: smbios_slot_table ENTRY TABLE SLOTS IMAGE");
    Bytes entry;
    Bytes table;
    // Its length byte bounds the checksum made right below: no more than
    // the 31 bytes it has.
    if (!read_file(argv[1], entry) || entry.size() != kEntryLength ||
        std::string(entry.begin(), entry.begin() + 4) != "_SM_" || entry[0x05] > kEntryLength)
        return fail("ENTRY is not a 31-byte _SM_ entry point");
    if (!read_file(argv[2], table)) return fail("cannot read TABLE");
    const long want = std::strtol(argv[3], nullptr, 10);
    if (want < 1 || want > 255) return fail("SLOTS must be 1 to 255");

    const std::vector<Span> all = structures(table);
    if (all.empty()) return fail("TABLE does not walk to its end");
    std::vector<Span> slots;
    unsigned handle = 0;
    for (const Span &s : all) {
        if (table[s.begin] == kSlotType) slots.push_back(s);
        handle = std::max<unsigned>(handle, get_le16(&table[s.begin + 2]));
    }
    if (slots.empty()) return fail("TABLE holds no slot record");
    if (slots.size() > static_cast<std::size_t>(want)) return fail("TABLE holds more slots");

    Bytes out(entry);
    std::size_t count = 0;
    for (const Span &s : all) {
        out.insert(out.end(), table.begin() + static_cast<long>(s.begin),
                   table.begin() + static_cast<long>(s.end));
        ++count;
        if (s.begin != slots.back().begin) continue;
        for (std::size_t i = 0; slots.size() + i < static_cast<std::size_t>(want); ++i) {
            const Span &copy = slots[i % slots.size()];
            const std::size_t at = out.size();
            out.insert(out.end(), table.begin() + static_cast<long>(copy.begin),
                       table.begin() + static_cast<long>(copy.end));
            put_le16(&out[at + 2], static_cast<std::uint16_t>(++handle));
            ++count;
        }
    }
    const std::size_t length = out.size() - kEntryLength;
    if (length > 0xFFFF || handle > 0xFFFF) return fail("the widened table is too large");
    put_le16(&out[0x16], static_cast<std::uint16_t>(length));
    put_le16(&out[0x1C], static_cast<std::uint16_t>(count));
    checksum(out, 0x10, kEntryLength, 0x15); // the "_DMI_" part
    checksum(out, 0, out[0x05], 0x04);       // the whole entry point

    std::ofstream f(argv[4], std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
    f.close();
    if (!f) return fail("cannot write IMAGE");
    return 0;
}
