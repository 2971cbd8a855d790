// The PCI listing scan of the supported-system check on arbitrary bytes.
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
        std::FILE *listing = ::fmemopen(bytes.data(), size == 0 ? 1 : size, "r");
        if (listing == nullptr) return 0;
        (void)zul::support::listing_has_channel_function(listing, gen);
        std::fclose(listing);
    }
    return 0;
}
