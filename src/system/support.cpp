// Supported-system check: the management processor's channel function in
// the host's PCI listing, and the family of the SMBIOS System Information.
#include "system/support_scan.h"

#include "base/owned.h"
#include "host/host.h"
#include "smbios_vmw.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr const char *kListingCommand = "/sbin/localcli hardware pci list";
constexpr int kLineSize = 1024;

constexpr unsigned kChannelVendorId = 0x1F5A;
constexpr unsigned kChannelDeviceId = 0x4A21;

struct SubsystemIds {
    unsigned sub_vendor;
    unsigned sub_device;
};

// The channel function's subsystem identifiers by generation.
std::optional<SubsystemIds> subsystem_ids(int qexo_gen) {
    switch (qexo_gen) {
    case 4: return SubsystemIds{0x1F5A, 0x4A35};
    case 5: return SubsystemIds{0x1E7B, 0x00B7};
    default: return std::nullopt;
    }
}

constexpr const char *kManufacturerMark = "QZ";
constexpr const char *kFamilies[] = {"Tessarin", "Mendrel"};

} // namespace

namespace zul::support {

bool listing_has_channel_function(std::FILE *listing, int qexo_gen) {
    if (listing == nullptr) return false;
    char data_line[kLineSize];
    // One value receives every scan and is never reset: a line whose label
    // matches but whose text does not fit the format keeps the last value.
    unsigned int id = 0;
    const std::optional<SubsystemIds> want = subsystem_ids(qexo_gen);

    const auto next = [&]() { return std::fgets(data_line, kLineSize, listing) != nullptr; };

    // A line that breaks the sequence is dropped; the next attempt at the
    // first step starts from a fresh line.
    while (next()) {
        if (std::strstr(data_line, "Vendor ID:") == nullptr) continue;
        std::sscanf(data_line, "   Vendor ID: 0x%x", &id);
        if (id != kChannelVendorId) continue;

        if (!next()) return false;
        if (std::strstr(data_line, "Device ID:") == nullptr) continue;
        std::sscanf(data_line, "   Device ID: 0x%x", &id);
        if (id != kChannelDeviceId) continue;

        if (!next()) return false;
        if (std::strstr(data_line, "SubVendor ID:") == nullptr) continue;
        std::sscanf(data_line, "   SubVendor ID: 0x%x", &id);
        if (!want || id != want->sub_vendor) continue;

        if (!next()) return false;
        if (std::strstr(data_line, "SubDevice ID:") == nullptr) continue;
        std::sscanf(data_line, "   SubDevice ID: 0x%x", &id);
        if (id != want->sub_device) continue;

        return true;
    }
    return false;
}

} // namespace zul::support

extern "C" {

int system_is_supported(int QexoGen) {
    const zul::base::UniquePipe<zul::host::pclose> listing{zul::host::popen(kListingCommand, "r")};
    if (!listing) {
        zul_syslog("system_is_supported(): Error popen\n");
        return 0;
    }
    if (!zul::support::listing_has_channel_function(listing.get(), QexoGen)) return 0;
    // The family check runs before the pipe is closed; the rest of the
    // listing is not read.
    return family_is_supported() != 0 ? 1 : 0;
}

int family_is_supported(void) {
    unsigned char *block = nullptr;
    int count = 0;
    const int rc = getSmbiosRecordsByType(1, &block, &count);
    const zul::base::UniqueFree<unsigned char> records(block);
    if (rc != 0 || !records || count < 1) return 0;

    const auto *info = reinterpret_cast<const SMBIOS_SYSTEM_INFORMATION *>(records.get());
    // The texts are copies in fixed arrays; bound the search by their size.
    const auto contains = [](const char *field, std::size_t size, const char *text) {
        const std::size_t len = strnlen(field, size);
        const std::size_t tlen = std::strlen(text);
        if (tlen > len) return false;
        for (std::size_t i = 0; i + tlen <= len; ++i) {
            if (std::memcmp(field + i, text, tlen) == 0) return true;
        }
        return false;
    };
    // Servers of other makers are not restricted by family.
    if (!contains(info->manufacturer, sizeof info->manufacturer, kManufacturerMark)) return 1;
    for (const char *family : kFamilies) {
        if (contains(info->family, sizeof info->family, family)) return 1;
    }
    return 0;
}

} // extern "C"
