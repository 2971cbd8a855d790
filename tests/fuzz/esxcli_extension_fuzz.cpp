// The esxcli stand-in's readers on arbitrary bytes: an extension file, and
// an answer read by each output-spec of the package's own file. A file
// that is taken has commands whose <execute> expands; an answer that is
// taken formats.
#include "esxcli_sim.h"
#include "package_extension.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace zul::esxcli_sim;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    Extension ext;
    std::string error;
    if (load_extension(bytes, ext, error)) {
        for (const auto &c : ext.commands) {
            Values values;
            for (const auto &p : c.parameters)
                values[p.name] = {"v a l", "w"};
            std::vector<std::string> argv;
            if (expand_execute(c.execute, values, argv, error) && argv.empty()) std::abort();
            (void)command_help(c);
        }
        for (const auto &[path, description] : ext.namespaces)
            (void)namespace_help(ext, path);
    } else if (error.empty()) {
        std::abort(); // a refusal always says why
    }
    for (const auto &c : package_extension().commands) {
        Value v;
        if (read_answer(bytes, c.output, v, error)) {
            if (format_json(v).empty() || format_simple(v).empty()) std::abort();
        } else if (error.empty()) {
            std::abort();
        }
    }
    return 0;
}
