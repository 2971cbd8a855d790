// The esxcli stand-in's word splitter on arbitrary bytes, as a line and as
// a typed value put into the package's own <execute> lines. A line that
// splits gives words that split back to themselves once quoted again; a
// value without a single quote is one argument wherever the package
// quotes it.
#include "esxcli_sim.h"
#include "package_extension.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zul::esxcli_sim;

std::string single_quoted(const std::string &word) {
    std::string out = "'";
    for (const char ch : word)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> words;
    std::string error;
    if (split_words(input, words, error)) {
        std::string again;
        for (const auto &w : words)
            again += (again.empty() ? "" : " \t") + single_quoted(w);
        std::vector<std::string> back;
        if (!split_words(again, back, error) || back != words) std::abort();
    } else if (error.empty()) {
        std::abort(); // a refusal always says why
    }

    const bool has_quote = input.find('\'') != std::string::npos;
    for (const auto &c : package_extension().commands) {
        Values values;
        for (const auto &p : c.parameters)
            values[p.name] = {input};
        std::vector<std::string> argv;
        const bool ok = expand_execute(c.execute, values, argv, error);
        if (has_quote) continue;
        // The line's words with each quoted $val{NAME} taken by the value.
        std::vector<std::string> want;
        if (!ok || !split_words(c.execute, want, error)) std::abort();
        for (auto &w : want) {
            if (w.starts_with("$val{")) w = input;
        }
        if (argv != want) std::abort();
    }
    return 0;
}
