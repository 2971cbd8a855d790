// Supported-system check: the management processor's channel function in
// the host's PCI listing, and the family of the SMBIOS System Information.
#include "system/support_scan.h"

#include "base/owned.h"
#include "host/host.h"
#include "smbios_vmw.h"
#include "utils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr const char *kListingCommand = "/sbin/localcli hardware pci list";
constexpr int kLineSize = 1024;
// The whole listing must be read within this time; a command that hangs
// (a busy host management agent can make localcli hang) is ended then.
constexpr std::chrono::milliseconds kListingDeadline = std::chrono::seconds(120);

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

// Lines of a command's output as fgets gives them from a buffer of
// kLineSize: each piece ends after a line end or at kLineSize - 1
// characters.
class OutputLines {
  public:
    explicit OutputLines(zul::host::CommandOutput &output) : output_(output) {}

    bool next(char (&line)[kLineSize]) {
        std::size_t n = 0;
        // The line end is found with memchr and the piece copied whole: a
        // loop over single characters was most of a short run's scan.
        while (n + 1 < kLineSize) {
            if (pos_ == len_ && !fill()) break;
            const char *from = buffer_ + pos_;
            const std::size_t avail = std::min(len_ - pos_, kLineSize - 1 - n);
            const void *end = std::memchr(from, '\n', avail);
            const std::size_t take =
                end != nullptr ? static_cast<std::size_t>(static_cast<const char *>(end) - from) + 1
                               : avail;
            std::memcpy(line + n, from, take);
            n += take;
            pos_ += take;
            if (end != nullptr) break;
        }
        line[n] = '\0';
        return n != 0;
    }

  private:
    bool fill() {
        if (ended_) return false;
        const long got = output_.read(buffer_, sizeof buffer_);
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(got);
        return true;
    }

    zul::host::CommandOutput &output_;
    char buffer_[4096];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool ended_ = false;
};

// The ID lines: their own form up to the digits, and the scan format.
struct IdFormat {
    const char *plain;
    const char *format;
};
constexpr IdFormat kIdFormats[] = {
    {"   Vendor ID: 0x", "   Vendor ID: 0x%x"},
    {"   Device ID: 0x", "   Device ID: 0x%x"},
    {"   SubVendor ID: 0x", "   SubVendor ID: 0x%x"},
    {"   SubDevice ID: 0x", "   SubDevice ID: 0x%x"},
};
constexpr std::size_t kLabelStart = 3; // behind the three blanks
constexpr std::size_t kMaxPlainDigits = 8;

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// The value of a line of exactly the plain form followed by one to eight
// hex digits and a character that is not one, which is what %x stores for
// it. Digits that start with 0x (which %x would take as a second prefix)
// are not read here.
std::optional<unsigned> plain_id(const char *line, const char *plain) {
    const std::size_t n = std::strlen(plain);
    if (std::strncmp(line, plain, n) != 0) return std::nullopt;
    const char *digits = line + n;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return std::nullopt;
    unsigned value = 0;
    std::size_t count = 0;
    for (; count <= kMaxPlainDigits; ++count) {
        const auto d = hex_digit(digits[count]);
        if (!d) break;
        value = value * 16 + *d;
    }
    if (count == 0 || count > kMaxPlainDigits) return std::nullopt;
    return value;
}

} // namespace

namespace zul::support {

void scan_id(const char *line, IdLabel label, unsigned int &id) {
    const IdFormat &f = kIdFormats[static_cast<std::size_t>(label)];
    if (const auto value = plain_id(line, f.plain)) {
        id = *value;
        return;
    }
    // The format's leading white space takes any run of white space (none
    // included); then the label's first character has to follow.
    const char *p = line;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p != f.plain[kLabelStart]) return;
    std::sscanf(line, f.format, &id);
}

} // namespace zul::support

namespace {

// The scan over any source of lines: next_line(line) fills line and
// returns false at the end.
template <typename NextLine> bool scan_listing(NextLine next_line, int qexo_gen) {
    using zul::support::IdLabel;
    using zul::support::scan_id;
    char data_line[kLineSize];
    // One value receives every scan and is never reset: a line whose label
    // matches but whose text does not fit the format keeps the last value.
    unsigned int id = 0;
    const std::optional<SubsystemIds> want = subsystem_ids(qexo_gen);

    const auto next = [&]() { return next_line(data_line); };

    // A line that breaks the sequence is dropped; the next attempt at the
    // first step starts from a fresh line.
    while (next()) {
        if (std::strstr(data_line, "Vendor ID:") == nullptr) continue;
        scan_id(data_line, IdLabel::Vendor, id);
        if (id != kChannelVendorId) continue;

        if (!next()) return false;
        if (std::strstr(data_line, "Device ID:") == nullptr) continue;
        scan_id(data_line, IdLabel::Device, id);
        if (id != kChannelDeviceId) continue;

        if (!next()) return false;
        if (std::strstr(data_line, "SubVendor ID:") == nullptr) continue;
        scan_id(data_line, IdLabel::SubVendor, id);
        if (!want || id != want->sub_vendor) continue;

        if (!next()) return false;
        if (std::strstr(data_line, "SubDevice ID:") == nullptr) continue;
        scan_id(data_line, IdLabel::SubDevice, id);
        if (id != want->sub_device) continue;

        return true;
    }
    return false;
}

} // namespace

namespace zul::support {

bool listing_has_channel_function(std::FILE *listing, int qexo_gen) {
    if (listing == nullptr) return false;
    // The stream is the caller's alone: fgets without the stream lock taken
    // and released for every line.
    return scan_listing(
        [listing](char(&line)[kLineSize]) {
            return fgets_unlocked(line, kLineSize, listing) != nullptr;
        },
        qexo_gen);
}

} // namespace zul::support

extern "C" {

int system_is_supported(int QexoGen) {
    zul::host::CommandOutput output(kListingCommand, kListingDeadline);
    if (!output.started()) {
        zul_syslog("system_is_supported(): Error popen\n");
        return 0;
    }
    OutputLines lines(output);
    const bool listed =
        scan_listing([&lines](char(&line)[kLineSize]) { return lines.next(line); }, QexoGen);
    // A listing that did not come in time fails the check as a command that
    // cannot run does; its child has been ended.
    if (output.expired()) {
        zul_syslog("system_is_supported(): Error popen\n");
        return 0;
    }
    if (!listed) return 0;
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
