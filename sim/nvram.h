// The management processor's NVRAM variables and their text form.
//
// The text form holds one variable a line, NAME=HEX (the value bytes as
// lower-case hex, two digits a byte); lines starting with # and empty lines
// are ignored. Variables are kept sorted by name so that the file is stable.
#pragma once

#include "base/bytes.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace qexo {

// The shared wire helpers, by their short names inside the simulator.
using zul::base::append_le16;
using zul::base::ByteReader;
using zul::base::Bytes;
using zul::base::put_le16;
using zul::base::put_le32;
using zul::base::to_hex;

using Nvram = std::map<std::string, Bytes, std::less<>>;

inline constexpr std::size_t kMaxNameLength = 255;
// A read reply (15 bytes of headers and record, then the value) then fits
// the channel driver's 4096-byte read buffer.
inline constexpr std::size_t kMaxValueLength = 4096 - 15;

// A name that can be stored and read back from the text form: 1 to 255
// printable ASCII characters other than blank and '=', not starting with '#'.
bool valid_name(std::string_view name);

struct NvramLoad {
    bool ok = false;
    Nvram vars;
    std::string error; // names the offending line when !ok
};

// Parses the text form. A malformed line, an invalid name, a value too long
// or a name given twice makes the whole text invalid.
NvramLoad parse_nvram_text(std::string_view text);

std::string format_nvram_text(const Nvram &vars);

// The largest NVRAM file the simulator reads or writes: room for more than
// a hundred variables of the longest name and value. A larger file is
// refused whole rather than read into memory.
inline constexpr std::size_t kMaxNvramFileSize = 1024 * 1024;

// Reads the file; a missing file is an empty NVRAM. A file larger than
// kMaxNvramFileSize is refused.
NvramLoad load_nvram_file(const std::string &path);

// Replaces the file atomically: a temporary file beside it, then renamed
// over it. A text larger than kMaxNvramFileSize is not written. On failure
// the old file stays and error says why.
bool store_nvram_file(const std::string &path, const Nvram &vars, std::string *error);

} // namespace qexo
