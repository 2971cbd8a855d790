// The PCI listing scan of the supported-system check on arbitrary bytes.
#include "base/owned.h"
#include "system/support_scan.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // fmemopen wants a writable buffer of at least one byte.
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0');
    for (const int gen : {4, 5, 3}) {
        const zul::base::UniqueFile listing(::fmemopen(bytes.data(), size == 0 ? 1 : size, "r"));
        if (!listing) return 0;
        (void)zul::support::listing_has_channel_function(listing.get(), gen);
    }
    return 0;
}
