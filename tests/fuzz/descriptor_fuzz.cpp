// The package descriptor line rules on arbitrary lines.
#include "inventory/line_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Feeds the input line by line to apply_descriptor_line, all into one record, so later lines meet
// what earlier ones left. The checks run once, on the final record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    sw_table record{};
    std::string_view input(reinterpret_cast<const char *>(data), size);
    while (!input.empty()) {
        const auto end = input.find('\n');
        // Keeps the line end, so even a blank line takes one byte and the loop finishes.
        const auto line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        zul::inventory::apply_descriptor_line(line, record);
        input.remove_prefix(line.size());
    }
    if (::strnlen(record.name, sizeof record.name) >= sizeof record.name) std::abort();
    if (::strnlen(record.version, sizeof record.version) >= sizeof record.version) std::abort();
    // Bounded length, as swtag's terminator is not checked.
    const std::string_view tag(record.swtag, ::strnlen(record.swtag, sizeof record.swtag));
    if (!tag.empty() && tag != "module" && tag != "driver") std::abort();
    return 0;
}
