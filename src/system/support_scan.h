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

} // namespace zul::support
