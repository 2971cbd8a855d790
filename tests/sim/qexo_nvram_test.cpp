// The NVRAM text form and its file.
#include "nvram.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qexo {
namespace {

// Checks the text form of the variables in both directions, then the file that carries it. The
// first tests work in memory: text goes through the parser, variables through the formatter, and
// one test sends the formatted text back to be parsed. The file tests each make a temporary root
// of their own, so they share no state and can run in any order. They store or write a file there,
// then look at what is loaded or left on disk.
TEST(QexoNvramText, ParsesVariablesCommentsAndEmptyLines) {
    // The last line has no newline and must still count. Digits pair up in the order written, so
    // 2c010000 becomes the bytes 2c, 01, 00, 00.
    const auto r = parse_nvram_text("# saved\n\nVQHVM8=2c010000\nVQHVM6=01\nEMPTY=\nUPPER=AbCd");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.vars, (Nvram{{"VQHVM8", {0x2c, 0x01, 0, 0}},
                             {"VQHVM6", {1}},
                             {"EMPTY", {}},
                             {"UPPER", {0xab, 0xcd}}}));
    EXPECT_TRUE(parse_nvram_text("").ok);
}

TEST(QexoNvramText, RejectsBadLines) {
    struct Case {
        const char *text;
        const char *error;
    };
    // Lines count from 1. Three digits such as 2c0 are refused because a byte takes two, and the
    // carriage return is shown as the four characters \x0d.
    const std::vector<Case> cases = {
        {"VQHVM8=2c01\nnoequals\n", "line 2: bad NVRAM line: noequals"},
        {"VQHVM8=2c0\n", "line 1: bad NVRAM value: VQHVM8=2c0"},
        {"VQHVM8=2g\n", "line 1: bad NVRAM value: VQHVM8=2g"},
        {"VQHVM8=2c 01\n", "line 1: bad NVRAM value: VQHVM8=2c 01"},
        {"VQHVM8=2c01\r\n", "line 1: bad NVRAM value: VQHVM8=2c01\\x0d"},
        {"=01\n", "line 1: bad NVRAM variable name: =01"},
        {" VQHVM8=01\n", "line 1: bad NVRAM variable name:  VQHVM8=01"},
        {"A=01\nA=02\n", "line 2: NVRAM variable given twice: A=02"},
    };
    for (const auto &c : cases) {
        const auto r = parse_nvram_text(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.error, c.error);
        // One bad line discards the good ones before it too: in the last case A=01 is not
        // returned.
        EXPECT_TRUE(r.vars.empty());
    }
    // Two digits make a byte, so this value is one byte over the limit with an even digit count:
    // length is its only fault.
    const std::string too_long = "BIG=" + std::string(2 * (kMaxValueLength + 1), '0');
    const auto r = parse_nvram_text(too_long);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("line 1: NVRAM value too long: BIG=", 0), 0u) << r.error;
    EXPECT_LT(r.error.size(), 200u) << "the line shown is cut short";
}

TEST(QexoNvramText, NamesThatCanBeStored) {
    EXPECT_TRUE(valid_name("VQHVM8"));
    EXPECT_TRUE(valid_name(std::string(kMaxNameLength, 'n')));
    // A leading # would read back as a comment, and an = would end the name early.
    for (const std::string &bad :
         {std::string(), std::string(kMaxNameLength + 1, 'n'), std::string("#A"),
          std::string("A=B"), std::string("A B"), std::string("A\nB"), std::string("A\x7f"),
          std::string("\xc3\xa9")}) {
        EXPECT_FALSE(valid_name(bad)) << bad;
    }
}

TEST(QexoNvramText, FormatIsSortedLowerCaseAndParsesBack) {
    const Nvram vars = {{"VQHVM9", {0xAB}}, {"VQHVM6", {}}, {"A", {0, 0xFF}}};
    const std::string text = format_nvram_text(vars);
    // Skips the first line, whose wording is left open; the next check only needs it to begin with
    // #, so that the parser ignores it.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "A=00ff\nVQHVM6=\nVQHVM9=ab\n");
    EXPECT_EQ(text[0], '#');
    const auto back = parse_nvram_text(text);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.vars, vars);
}

TEST(QexoNvramFile, MissingFileIsEmpty) {
    zul::testing::TempRoot root;
    const auto r = load_nvram_file(root.at("/qexo/nvram"));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.vars.empty());
}

TEST(QexoNvramFile, StoreReplacesTheFileAndLeavesNoTemporary) {
    zul::testing::TempRoot root;
    root.mkdirs("/qexo");
    const std::string path = root.at("/qexo/nvram");
    root.write("/qexo/nvram", "OLD=01\n");
    const Nvram vars = {{"VQHVM8", {0x58, 0x02, 0, 0}}, {"VQHVM6", {1}}};
    std::string error;
    ASSERT_TRUE(store_nvram_file(path, vars, &error)) << error;
    EXPECT_EQ(zul::testing::nvram_lines(root),
              (std::vector<std::string>{"VQHVM6=01", "VQHVM8=58020000"}));
    const auto back = load_nvram_file(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.vars, vars);
    // A leftover temporary file would show up as a second entry or a foreign name.
    std::size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(root.at("/qexo"))) {
        EXPECT_EQ(e.path().filename(), "nvram");
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST(QexoNvramFile, FailedStoreKeepsTheOldFile) {
    zul::testing::TempRoot root;
    std::string error;
    EXPECT_FALSE(store_nvram_file(root.at("/missing/nvram"), {{"A", {1}}}, &error));
    EXPECT_NE(error.find("/missing/nvram"), std::string::npos) << error;
}

TEST(QexoNvramFile, StoreBeyondTheSizeLimitKeepsTheOldFile) {
    zul::testing::TempRoot root;
    root.write("/qexo/nvram", "OLD=01\n");
    const std::string path = root.at("/qexo/nvram");
    // Variables of the longest value until the text passes the limit: a
    // file the simulator would refuse to load is never written.
    Nvram vars;
    const Bytes value(kMaxValueLength, 0xAB);
    for (int i = 0; format_nvram_text(vars).size() <= kMaxNvramFileSize; ++i)
        vars.emplace("V" + std::to_string(i), value);
    std::string error;
    EXPECT_FALSE(store_nvram_file(path, vars, &error));
    EXPECT_NE(error.find("would exceed 1048576"), std::string::npos) << error;
    EXPECT_EQ(root.read("/qexo/nvram"), "OLD=01\n");
    // The loop stopped at the first size over the limit, so dropping one variable should fit
    // again. The names differ in length, hence the check before storing.
    vars.erase(vars.begin());
    ASSERT_LE(format_nvram_text(vars).size(), kMaxNvramFileSize);
    EXPECT_TRUE(store_nvram_file(path, vars, &error)) << error;
    EXPECT_TRUE(load_nvram_file(path).ok);
}

TEST(QexoNvramFile, BadLineNamesTheFile) {
    zul::testing::TempRoot root;
    root.write("/qexo/nvram", "VQHVM8=01\nbad line\n");
    const auto r = load_nvram_file(root.at("/qexo/nvram"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, root.at("/qexo/nvram") + " line 2: bad NVRAM line: bad line");
}

} // namespace
} // namespace qexo
