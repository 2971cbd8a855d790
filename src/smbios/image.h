// The loaded SMBIOS table as the module's own code sees it: its bounds and
// bounded readers over it. Every read of a raw structure goes through here,
// so no decoder, walk or lookup can step outside the bytes that were loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zul::smbios {

// The structure table inside the image buffer. The two bytes that follow
// the table in memory are always NUL, so any string that starts inside the
// table is terminated, even when the table was cut in the middle of it.
struct TableView {
    unsigned char *base = nullptr;
    std::size_t length = 0;

    bool empty() const { return base == nullptr || length == 0; }
    // Offset of p from the table start when p points inside the table.
    std::optional<std::size_t> offset_of(const void *p) const;
};

// The table currently loaded (empty when nothing is loaded).
TableView loaded_table();

// A raw structure at an offset of the table. Fields at or past the table
// end read as 0; the header is read the same way.
class RawStructure {
  public:
    RawStructure(TableView table, std::size_t offset) : table_(table), offset_(offset) {}

    std::uint8_t u8(std::size_t field) const;
    std::uint16_t u16(std::size_t field) const;
    std::uint32_t u32(std::size_t field) const;

    std::uint8_t type() const { return u8(0); }
    std::uint8_t length() const { return u8(1); }
    std::uint16_t handle() const { return u16(2); }

    std::size_t offset() const { return offset_; }
    unsigned char *pointer() const { return table_.base + offset_; }

  private:
    TableView table_;
    std::size_t offset_;
};

// Offset of the structure that follows the one at offset: past the
// formatted area, then up to and past the first two NULs in a row. A string
// set that runs to the table end without them ends there.
std::size_t next_structure(TableView table, std::size_t offset);

// Offset reached from set_offset after moving past count strings of a
// string set, or nothing when the set (or the table) ends before that: a
// string that would start on a NUL is the end of the set.
std::optional<std::size_t> skip_strings(TableView table, std::size_t set_offset, unsigned count);

// Copies the NUL-terminated text at src into a field of width bytes, cutting
// it to width - 1 characters.
void copy_text(char *field, std::size_t width, const char *src);

} // namespace zul::smbios
