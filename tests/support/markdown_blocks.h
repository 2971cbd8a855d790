// The code blocks of a Markdown text, as a reader copies them: fenced
// blocks, and runs of lines indented by four blanks or more outside fences
// (list items' code included).
#pragma once

#include <string>
#include <vector>

namespace zul::testing {

struct CodeBlock {
    std::string file;
    int first_line = 0;             // the line number of its first line
    std::vector<std::string> lines; // as written, indentation kept
};

// The code blocks of text, the Markdown file named file.
std::vector<CodeBlock> code_blocks(const std::string &file, const std::string &text);

} // namespace zul::testing
