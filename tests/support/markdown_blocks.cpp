#include "markdown_blocks.h"

#include <sstream>
#include <string_view>

namespace zul::testing {

std::vector<CodeBlock> code_blocks(const std::string &file, const std::string &text) {
    std::vector<CodeBlock> blocks;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool fenced = false;
    CodeBlock current{file, 0, {}};
    const auto flush = [&] {
        if (!current.lines.empty()) blocks.push_back(current);
        current = CodeBlock{file, 0, {}};
    };
    while (std::getline(in, line)) {
        ++number;
        const std::string_view view(line);
        const auto start = view.find_first_not_of(' ');
        const bool fence = start != std::string_view::npos && view.substr(start).starts_with("```");
        if (fence) {
            flush();
            fenced = !fenced;
            continue;
        }
        const bool code = fenced || line.starts_with("    ");
        if (!code) {
            if (!line.empty()) flush();
            continue;
        }
        if (current.lines.empty()) current.first_line = number;
        current.lines.push_back(line);
    }
    flush();
    return blocks;
}

} // namespace zul::testing
