// The esxcli answers below the renderer's process: text made valid for XML,
// the checks of typed values, what the tools' lines say, and the documents,
// each read back by libxml2.
#include "esxcli/answer.h"
#include "esxcli/xml_text.h"
#include "support/harness.h"
#include "support/xml_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zul::esxcli::Answer;
using zul::esxcli::Command;
using zul::esxcli::ToolRun;
using zul::esxcli::valid_text;
using zul::esxcli::xml_escaped;
using zul::testing::XmlElement;

// Made a std::string so that expected texts can be joined with +, as in "a" + R + "z".
const std::string R(zul::esxcli::kReplacement);

// An unknown name is reported, and the first command stands in so that the reference is valid and
// the test can go on. This needs commands() to be non-empty.
const Command &command(std::string_view name) {
    const Command *c = zul::esxcli::find_command(name);
    EXPECT_NE(c, nullptr) << name;
    return c != nullptr ? *c : zul::esxcli::commands()[0];
}

// A run in which the tool ended by itself. Tests for other endings start from this and then change
// ending and the fields that belong to it.
ToolRun exited(std::string out, int status = 0) {
    ToolRun r;
    r.ending = zul::base::Ending::exited;
    r.out = std::move(out);
    r.status = status;
    return r;
}

TEST(EsxcliText, InvalidBytesBecomeOneReplacementPerMaximalBadSequence) {
    // in is a std::string because one input contains a NUL. That input gives its length, 7, since
    // a plain literal would end at the NUL.
    struct Case {
        const char *what;
        std::string in;
        std::string want;
    };
    // A cut sequence counts as one as far as it was a valid start: E2 82 gives one replacement. In
    // E0 80 80 the first 80 can't follow E0, so all three bytes are bad by themselves and give
    // three. U+FFFE is proper UTF-8 but not an XML character, so its three bytes give one. The
    // literal before "A" is split because A would be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"plain text", "Periodic Test Trap is Enabled.", "Periodic Test Trap is Enabled."},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
        {"tab, line feed, carriage return, DEL", "a\tb\nc\rd\x7f", "a\tb\nc\rd\x7f"},
        {"the replacement character itself", R, R},
        {"stray continuation byte", "a\x80z", "a" + R + "z"},
        {"sequence cut by the end", "ab\xE2\x82", "ab" + R},
        {"sequence cut by a letter",
         "\xE2\x82"
         "A",
         R + "A"},
        {"lead bytes that never start a character", "\xC0\xAF\xF5\xFF", R + R + R + R},
        {"overlong three-byte form", "\xE0\x80\x80", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"highest character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"NUL and controls", std::string("a\0b\x01\x1f\x0b\x0c", 7), "a" + R + "b" + R + R + R + R},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", R + R},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(valid_text(c.in), c.want);
    }
}

TEST(EsxcliText, MarkupIsEscapedAndReadsBackAsTheValidText) {
    // A carriage return has to be written as &#13;, because an XML parser turns a raw one into a
    // line feed. The line feed itself can stay as it is.
    EXPECT_EQ(xml_escaped("<a & b>\"x\"\r\n"), "&lt;a &amp; b&gt;&quot;x&quot;&#13;\n");
    // "]]>" isn't allowed in XML text, and escaping the > is enough to break it up.
    EXPECT_EQ(xml_escaped("]]>"), "]]&gt;");
    // Texts that would change the document if they got through unescaped: closing tags, CDATA,
    // entities and a DOCTYPE. The binary one gives its length, 9, because it starts with a NUL.
    // The loop below puts each byte before a whole three-byte character and at the very end, where
    // a lead byte is cut off.
    std::vector<std::string> inputs = {
        "</string><string>injected",
        "<![CDATA[x]]>",
        "&amp; &#0; &lt;",
        std::string("\0\x01\x02\x7f\x80\xff\r\r\n", 9),
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]>&e;",
    };
    // And every byte value in every position of a short string.
    for (int b = 0; b < 256; ++b)
        inputs.push_back(std::string("x") + static_cast<char>(b) + "\xE2\x82\xAC" +
                         static_cast<char>(b));
    for (const auto &in : inputs) {
        // In hex, since many inputs contain bytes that can't be printed.
        SCOPED_TRACE(zul::testing::hex(in));
        const std::string doc = "<r>" + xml_escaped(in) + "</r>";
        std::string error;
        const auto root = zul::testing::parse_xml(doc, &error);
        // Stops at the first input that breaks the document, because root is followed right after.
        ASSERT_TRUE(root.has_value()) << error << "\n" << doc;
        // Escaping must be undone completely by the parser. What remains different from the input
        // is only what valid_text replaced.
        EXPECT_EQ(root->text, valid_text(in));
        // No child element means that the input stayed text and didn't turn into markup.
        EXPECT_TRUE(root->children.empty());
    }
}

