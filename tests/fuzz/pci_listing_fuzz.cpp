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
    // The ID reader does what the scan's sscanf format does, on any line.
    constexpr struct {
        zul::support::IdLabel label;
        const char *format;
    } kLabels[] = {
        {zul::support::IdLabel::Vendor, "   Vendor ID: 0x%x"},
        {zul::support::IdLabel::Device, "   Device ID: 0x%x"},
        {zul::support::IdLabel::SubVendor, "   SubVendor ID: 0x%x"},
        {zul::support::IdLabel::SubDevice, "   SubDevice ID: 0x%x"},
    };
    for (const auto &l : kLabels) {
        unsigned expected = 0x5A5A5A5A;
        std::sscanf(bytes.data(), l.format, &expected);
        unsigned got = 0x5A5A5A5A;
        zul::support::scan_id(bytes.data(), l.label, got);
        if (got != expected) __builtin_trap();
    }
    for (const int gen : {4, 5, 3}) {
        const zul::base::UniqueFile listing(::fmemopen(bytes.data(), size == 0 ? 1 : size, "r"));
        if (!listing) return 0;
        (void)zul::support::listing_has_channel_function(listing.get(), gen);
    }
    return 0;
}
