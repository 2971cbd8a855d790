// The line rules of the installed-software inventory: each field of a
// record is taken from a single line that holds its delimiters.
#pragma once

#include "utils.h"

#include <string_view>

namespace zul::inventory {

// Applies the bulletin rules (component name and version attributes,
// vendor, summary, description, release date) to one line.
void apply_bulletin_line(std::string_view line, sw_table &record);

// Applies the package descriptor rules (name, version, tag, vendor,
// summary, description, release date, install date, acceptance level).
void apply_descriptor_line(std::string_view line, sw_table &record);

} // namespace zul::inventory
