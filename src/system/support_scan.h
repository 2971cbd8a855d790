// The PCI listing scan of the supported-system check, callable on any open
// stream so that tests and the fuzz target run the same code as the check.
#pragma once

#include <cstdio>

namespace zul::support {

// Reads the listing line by line (pieces of at most 1023 characters) and
// returns true as soon as four consecutive lines carry the channel
// function's Vendor, Device, SubVendor and SubDevice IDs of management
// processor generation qexo_gen. Stops reading right after a match; reads
// to the end of the stream otherwise.
bool listing_has_channel_function(std::FILE *listing, int qexo_gen);

// The four ID lines the scan reads.
enum class IdLabel { Vendor, Device, SubVendor, SubDevice };

// Does to id what std::sscanf(line, "   LABEL ID: 0x%x", &id) does: a line
// of the listing's own form ("   Vendor ID: 0x1f5a") is read here, and so
// is a line that cannot match because its first character after white space
// cannot start the label; every other line goes to sscanf, whose rules
// (any white space, a sign, a second 0x, overflow) decide. sscanf costs
// more than the rest of the scan of its line together.
void scan_id(const char *line, IdLabel label, unsigned int &id);

} // namespace zul::support
