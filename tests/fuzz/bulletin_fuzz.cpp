// The bulletin line rules on arbitrary lines: every field stays within
// its width, and name and version stay terminated.
#include "inventory/line_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    sw_table record{};
    std::string_view input(reinterpret_cast<const char *>(data), size);
    // Each line of the input is one line of a document.
    while (!input.empty()) {
        const auto end = input.find('\n');
        const auto line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        zul::inventory::apply_bulletin_line(line, record);
        input.remove_prefix(line.size());
    }
    if (::strnlen(record.name, sizeof record.name) >= sizeof record.name) std::abort();
    if (::strnlen(record.version, sizeof record.version) >= sizeof record.version) std::abort();
    if (record.swtag[0] != '\0' || record.installdate[0] != '\0' ||
        record.acceptancelevel[0] != '\0')
        std::abort();
    return 0;
}