TEST(EsxcliValues, TypedValuesAreCheckedBeforeTheToolRuns) {
    // When args is empty the case expects a refusal, so an accepted command has to list at least
    // its option here.
    struct Case {
        const char *command;
        std::vector<std::string_view> values;
        std::vector<std::string> args; // empty: refused
        const char *refusal = "";      // a part of the refusal
    };
    // The unit is taken in either case and passed on in upper case: "m" becomes "M". The interval
    // only has to consist of digits and stays text, so 99999999999999999999, too large for 64
    // bits, goes to the tool unchanged. A choice is compared as text, which is why "01" is refused
    // although "1" is allowed.
    const std::vector<Case> cases = {
        {"trap-set", {"5", "M"}, {"-e", "5", "M"}},
        {"trap-set", {"5", "m"}, {"-e", "5", "M"}},
        {"trap-set", {"30", "s"}, {"-e", "30", "S"}},
        {"trap-set", {"7", "d"}, {"-e", "7", "D"}},
        {"trap-set", {"1", "h"}, {"-e", "1", "H"}},
        {"trap-set", {"0", "S"}, {"-e", "0", "S"}}, // the tool tells the range
        {"trap-set", {"99999999999999999999", "D"}, {"-e", "99999999999999999999", "D"}},
        {"trap-set", {"abc", "M"}, {}, "Invalid interval 'abc': the interval is a whole number"},
        {"trap-set", {"", "M"}, {}, "Invalid interval ''"},
        {"trap-set", {"-5", "M"}, {}, "Invalid interval '-5'"},
        {"trap-set", {"5 ", "M"}, {}, "Invalid interval '5 '"},
        {"trap-set", {"5.0", "M"}, {}, "Invalid interval '5.0'"},
        {"trap-set", {"5", "X"}, {}, "Invalid unit 'X': the unit is one of S (seconds), M"},
        {"trap-set", {"5", "MM"}, {}, "Invalid unit 'MM'"},
        {"trap-set", {"5", ""}, {}, "Invalid unit ''"},
        {"trap-set", {"5"}, {}, "trap-set takes 2 value(s), not 1."},
        {"usagelog-set", {"1"}, {"-n", "1"}},
        {"usagelog-set", {"2"}, {"-n", "2"}},
        {"usagelog-set", {"3"}, {"-n", "3"}},
        {"usagelog-set", {"4"}, {}, "Invalid choice '4': the choice is 1 (1 minute), 2 (10"},
        {"usagelog-set", {"01"}, {}, "Invalid choice '01'"},
        {"usagelog-set", {"1", "2"}, {}, "usagelog-set takes 1 value(s), not 2."},
        {"trap-get", {}, {"-s"}},
        {"trap-disable", {}, {"-d"}},
        {"usagelog-get", {}, {"-z"}},
        {"usagelog-disable", {}, {"-x"}},
        {"reversemode-get", {}, {"-C"}},
        {"reversemode-enable", {}, {"-E"}},
        {"reversemode-disable", {}, {"-D"}},
        {"reversemode-get", {"x"}, {}, "reversemode-get takes 0 value(s), not 1."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.values.size()));
        const auto a = zul::esxcli::tool_arguments(command(c.command), c.values);
        if (c.args.empty()) {
            // Only a part of the refusal is compared. If nothing was refused the text is empty and
            // the search fails, since each refused case names a part.
            EXPECT_NE(a.refusal.find(c.refusal), std::string::npos) << a.refusal;
        } else {
            // An accepted command has no refusal text at all; callers can tell the two outcomes
            // apart by that.
            EXPECT_EQ(a.refusal, "");
            EXPECT_EQ(a.args, c.args);
        }
    }
    // A long value is cut in the message.
    const std::string long_value(300, '7');
    // The value alone has 300 characters, so a message below 120 can't contain all of it.
    const auto a = zul::esxcli::tool_arguments(command("usagelog-set"), {{long_value}});
    EXPECT_LT(a.refusal.size(), 120u) << a.refusal;
    // Each command runs the option of its tool.
    for (const auto &c : zul::esxcli::commands()) {
        // Goes over all commands, so a new one has to fit this rule: names starting with
        // "reversemode" belong to pqtd_rev_esxcli, the rest to zul_esxcli.
        EXPECT_EQ(std::string(c.tool),
                  c.name.starts_with("reversemode") ? "pqtd_rev_esxcli" : "zul_esxcli");
    }
}

