// The install recipes of README.md and docs/, read as a reader copies them:
// every code block (fenced, or indented by four blanks). No recipe passes
// the flag that bypasses the host's acceptance verification, and a block
// that installs on a host restarts hostd before it uses the zul namespace
// (hostd reads extension files only when it starts). Blocks run against
// ./simhost are left out: the stand-in reads the files at every call.
#include "support/harness.h"
#include "support/markdown_blocks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zul::testing::code_blocks;
using zul::testing::CodeBlock;

std::vector<CodeBlock> documentation_blocks() {
    std::vector<std::string> files = {zul::testing::source_dir() + "/README.md"};
    for (const auto &entry : fs::directory_iterator(zul::testing::source_dir() + "/docs"))
        if (entry.path().extension() == ".md") files.push_back(entry.path().string());
    std::vector<CodeBlock> blocks;
    for (const std::string &f : files)
        for (CodeBlock &b : code_blocks(f, zul::testing::read_file(f)))
            blocks.push_back(std::move(b));
    return blocks;
}

bool has(const std::string &line, std::string_view word) {
    return line.find(word) != std::string::npos;
}

bool installs(const std::string &line) {
    return has(line, "component apply") || has(line, "vib install") ||
           has(line, "component.apply") || has(line, "vib.install");
}

bool uses_zul(const std::string &line) {
    return has(line, "esxcli zul") || has(line, ".zul.") || has(line, " zul trap") ||
           has(line, " zul firmware") || has(line, " zul address") || has(line, " zul location") ||
           has(line, " zul usagelog") || has(line, " zul reversemode") || has(line, " zul drive");
}

bool on_the_simulated_host(const CodeBlock &b) {
    for (const std::string &line : b.lines)
        if (has(line, "./simhost")) return true;
    return false;
}

TEST(CodeBlocks, FencedAndIndentedBlocksAreFound) {
    const auto blocks = code_blocks("x.md", "text\n\n    a\n    b\n\nmore\n```sh\nc\n\nd\n```\n"
                                            "1. item\n\n       e\n");
    ASSERT_EQ(blocks.size(), 3U);
    EXPECT_EQ(blocks[0].lines, (std::vector<std::string>{"    a", "    b"}));
    EXPECT_EQ(blocks[0].first_line, 3);
    EXPECT_EQ(blocks[1].lines, (std::vector<std::string>{"c", "", "d"}));
    EXPECT_EQ(blocks[2].lines, (std::vector<std::string>{"       e"}));
}

TEST(ReadmeRecipes, UsesOfZulAreFoundInEveryForm) {
    // Each namespace of packaging/esxcli-zul.xml, in govc's form (the one
    // that names no "esxcli zul"), and esxcli's and PowerCLI's.
    for (const char *line :
         {"govc host.esxcli -host h -json zul trap get", "govc host.esxcli zul usagelog get",
          "govc host.esxcli zul reversemode get", "govc host.esxcli zul firmware list",
          "govc host.esxcli zul address get", "govc host.esxcli zul location get",
          "govc host.esxcli -host \"$host\" -json zul drive list", "esxcli zul drive locate -s S",
          "$esxcli.zul.drive.list.Invoke()"})
        EXPECT_TRUE(uses_zul(line)) << line;
    for (const char *line : {"zul_esxcli -s", "esxcli software vib list", "cd zul-tools"})
        EXPECT_FALSE(uses_zul(line)) << line;
}

TEST(ReadmeRecipes, NoInstallBypassesTheAcceptanceVerification) {
    int install_lines = 0;
    for (const CodeBlock &b : documentation_blocks()) {
        for (std::size_t i = 0; i < b.lines.size(); ++i) {
            const std::string &line = b.lines[i];
            if (!installs(line)) continue;
            ++install_lines;
            EXPECT_FALSE(has(line, "no-sig-check") || has(line, "nosigcheck"))
                << b.file << ":" << b.first_line + static_cast<int>(i) << ": " << line;
        }
    }
    EXPECT_GE(install_lines, 3) << "the README's install recipes were not found";
}

TEST(ReadmeRecipes, EveryInstallRestartsHostdBeforeItUsesZul) {
    int checked = 0;
    for (const CodeBlock &b : documentation_blocks()) {
        if (on_the_simulated_host(b)) continue;
        bool waiting_for_restart = false;
        int installed_at = 0;
        for (std::size_t i = 0; i < b.lines.size(); ++i) {
            const std::string &line = b.lines[i];
            const std::string_view code =
                std::string_view(line).substr(std::min(line.find_first_not_of(' '), line.size()));
            // An install left as a comment is one to uncomment; a comment
            // restarts nothing and uses nothing.
            if (installs(line)) {
                waiting_for_restart = true;
                installed_at = b.first_line + static_cast<int>(i);
                ++checked;
                continue;
            }
            if (code.starts_with("#")) continue;
            if (has(line, "hostd restart")) waiting_for_restart = false;
            EXPECT_FALSE(waiting_for_restart && uses_zul(line))
                << b.file << ":" << b.first_line + static_cast<int>(i) << " uses zul after the "
                << "install of line " << installed_at << " without a hostd restart: " << line;
        }
    }
    EXPECT_GE(checked, 3) << "the README's install recipes were not found";
}

} // namespace
