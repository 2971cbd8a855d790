// The sessions on the simulated host of README.md and
// docs/simhost-session.md, taken out of those files: every code block that
// starts with "$ ./simhost" is a session, each "$ " line a command and the
// lines up to the next one its output (standard error and output, as a
// terminal shows them). A file's sessions run in their order on one host of
// the test's own, as a reader who follows them runs them, and each output
// must be the one written, with the allowances the files state: the host
// folder is shown as .simhost (the default state), and a date (the install
// date, the day of the run) may be any date; an output line "..." stands
// for the rest of a shortened output. The README's examples of esxcli on a
// host ("$ esxcli ..."), which cannot run here, must show what a session
// shows for the same command.
#include "support/harness.h"
#include "support/markdown_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zul::testing::RunResult;
using zul::testing::TempRoot;

struct Command {
    std::string line; // after "$ "
    std::string output;
};

// The sessions of a Markdown text: the code blocks whose first line is a
// command that starts with start ("$ ./simhost" by default), without the
// block's indentation.
std::vector<std::vector<Command>> sessions(const std::string &text,
                                           std::string_view start = "$ ./simhost") {
    std::vector<std::vector<Command>> found;
    for (const auto &block : zul::testing::code_blocks("", text)) {
        const std::string &first = block.lines.front();
        const std::size_t indent = first.find_first_not_of(' ');
        if (indent == std::string::npos || !first.substr(indent).starts_with(start)) continue;
        std::vector<Command> session;
        for (const std::string &written : block.lines) {
            const std::string line =
                written.size() >= indent && written.find_first_not_of(' ') >= indent
                    ? written.substr(indent)
                    : written.substr(std::min(written.find_first_not_of(' '), written.size()));
            if (line.starts_with("$ "))
                session.push_back({line.substr(2), ""});
            else
                session.back().output += line + "\n";
        }
        // A blank line between commands belongs to neither.
        for (Command &c : session) {
            while (c.output.ends_with("\n\n"))
                c.output.pop_back();
            if (c.output == "\n") c.output.clear();
        }
        found.push_back(std::move(session));
    }
    return found;
}

TEST(ReadmeSessionBlocks, CommandsAndOutputsAreFound) {
    const auto found = sessions("```\n$ ./simhost a\none\n\n$ echo b\n\n```\n"
                                "```\n$ other\nx\n```\ntext\n\n    $ ./simhost c\n      two\n");
    ASSERT_EQ(found.size(), 2U);
    ASSERT_EQ(found[0].size(), 2U);
    EXPECT_EQ(found[0][0].line, "./simhost a");
    EXPECT_EQ(found[0][0].output, "one\n");
    EXPECT_EQ(found[0][1].line, "echo b");
    EXPECT_EQ(found[0][1].output, "");
    ASSERT_EQ(found[1].size(), 1U);
    EXPECT_EQ(found[1][0].line, "./simhost c");
    EXPECT_EQ(found[1][0].output, "  two\n");
}

// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every date of the form 2026-12-21 in text as YYYY-MM-DD.
std::string without_dates(std::string text) {
    constexpr std::string_view kForm = "dddd-dd-dd";
    const auto is_date = [&](std::size_t at) {
        for (std::size_t i = 0; i < kForm.size(); ++i) {
            const bool digit = std::isdigit(static_cast<unsigned char>(text[at + i])) != 0;
            if (kForm[i] == 'd' ? !digit : text[at + i] != '-') return false;
        }
        return true;
    };
    for (std::size_t at = 0; at + kForm.size() <= text.size(); ++at)
        if (is_date(at)) text.replace(at, kForm.size(), "YYYY-MM-DD");
    return text;
}

// The output as the README shows it: shortened where the README's ends in
// "...".
std::string as_shown(const std::string &got, const std::string &readme) {
    if (!readme.ends_with("...\n")) return got;
    const std::string kept = readme.substr(0, readme.size() - 4);
    return got.starts_with(kept) ? readme : got;
}

struct Document {
    const char *file;     // under the source tree
    std::size_t sessions; // at least this many found
};

void PrintTo(const Document &d, std::ostream *os) { *os << d.file; }

bool emulator_runs_here() {
    return zul::testing::run(zul::testing::build_dir() + "/qexo_host", {"--probe"}).status == 0;
}

class ReadmeSessions : public ::testing::TestWithParam<Document> {};

TEST_P(ReadmeSessions, RunAsWritten) {
    const Document &doc = GetParam();
    const auto found =
        sessions(zul::testing::read_file(zul::testing::source_dir() + "/" + doc.file));
    ASSERT_GE(found.size(), doc.sessions) << "the sessions of " << doc.file << " were not found";
    TempRoot state;
    const std::string simhost = "./simhost --state '" + state.path() + "' --build '" +
                                zul::testing::build_dir() + "' --no-build ";
    for (const auto &session : found) {
        const auto any = [&](const char *word) {
            return std::any_of(session.begin(), session.end(), [&](const Command &c) {
                return c.line.find(word) != std::string::npos;
            });
        };
        // A build without the package (sanitizers) stops at the session
        // that installs it, and a machine where the host emulator cannot
        // run at the one that runs the shipped programs: the later ones
        // follow from them.
        if (any("offline-bundle.zip") && !ZUL_BUNDLE_BUILT) break;
        if (any("--shipped") && !emulator_runs_here()) break;
        for (const Command &c : session) {
            // The test's host stands in for the default one, .simhost.
            std::string line = replaced(c.line, "./simhost ", simhost);
            line = replaced(line, ".simhost/", state.path() + "/");
            ASSERT_EQ(line.find(".simhost"), std::string::npos)
                << "a session names the default host folder: $ " << c.line;
            line = replaced(line, "$PWD/build/", zul::testing::build_dir() + "/");
            const RunResult r =
                zul::testing::run("/bin/bash", {"-c", "cd \"$1\" && eval \"$2\" 2>&1", "session",
                                                zul::testing::source_dir(), line});
            const std::string got =
                without_dates(replaced(r.out, state.path() + "/root", ".simhost/root"));
            EXPECT_EQ(as_shown(got, without_dates(c.output)), without_dates(c.output))
                << doc.file << ": $ " << c.line;
        }
    }
}

// The README's examples of esxcli on a host ("$ esxcli ..." blocks) are
// not run themselves: each command's output must be the one that a
// session, which runs, shows for the same command through ./simhost.
TEST(ReadmeExamples, EveryEsxcliExampleIsTheOutputOfASession) {
    const std::string text = zul::testing::read_file(zul::testing::source_dir() + "/README.md");
    const auto run = sessions(text);
    int examples = 0;
    for (const auto &block : sessions(text, "$ esxcli ")) {
        for (const Command &example : block) {
            ++examples;
            bool found = false;
            for (const auto &session : run)
                for (const Command &c : session)
                    if (c.line == "./simhost " + example.line) {
                        found = true;
                        EXPECT_EQ(example.output, c.output) << "$ " << example.line;
                    }
            EXPECT_TRUE(found) << "no session runs ./simhost " << example.line;
        }
    }
    EXPECT_GE(examples, 2) << "the README's esxcli examples were not found";
}

// README: the simulated host's session, esxcli on it, installing the
// bundle, the reports' commands; docs/: the longer session.
INSTANTIATE_TEST_SUITE_P(Docs, ReadmeSessions,
                         ::testing::Values(Document{"README.md", 4},
                                           Document{"docs/simhost-session.md", 1}),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             return name;
                         });

} // namespace
