// The plan of a change of the host root, as the next software command reads
// it back from the root: a text that is not a whole plan is refused; one
// that is read gives steps on host paths, and writing them again gives a
// text that reads back to the same steps.
#include "image_db.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<zul::esxcli_sim::Transaction::Step> steps;
    if (!zul::esxcli_sim::parse_plan(text, steps)) return 0;
    for (const auto &s : steps) {
        if (s.path.empty() || s.path.front() != '/') std::abort();
    }
    std::vector<zul::esxcli_sim::Transaction::Step> again;
    if (!zul::esxcli_sim::parse_plan(zul::esxcli_sim::plan_text(steps), again) || again != steps)
        std::abort();
    return 0;
}
