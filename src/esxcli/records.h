// The records that a tool reading the host (zul_diag records ...) hands to
// the renderer (zul_esxcli_answer): typed facts, not printer text.
//
// One record a line: its kind, then NAME=VALUE fields, separated by tabs,
// the line ended by a line feed. Kinds and names are lower-case letters,
// digits and '-'. A value is any bytes: a backslash is written "\\" and
// every byte below 0x20 and 0x7F as "\xHH", so that a value never holds a
// tab or a line end. Bytes of 0x80 and above pass as they are; the renderer
// makes them valid text when it builds the document.
//
//   smbios<TAB>state=loaded
//   firmware<TAB>bus=18<TAB>device=0<TAB>function=0<TAB>name=NIC in Slot 1<TAB>...
//   end<TAB>entries=1
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::esxcli {

struct Record {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields; // in line order

    // The value of the field, or null when the record has none.
    const std::string *find(std::string_view name) const;
};

// What a reader accepts at most: more is refused, not cut.
inline constexpr std::size_t kMaxRecords = 16384;
inline constexpr std::size_t kMaxFields = 32;       // a record
inline constexpr std::size_t kMaxNameBytes = 32;    // a kind or a field name
inline constexpr std::size_t kMaxValueBytes = 1024; // a value, as decoded

// One record line, with its line feed. Names must follow the rule above
// (the writer is our own code); values are escaped here.
std::string
record_line(std::string_view kind,
            std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// The line of a record as read (kind and names as the rule above).
std::string record_line(const Record &record);

// Reads every record of bytes. False, with error naming the line and what
// is wrong, on a line without its line feed (output cut short), a bad kind
// or name, a field without '=', a name given twice, a bad escape, or more
// than the limits; out then holds nothing.
bool read_records(std::string_view bytes, std::vector<Record> &out, std::string &error);

} // namespace zul::esxcli