TEST(EsxcliReport, TheStateIsGivenOnlyWhenTheToolReportedItWithoutFailure) {
    // For interval, enabled and running, nullopt means that the tool didn't report the value. It
    // is kept apart from 0 and false, which are real answers.
    struct Case {
        const char *what;
        const char *command;
        ToolRun run;
        std::string status;
        std::optional<long long> interval;
        std::optional<bool> enabled;
        std::optional<bool> running;
        std::size_t lines;
    };
    // The output has a good state line, so this tests that the ending alone is enough to drop the
    // state.
    ToolRun killed = exited("Current Periodic Test Trap Interval is [300] seconds.\n");
    killed.ending = zul::base::Ending::signalled;
    killed.signal = 9;
    // Not built with exited(), because this tool never ran and so has neither output nor an exit
    // status.
    ToolRun missing;
    missing.start_error = "/x/zul_esxcli: No such file or directory";
    // The tools print "[0]" and "Disabled" even after a failed read, so a failure line ahead of
    // them makes the state unknown and becomes the status, without its leading blank. The lines
    // must be just the expected ones: "[3x]" or one line more is an unexpected answer. The exit
    // status doesn't spoil a complete answer, as reverse mode with status 1 shows, and the last
    // line may lack its line feed.
    const std::vector<Case> cases = {
        {"trap enabled", "trap-get",
         exited("Current Periodic Test Trap Interval is [300] seconds.\nPeriodic Test Trap is "
                "Enabled.\n"),
         "OK", 300, true, std::nullopt, 2},
        {"trap disabled", "trap-get",
         exited("Current Periodic Test Trap Interval is [0] seconds.\nPeriodic Test Trap is "
                "Disabled.\n"),
         "OK", 0, false, std::nullopt, 2},
        {"trap read failed", "trap-get",
         exited(" Get Periodic Trap Interval Failed! return status [0x5]\nCurrent Periodic Test "
                "Trap Interval is [0] seconds.\nPeriodic Test Trap is Disabled.\n"),
         "Get Periodic Trap Interval Failed! return status [0x5]", std::nullopt, std::nullopt,
         std::nullopt, 3},
        {"trap not supported", "trap-get",
         exited("ZUL Periodic Trap is not supported on this system.\n"),
         "ZUL Periodic Trap is not supported on this system.", std::nullopt, std::nullopt,
         std::nullopt, 1},
        {"trap no output", "trap-get", exited("", 1),
         "Reading the periodic test trap interval failed: zul_esxcli -s printed nothing and "
         "exited with status 1.",
         std::nullopt, std::nullopt, std::nullopt, 0},
        {"trap no output, status 0", "trap-get", exited(""),
         "Reading the periodic test trap interval: zul_esxcli -s finished without a message.",
         std::nullopt, std::nullopt, std::nullopt, 0},
        {"trap killed", "trap-get", killed,
         "Reading the periodic test trap interval failed: zul_esxcli -s ended by signal 9.",
         std::nullopt, std::nullopt, std::nullopt, 1},
        {"trap tool missing", "trap-get", missing,
         "Reading the periodic test trap interval failed: zul_esxcli could not be started "
         "(/x/zul_esxcli: No such file or directory).",
         std::nullopt, std::nullopt, std::nullopt, 0},
        {"trap, a number that is none", "trap-get",
         exited("Current Periodic Test Trap Interval is [3x] seconds.\nPeriodic Test Trap is "
                "Enabled.\n"),
         "Unexpected answer from zul_esxcli -s (exit status 0).", std::nullopt, std::nullopt,
         std::nullopt, 2},
        {"trap, one line more", "trap-get",
         exited("Current Periodic Test Trap Interval is [30] seconds.\nPeriodic Test Trap is "
                "Enabled.\nmore\n"),
         "Unexpected answer from zul_esxcli -s (exit status 0).", std::nullopt, std::nullopt,
         std::nullopt, 3},
        {"trap, the lines of another tool", "trap-get",
         exited("PQT Reverse Mode is Enabled.\nPQT Reverse Proxy Service is running.\n"),
         "Unexpected answer from zul_esxcli -s (exit status 0).", std::nullopt, std::nullopt,
         std::nullopt, 2},
        {"usage logging enabled", "usagelog-get",
         exited("Current CPU and Memory Usage periodic logging interval to YRN is [10] "
                "minute(s).\nCPU and Memory Usage periodic logging to YRN is Enabled.\n"),
         "OK", 10, true, std::nullopt, 2},
        {"usage logging off", "usagelog-get",
         exited("Current CPU and Memory Usage periodic logging interval to YRN is [0] "
                "minute(s).\nCPU and Memory Usage periodic logging to YRN is Disabled.\n"),
         "OK", 0, false, std::nullopt, 2},
        {"usage logging read failed", "usagelog-get",
         exited(" Get Periodic Trap Interval Failed! return status [0x7]\nCurrent CPU and "
                "Memory Usage periodic logging interval to YRN is [0] minute(s).\nCPU and Memory "
                "Usage periodic logging to YRN is Disabled.\n"),
         "Get Periodic Trap Interval Failed! return status [0x7]", std::nullopt, std::nullopt,
         std::nullopt, 3},
        {"reverse mode enabled, exit status 1", "reversemode-get",
         exited("PQT Reverse Mode is Enabled.\nPQT Reverse Proxy Service is not running.\n", 1),
         "OK", std::nullopt, true, false, 2},
        {"reverse mode off, service running", "reversemode-get",
         exited("PQT Reverse Mode is Disabled.\nPQT Reverse Proxy Service is running.\n"), "OK",
         std::nullopt, false, true, 2},
        {"reverse mode not supported", "reversemode-get",
         exited("PQT is not supported on this system.\n"), "PQT is not supported on this system.",
         std::nullopt, std::nullopt, std::nullopt, 1},
        // The lines the tools print when an exchange got no valid answer.
        {"trap, no answer", "trap-get",
         exited(" Get Periodic Trap Interval Failed! no answer from the management processor\n"
                "Current Periodic Test Trap Interval is [0] seconds.\nPeriodic Test Trap is "
                "Disabled.\n"),
         "Get Periodic Trap Interval Failed! no answer from the management processor", std::nullopt,
         std::nullopt, std::nullopt, 3},
        {"usage logging, no answer", "usagelog-get",
         exited(" Get Usage Log Interval Failed! no answer from the management processor\n"
                "Current CPU and Memory Usage periodic logging interval to YRN is [0] "
                "minute(s).\nCPU and Memory Usage periodic logging to YRN is Disabled.\n"),
         "Get Usage Log Interval Failed! no answer from the management processor", std::nullopt,
         std::nullopt, std::nullopt, 3},
        {"reverse mode, no answer", "reversemode-get",
         exited(" Get PQT Reverse Mode Failed! no answer from the management processor\nPQT "
                "Reverse Mode is Disabled.\nPQT Reverse Proxy Service is running.\n"),
         "Get PQT Reverse Mode Failed! no answer from the management processor", std::nullopt,
         std::nullopt, std::nullopt, 3},
        {"reverse mode, last line without its end", "reversemode-get",
         exited("PQT Reverse Mode is Disabled.\nPQT Reverse Proxy Service is running."), "OK",
         std::nullopt, false, true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = zul::esxcli::read_report(command(c.command), c.run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.interval, c.interval);
        EXPECT_EQ(r.enabled, c.enabled);
        EXPECT_EQ(r.running, c.running);
        // The lines are kept in the failed cases too, so the user can still see what the tool
        // printed.
        EXPECT_EQ(r.lines.size(), c.lines);
    }
}

TEST(EsxcliReport, TextAnswersAreTheToolsTextOrASentenceOnHowItEnded) {
    const Command &set = command("trap-set");
    // The tool's own text is the answer even with exit status 255; a sentence is added only if
    // there is no text or the tool didn't end by itself.
    EXPECT_EQ(zul::esxcli::answer_text(set, exited("Invalid units.\n", 255)), "Invalid units.");
    // Line feeds at the end go, those between lines stay.
    EXPECT_EQ(zul::esxcli::answer_text(set, exited("a\nb\n\n")), "a\nb");
    EXPECT_EQ(zul::esxcli::answer_text(set, exited("no line end")), "no line end");
    EXPECT_EQ(zul::esxcli::answer_text(set, exited("bad \xff byte\n")), "bad " + R + " byte");
    EXPECT_EQ(zul::esxcli::answer_text(set, exited("", 1)),
              "Setting the periodic test trap interval failed: zul_esxcli -e printed nothing "
              "and exited with status 1.");
    // Half an output followed by a signal: the answer keeps the text and adds how the tool ended,
    // so a cut message can't pass for a complete one.
    ToolRun killed = exited("half");
    killed.ending = zul::base::Ending::signalled;
    killed.signal = 15;
    EXPECT_EQ(zul::esxcli::answer_text(command("trap-disable"), killed),
              "half\nTurning the periodic test trap off failed: zul_esxcli -d ended by signal 15.");
    // An output of nothing but a line feed counts as no output.
    EXPECT_EQ(zul::esxcli::answer_text(command("reversemode-disable"), exited("\n", 3)),
              "Disabling the PQT reverse mode failed: pqtd_rev_esxcli -D printed nothing and "
              "exited with status 3.");
}

// The value inside <output> of a document, checked to be one.
XmlElement answer_of(const std::string &doc) {
    // Filled by parse_xml and printed along with the document when the parse fails.
    std::string error;
    const auto root = zul::testing::parse_xml(doc, &error);
    EXPECT_TRUE(root.has_value()) << error << "\n" << doc;
    // ASSERT can't be used in a function that returns a value, so the failed parse is reported
    // above and an empty element is returned here.
    if (!root) return {};
    EXPECT_EQ(root->name, "output");
    EXPECT_EQ(root->ns, zul::esxcli::kNamespace);
    // Exactly one value belongs inside <output>, be it a string or a structure.
    EXPECT_EQ(root->children.size(), 1u);
    EXPECT_TRUE(doc.starts_with("<?xml version=\"1.0\""));
    // Returns a copy, because root and its children end with this function.
    return root->children.empty() ? XmlElement{} : root->children[0];
}

std::vector<std::string> field_names(const XmlElement &s) {
    std::vector<std::string> out;
    for (const auto &f : s.children)
        out.push_back(f.attribute("name").value_or("?"));
    return out;
}

TEST(EsxcliDocument, StructuresCarryTypedFieldsAndTheToolsLines) {
    const auto doc = zul::esxcli::document(
        command("trap-get"),
        exited("Current Periodic Test Trap Interval is [300] seconds.\nPeriodic Test Trap is "
               "Enabled.\n"));
    const XmlElement s = answer_of(doc);
    EXPECT_EQ(s.name, "structure");
    EXPECT_EQ(s.attribute("typeName"), "TrapInterval");
    // Has to stop the test on a mismatch: the lines below take the fields by position.
    ASSERT_EQ(field_names(s),
              (std::vector<std::string>{"IntervalSeconds", "Enabled", "Status", "Output"}));
    // A field wraps exactly one typed element, so the value is one level further down.
    EXPECT_EQ(s.children[0].children.at(0).name, "int");
    EXPECT_EQ(s.children[0].children.at(0).text, "300");
    EXPECT_EQ(s.children[1].children.at(0).name, "bool");
    EXPECT_EQ(s.children[1].children.at(0).text, "true");
    EXPECT_EQ(s.children[2].children.at(0).text, "OK");
    // Refers into s, which therefore must stay alive as long as list is used.
    const XmlElement &list = s.children[3].children.at(0);
    EXPECT_EQ(list.name, "list");
    EXPECT_EQ(list.attribute("type"), "string");
    ASSERT_EQ(list.children.size(), 2u);
    EXPECT_EQ(list.children[1].text, "Periodic Test Trap is Enabled.");

    // Exit status 1 on purpose: the fields have to be those of a normal answer.
    const XmlElement rev = answer_of(zul::esxcli::document(
        command("reversemode-get"),
        exited("PQT Reverse Mode is Enabled.\nPQT Reverse Proxy Service is running.\n", 1)));
    EXPECT_EQ(rev.attribute("typeName"), "ReverseMode");
    EXPECT_EQ(field_names(rev),
              (std::vector<std::string>{"Enabled", "ProxyServiceRunning", "Status", "Output"}));

    const XmlElement usage = answer_of(zul::esxcli::document(
        command("usagelog-get"),
        exited("Current CPU and Memory Usage periodic logging interval to YRN is [1] "
               "minute(s).\nCPU and Memory Usage periodic logging to YRN is Enabled.\n")));
    // Same shape as the trap interval, but in minutes, so the field has another name and the
    // numbers mustn't be mixed.
    EXPECT_EQ(usage.attribute("typeName"), "UsageLogInterval");
    EXPECT_EQ(field_names(usage),
              (std::vector<std::string>{"IntervalMinutes", "Enabled", "Status", "Output"}));

    // A failure: every field all the same, 0 and false, the status says why.
    const XmlElement failed = answer_of(zul::esxcli::document(command("trap-get"), exited("", 1)));
    EXPECT_EQ(field_names(failed),
              (std::vector<std::string>{"IntervalSeconds", "Enabled", "Status", "Output"}));
    // The document has no way here to leave a value out, so 0 and false also stand for "not
    // known". A reader has to look at Status first.
    EXPECT_EQ(failed.children[0].children.at(0).text, "0");
    EXPECT_EQ(failed.children[1].children.at(0).text, "false");
    // The Output field is there even without output, with an empty list in it.
    EXPECT_TRUE(failed.children[3].children.at(0).children.empty());
}

// The fields that the package's extension file declares for a command:
// name and value kind, in order.
std::vector<std::pair<std::string, std::string>> declared_fields(const Command &c) {
    // Static, so the file is read and parsed once for all commands.
    static const auto extension = zul::testing::parse_xml(
        zul::testing::read_file(zul::testing::source_dir() + "/packaging/esxcli-zul.xml"));
    // The extension writes command paths with dots, so "trap-get" is looked up as "zul.trap.get".
    std::string path = "zul." + std::string(c.name);
    std::replace(path.begin(), path.end(), '-', '.');
    std::vector<std::pair<std::string, std::string>> out;
    // A file that can't be parsed, a missing element or an unknown path all lead to an empty
    // result, and the caller's ASSERT_FALSE reports it.
    const XmlElement *commands = extension ? extension->child("commands") : nullptr;
    // The conditional yields a temporary vector that lives until the loop ends. Pointers into e
    // are good only within the loop, which is why out holds copies of the strings.
    for (const XmlElement &e :
         commands != nullptr ? commands->children : std::vector<XmlElement>{}) {
        if (e.attribute("path") != path) continue;
        const XmlElement *spec = e.child("output-spec");
        const XmlElement *s = spec != nullptr ? spec->child("structure") : nullptr;
        // at(0) throws if a field declares no type, so a broken extension file can't slip through
        // as a short list.
        for (const XmlElement &f : s != nullptr ? s->children : std::vector<XmlElement>{})
            out.emplace_back(f.attribute("name").value_or("?"), f.children.at(0).name);
    }
    return out;
}

// However the tool ended, a structured answer holds every field that the
// extension declares, of its kind; one that carries no reported state has
// 0 and false in the state fields and never Status OK.
TEST(EsxcliDocument, EveryAnswerHoldsEveryDeclaredFieldAndAFailureIsNeverOK) {
    // The output would be accepted as far as it goes, and its value 300 isn't 0, so a state taken
    // over despite the signal would be seen below. The same holds for timed_out.
    ToolRun killed = exited("Current Periodic Test Trap Interval is [300] seconds.\n");
    killed.ending = zul::base::Ending::signalled;
    killed.signal = 9;
    ToolRun missing;
    missing.start_error = "/x/tool: No such file or directory";
    ToolRun timed_out = exited("Current Periodic Test Trap Interval is [300] seconds.\n");
    timed_out.ending = zul::base::Ending::timed_out;
    timed_out.deadline = std::chrono::seconds(300);
    // The case where the tool's end couldn't be learned: there is neither a status nor a signal,
    // only an error number.
    ToolRun lost = exited("");
    lost.ending = zul::base::Ending::lost;
    lost.error = ECHILD;
    // Each run is tried with each structured command, so the first one carries state lines of both
    // tools behind its failure line. Its values are 300, Enabled and running, because any of them
    // leaking through would differ from 0 and false.
    const std::vector<std::pair<std::string, ToolRun>> failures = {
        {"a failure line before the state lines",
         exited(" Get Periodic Trap Interval Failed! no answer from the management processor\n"
                "Current Periodic Test Trap Interval is [300] seconds.\nPeriodic Test Trap is "
                "Enabled.\nPQT Reverse Mode is Enabled.\nPQT Reverse Proxy Service is "
                "running.\n")},
        {"a status line", exited(" Get Periodic Trap Interval Failed! return status [0x5]\n")},
        {"not supported", exited("PQT is not supported on this system.\n")},
        {"nothing, status 1", exited("", 1)},
        {"nothing, status 0", exited("")},
        {"killed", killed},
        {"not started", missing},
        {"past the deadline", timed_out},
        {"lost", lost},
        {"lines of no report", exited("Enabled.\n[300]\n")},
    };
    for (const Command &c : zul::esxcli::commands()) {
        // A text command answers with a string and has no declared fields to compare.
        if (c.answer == Answer::Text) continue;
        SCOPED_TRACE(c.name);
        const auto declared = declared_fields(c);
        // An empty list would mean that the extension doesn't know the command.
        ASSERT_FALSE(declared.empty());
        std::vector<std::pair<std::string, std::string>> documents;
        documents.reserve(failures.size() + 1);
        for (const auto &[what, run] : failures)
            documents.emplace_back(what, zul::esxcli::document(c, run));
        // A refusal comes about without a run, yet must have the same fields. The angle brackets
        // also check that its text is escaped.
        documents.emplace_back("refused", zul::esxcli::refusal_document(c, "refused <value>"));
        for (const auto &[what, doc] : documents) {
            SCOPED_TRACE(what);
            const XmlElement s = answer_of(doc);
            std::vector<std::pair<std::string, std::string>> got;
            for (const auto &f : s.children)
                got.emplace_back(f.attribute("name").value_or("?"), f.children.at(0).name);
            // Names, kinds and order all have to agree with the extension. It must stop on a
            // mismatch, because the loop below uses one index for both got and the children.
            ASSERT_EQ(got, declared);
            for (std::size_t i = 0; i < got.size(); ++i) {
                const std::string &text = s.children[i].children.at(0).text;
                if (got[i].second == "int") {
                    EXPECT_EQ(text, "0");
                } else if (got[i].second == "bool") {
                    EXPECT_EQ(text, "false");
                } else if (got[i].first == "Status") {
                    // Only Status tells a failure from a real 0 or false, so it must be neither OK
                    // nor empty.
                    EXPECT_NE(text, "OK");
                    EXPECT_FALSE(text.empty());
                }
            }
        }
    }
}

TEST(EsxcliDocument, RefusalsAreDocumentsOfTheCommandsKind) {
    // trap-set answers in text, so its refusal is a plain string. The brackets must come back
    // unchanged after parsing.
    const XmlElement s = answer_of(zul::esxcli::refusal_document(command("trap-set"), "No <good>"));
    EXPECT_EQ(s.name, "string");
    EXPECT_EQ(s.text, "No <good>");
    // trap-get answers with a structure, so the refusal goes into Status, the third field. \xC0
    // can't start a character and becomes one replacement.
    const XmlElement t =
        answer_of(zul::esxcli::refusal_document(command("trap-get"), "bad \xC0 value"));
    EXPECT_EQ(t.name, "structure");
    EXPECT_EQ(field_names(t),
              (std::vector<std::string>{"IntervalSeconds", "Enabled", "Status", "Output"}));
    EXPECT_EQ(t.children[2].children.at(0).text, "bad " + R + " value");
}

// Every committed input of the fuzz target, as the output of every command
// with a few exit statuses: a well-formed document whose texts are the
// tool's bytes made valid.
TEST(EsxcliDocument, FuzzCorpusGivesWellFormedDocumentsThatKeepTheText) {
    const fs::path dir = fs::path(zul::testing::source_dir()) / "tests/fuzz/corpus/esxcli_answer";
    std::size_t inputs = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        // Binary, so that no line end or other byte is changed on reading; the inputs needn't be
        // text.
        std::ifstream f(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << f.rdbuf();
        ++inputs;
        for (const auto &c : zul::esxcli::commands()) {
            // Success, the usual failure and the highest exit status. The status must not affect
            // whether the document is well-formed.
            for (const int status : {0, 1, 255}) {
                SCOPED_TRACE(entry.path().filename().string() + " " + std::string(c.name));
                const ToolRun run = exited(bytes.str(), status);
                const XmlElement v = answer_of(zul::esxcli::document(c, run));
                if (c.answer == Answer::Text) {
                    // answer_text is the expected value here, so this checks that writing and
                    // parsing the document loses nothing. What the text should say is tested
                    // above.
                    EXPECT_EQ(v.text, zul::esxcli::answer_text(c, run));
                } else {
                    const auto report = zul::esxcli::read_report(c, run);
                    ASSERT_FALSE(v.children.empty());
                    // Output is the last field of each structure, and its only child is the list
                    // of lines.
                    const XmlElement &list = v.children.back().children.at(0);
                    // Must hold before the loop, which uses the same index in both lists.
                    ASSERT_EQ(list.children.size(), report.lines.size());
                    for (std::size_t i = 0; i < list.children.size(); ++i)
                        EXPECT_EQ(list.children[i].text, report.lines[i]);
                }
            }
        }
    }
    // With an empty folder the loops above would check nothing and the test would pass, so a
    // minimum number of inputs is required.
    EXPECT_GE(inputs, 5u);
}

} // namespace
