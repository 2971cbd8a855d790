// Inside the bundle code: the fields of a <vib> document (a VIB's
// descriptor, or the metadata zip's copy of it).
#pragma once

#include "bundle.h"

#include <libxml/tree.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zul::depot {

// Fills vib's descriptor fields from root; "" or what is missing or wrong.
std::string parse_descriptor(const xmlNode *root, Vib &vib);

// <softwarePlatform productLineID= version= locale=/>.
std::optional<Platform> platform_of(const xmlNode *n);

// A decimal count of at most 19 digits.
std::optional<std::uint64_t> parse_count(std::string_view t);

} // namespace zul::depot
