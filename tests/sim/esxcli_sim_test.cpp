// The esxcli stand-in's pieces without a process: options, the splitting
// and expansion of <execute> (set beside /bin/sh's own splitting), answers
// read by an output-spec, and the formatters.
#include "esxcli_sim.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zul::esxcli_sim;

// Only the parameter list matters to the option tests; the path is a fixed value that no
// expectation reads. The list is taken by value and moved in, so the call below hands its
// temporary over without a copy.
ExtCommand command_with(std::vector<Parameter> params) {
    ExtCommand c;
    c.path = "zul.trap.set";
    c.parameters = std::move(params);
    return c;
}

// Each row gives the long name, the type, the short letter, a display text and whether the option
// is required. The types steer parsing: a string takes one value, a flag takes none, and a
// string-list gathers one value for each time it is given. An absent "unit" gives "Missing
// required parameter -u|--unit", built from the first and third entries.
const ExtCommand kSet = command_with({
    {"interval", "string", "i", "Interval", true},
    {"unit", "string", "u", "Unit", true},
    {"force", "flag", "f", "Force", false},
    {"name", "string-list", "n", "Names", false},
});

TEST(EsxcliSimOptions, LongShortAndSeparateFormsAndTheirErrors) {
    // A row with an error text is judged by that text alone: its want is not compared, so the
    // values listed beside an error only show how the arguments were read.
    struct Case {
        std::vector<std::string> args;
        Values want;
        const char *error = ""; // non-empty: refused with this text
    };
    // An option that needs a value takes the next argument whatever it looks like: in {"-i",
    // "--unit=M"} the text "--unit=M" becomes the interval, and unit is then missing. An empty
    // value still satisfies a required option. "--force=false" leaves no entry at all, so a flag
    // turned off looks the same as one never given. Only the string-list may repeat, and it keeps
    // the order of its values: -n x --name=y gives x, y.
    const std::vector<Case> cases = {
        {{"--interval=5", "--unit=M"}, {{"interval", {"5"}}, {"unit", {"M"}}}},
        {{"--interval", "5", "-u", "M"}, {{"interval", {"5"}}, {"unit", {"M"}}}},
        {{"-i", "5", "-u", "M", "-f"}, {{"interval", {"5"}}, {"unit", {"M"}}, {"force", {"true"}}}},
        {{"-i", "5", "-u", "M", "--force=false"}, {{"interval", {"5"}}, {"unit", {"M"}}}},
        {{"-i", "a b", "-u", "", "-n", "x", "--name=y"},
         {{"interval", {"a b"}}, {"unit", {""}}, {"name", {"x", "y"}}}},
        {{"-i", "--unit=M"}, {{"interval", {"--unit=M"}}}, "Missing required parameter -u|--unit"},
        {{"--interval=5"}, {}, "Missing required parameter -u|--unit"},
        {{"--interval=5", "--unit"}, {}, "Missing value for option -u|--unit"},
        {{"--interval=5", "--interval=6", "--unit=M"}, {}, "is given more than once"},
        {{"--interval=5", "--unit=M", "--force=yes"}, {}, "is a flag"},
        {{"--interval=5", "--unit=M", "-x"}, {}, "Invalid option -x"},
        {{"--interval=5", "--unit=M", "extra"}, {}, "Invalid option extra"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Values v;
        std::string error;
        // Values and error text are new for each row, so nothing left by an earlier parse can
        // satisfy a later one.
        const bool ok = parse_options(kSet, c.args, v, error);
        if (c.error[0] == '\0') {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(v, c.want);
        } else {
            EXPECT_FALSE(ok);
            // A substring is enough here, because rows such as "is a flag" leave out the part of
            // the message that names the option.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(EsxcliSimWords, LinesSplitByTheShellsQuotingRulesWithNothingExpanded) {
    // The want is compared only when error is empty, and like_sh is read only then too. Set
    // like_sh to false for a line in which a real shell would expand, redirect or end the command,
    // since that line is otherwise passed to /bin/sh and run.
    struct Case {
        std::string line;
        std::vector<std::string> want;
        const char *error = ""; // non-empty: refused with this text
        bool like_sh = true;    // /bin/sh splits it the same (no expansion in it)
    };
    // Error positions count bytes from 1 and name the quote that was left open: in a 'b'c' the
    // quotes stand at bytes 3, 5 and 7, and the third has no partner. A backslash before a line
    // end vanishes with it, so a\, newline, b is the one word ab. Inside double quotes a backslash
    // before an ordinary letter stays, as in e\f. A carriage return is no blank, and a NUL is a
    // byte like others, which is why that string is built with its length, 9.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"/a b\tc\nd", {"/a", "b", "c", "d"}, "", false}, // sh ends a command at the line end
        {"a  'b c'  \"d e\"", {"a", "b c", "d e"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"'' \"\" x''", {"", "", "x"}},
        {"'a\"b' \"c'd\"", {"a\"b", "c'd"}},
        {"'a\\b' 'c\nd'", {"a\\b", "c\nd"}},
        {"\"a\\\"b\" \"c\\\\d\" \"e\\f\"", {"a\"b", "c\\d", "e\\f"}},
        {"\"a\\\nb\"", {"ab"}},
        {"a\\ b \\'c\\\" \\\\", {"a b", "'c\"", "\\"}},
        {"a\\\nb \\\n c", {"ab", "c"}},
        {"a\\", {"a\\"}},
        {"\\", {"\\"}},
        {"'\t' \"\t\"", {"\t", "\t"}},
        {"x\r y", {"x\r", "y"}},
        {std::string("a\0b 'c\0d'", 9),
         {std::string("a\0b", 3), std::string("c\0d", 3)},
         "",
         false},
        {"\xff\xfe '\xc3\xa9'", {"\xff\xfe", "\xc3\xa9"}},
        // Letters, not operators or expansions.
        {"a;b|c&&d>e<f $(g) `h` *  ~ #i",
         {"a;b|c&&d>e<f", "$(g)", "`h`", "*", "~", "#i"},
         "",
         false},
        {"\"$x `y`\"", {"$x `y`"}, "", false},
        {"'open", {}, "unterminated single quote at byte 1"},
        {"a 'b'c'", {}, "unterminated single quote at byte 7"},
        {"x \"open\\\"", {}, "unterminated double quote at byte 3"},
        {"\"", {}, "unterminated double quote at byte 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        std::vector<std::string> words;
        std::string error;
        const bool ok = split_words(c.line, words, error);
        if (c.error[0] == '\0') {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(words, c.want);
        } else {
            EXPECT_FALSE(ok);
            // The whole message is compared, not a part of it, so the byte position is checked as
            // well.
            EXPECT_EQ(error, c.error);
        }
        // Refused lines have no words to compare, and the rows marked false would mean something
        // else to a shell, so both kinds end here.
        if (!c.like_sh || c.error[0] != '\0') continue;
        // The same words from /bin/sh, each ended by a NUL, behind a first
        // word that makes a line of no words a command still.
        const auto r = zul::testing::run("/bin/sh", {"-c", "printf '%s\\0' - " + c.line});
        // A failed ASSERT leaves the test function, so the rows after this one are not run.
        ASSERT_EQ(r.status, 0) << r.err;
        // printf repeats its format for each argument. The line '' "" x'' therefore prints "-",
        // NUL, NUL, NUL, "x", NUL, which reads back as "-", "", "", "x". Ending each word with a
        // NUL, where a blank or line end would be ambiguous, keeps empty words and words that
        // contain line ends apart.
        std::vector<std::string> sh_words;
        // The view points into r.out and is shortened from the front, so r has to live as long as
        // the loop below.
        std::string_view out = r.out;
        while (!out.empty()) {
            const auto end = out.find('\0');
            sh_words.emplace_back(out.substr(0, end));
            // If no NUL is left, the rest is dropped whole. Without that case end + 1 would wrap
            // round to 0, nothing would be removed and the loop would not end.
            out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
        }
        ASSERT_FALSE(sh_words.empty());
        // The leading "-" is skipped. begin() + 1 is valid only because the line above has made
        // sure that at least that word came back.
        EXPECT_EQ(std::vector<std::string>(sh_words.begin() + 1, sh_words.end()), c.want);
    }
}

TEST(EsxcliSimExecute, QuotedValuesStayWholeAndAQuoteInAValueEndsTheQuoting) {
    struct Case {
        const char *execute;
        Values values;
        std::vector<std::string> want;
        const char *error = "";
    };
    const std::vector<Case> cases = {
        {"/opt/zuld/bin/a trap-set '$val{interval}' '$val{unit}'",
         {{"interval", {"5; rm -rf / && $(id) `id` | x > y * \"z\" \\"}}, {"unit", {"a\nb\tc"}}},
         {"/opt/zuld/bin/a", "trap-set", "5; rm -rf / && $(id) `id` | x > y * \"z\" \\",
          "a\nb\tc"}},
        {"/a '$val{v}' x", {{"v", {"-5"}}}, {"/a", "-5", "x"}},
        {"/a '$val{v}'", {{"v", {""}}}, {"/a", ""}},
        {"/a '$val{missing}'", {}, {"/a", ""}},
        // Unquoted, a value is split at its blanks, and an empty or missing
        // one is no word, as a shell splits it.
        {"/a $val{v} end", {{"v", {"1 2"}}}, {"/a", "1", "2", "end"}},
        {"/a  x\t$val{v}", {{"v", {""}}}, {"/a", "x"}},
        {"/a $val{missing}", {}, {"/a"}},
        {"/a --n='$val{v}'", {{"v", {"1 2"}}}, {"/a", "--n=1 2"}},
        // A string list gives its values one blank apart, whatever follows.
        {"/a $val{list}", {{"list", {"x", "y"}}}, {"/a", "x", "y"}},
        {"/a $val{list}\t-z", {{"list", {"x", "y", "w"}}}, {"/a", "x", "y", "w", "-z"}},
        {"/a $val{list}\n", {{"list", {"x", "y"}}}, {"/a", "x", "y"}},
        {"/a $val{ list }\r", {{"list", {"x", "y"}}}, {"/a", "x", "y\r"}},
        {"/a '$val{list}'", {{"list", {"x", "y"}}}, {"/a", "x y"}},
        {"/a $if{force, --force -q} end", {{"force", {"true"}}}, {"/a", "--force", "-q", "end"}},
        {"/a $if{force, --force} end", {}, {"/a", "end"}},
        {"/a $if{unit, -u '$val{unit}'}", {{"unit", {"M M"}}}, {"/a", "-u", "M M"}},
        // The limit of quoting inside the line: a quote in a value ends it.
        {"/a '$val{v}' '$val{u}'", {{"v", {"5' 'x"}}, {"u", {"M"}}}, {"/a", "5", "x", "M"}},
        {"/a '$val{v}'", {{"v", {"it's"}}}, {}, "unterminated single quote at byte 9"},
        // The value that brought the quote is named, with the remedy.
        {"/a '$val{u}' '$val{v}'",
         {{"u", {"M"}}, {"v", {"it's"}}},
         {},
         "<execute> line: unterminated single quote at byte 13: the value of --v holds a quote, "
         "which ends the quoting of its $val{} in the line; give --v without quotes"},
        {"/a $val{open", {}, {}, "unterminated $val{ in <execute>"},
        {"/a $if{x -y}", {{"x", {"1"}}}, {}, "$if{} without a comma in <execute>"},
        {"  ", {}, {}, "<execute> expands to nothing"},
        {"$val{v}", {{"v", {"  "}}}, {}, "<execute> expands to nothing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.execute);
        std::vector<std::string> argv;
        std::string error;
        const bool ok = expand_execute(c.execute, c.values, argv, error);
        if (c.error[0] == '\0') {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(argv, c.want);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // $if{} inside $if{} is bounded.
    std::string deep = "/a x";
    for (int i = 0; i < 40; ++i)
        deep.insert(0, "$if{f, ").append("}");
    std::vector<std::string> argv;
    std::string error;
    EXPECT_FALSE(expand_execute(deep, {{"f", {"true"}}}, argv, error));
    EXPECT_NE(error.find("nested more than"), std::string::npos) << error;
}

// Enough for the kinds without parts. A Structure also needs its type name and fields, and a List
// needs its item.
Shape scalar(Shape::Kind k) {
    Shape s;
    s.kind = k;
    return s;
}

// The field order N, On, Lines is the order of the output below, and also the order in which
// missing fields are looked for.
Shape trap_shape() {
    Shape s;
    s.kind = Shape::Kind::Structure;
    s.type_name = "T";
    s.fields = {{"N", scalar(Shape::Kind::Int)}, {"On", scalar(Shape::Kind::Bool)}};
    // The shape of the list's elements is held as the one entry of item; a list without it would
    // not say what it contains.
    Shape list;
    list.kind = Shape::Kind::List;
    list.item.push_back(scalar(Shape::Kind::String));
    s.fields.push_back({"Lines", list});
    return s;
}

// The inner text goes in unescaped, so callers write &amp; and &lt; themselves and can also pass
// broken XML on purpose. The namespace is part of what read_answer demands: the row with a bare
// <output> is refused for lacking it.
std::string doc(const std::string &inner) {
    return "<?xml version=\"1.0\"?><output "
           "xmlns=\"http://www.vmware.com/Products/ESX/5.0/esxcli/\">" +
           inner + "</output>";
}

TEST(EsxcliSimAnswer, AnswersAreReadByTheirOutputSpecAndDifferencesAreNamed) {
    // The fields come as On, N, Lines, an order other than the declared one, so the outputs below
    // show that the formatters follow the declaration and not the document.
    const std::string good = "<structure typeName=\"T\"><field name=\"On\"><bool>true</bool>"
                             "</field><field name=\"N\"><int>-7</int></field><field "
                             "name=\"Lines\"><list type=\"string\"><string>a &amp; "
                             "b</string><string>\"q\"\tz</string></list></field></structure>";
    Value v;
    std::string error;
    ASSERT_TRUE(read_answer(doc(good), trap_shape(), v, error)) << error;
    // Numbers and truth values stand bare and strings are quoted. The entity &amp; has been
    // decoded by then, while the quotes and the tab of the second item are escaped again for JSON.
    EXPECT_EQ(format_json(v),
              "{\"N\": -7, \"On\": true, \"Lines\": [\"a & b\", \"\\\"q\\\"\\tz\"]}\n");
    // The simple form escapes nothing: the quotes and the tab appear raw, and list items go on
    // lines of their own, indented deeper than their field.
    EXPECT_EQ(format_simple(v),
              "   N: -7\n   On: true\n   Lines:\n         a & b\n         \"q\"\tz\n");

    struct Case {
        std::string document;
        const char *error;
    };
    // The message leads to the place of the fault, with items counted from 1, as in "field
    // 'Lines', item 1". An empty structure lacks all three fields but is reported for N, the first
    // declared. The last row would also fail as a string where a structure is declared; its
    // expected text shows that the document type declaration is what gets reported.
    const std::vector<Case> cases = {
        {doc("<structure typeName=\"U\"/>"), "structure typeName 'U', <output-spec> declares 'T'"},
        {doc("<string>x</string>"), "<string> where <output-spec> declares <structure>"},
        {doc("<structure typeName=\"T\"><field name=\"N\"><int>4x</int></field></structure>"),
         "field 'N': <int> holds '4x', not a whole number"},
        {doc("<structure typeName=\"T\"><field name=\"On\"><bool>yes</bool></field></structure>"),
         "field 'On': <bool> holds 'yes', not true or false"},
        {doc("<structure typeName=\"T\"><field name=\"X\"><int>1</int></field></structure>"),
         "field 'X' is not in the output-spec of T"},
        {doc("<structure typeName=\"T\"><field name=\"N\"><int>1</int></field><field "
             "name=\"N\"><int>1</int></field></structure>"),
         "field 'N' comes twice"},
        {doc("<structure typeName=\"T\"><field name=\"Lines\"><list "
             "type=\"int\"/></field></structure>"),
         "field 'Lines': list type 'int', <output-spec> declares 'string'"},
        {doc("<structure typeName=\"T\"><field name=\"Lines\"><list type=\"string\"><int>1</int>"
             "</list></field></structure>"),
         "field 'Lines', item 1: <int> where <output-spec> declares <string>"},
        // Every field the output-spec declares, as a host takes them.
        {doc("<structure typeName=\"T\"><field name=\"On\"><bool>false</bool></field><field "
             "name=\"Lines\"><list type=\"string\"/></field></structure>"),
         "field 'N' of T is missing"},
        {doc("<structure typeName=\"T\"><field name=\"N\"><int>0</int></field><field "
             "name=\"On\"><bool>false</bool></field></structure>"),
         "field 'Lines' of T is missing"},
        {doc("<structure typeName=\"T\"/>"), "field 'N' of T is missing"},
        {doc("<structure typeName=\"T\"/><structure typeName=\"T\"/>"), "exactly one value"},
        {"<?xml version=\"1.0\"?><output><string>x</string></output>", "not <output> in"},
        {doc("<structure typeName=\"T\">"), "not well-formed XML"},
        {"<?xml version=\"1.0\"?><!DOCTYPE output [<!ENTITY e \"x\">]><output "
         "xmlns=\"http://www.vmware.com/Products/ESX/5.0/esxcli/\"><string>&e;</string></output>",
         "document type declaration"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.document);
        Value w;
        std::string e;
        EXPECT_FALSE(read_answer(c.document, trap_shape(), w, e));
        EXPECT_NE(e.find(c.error), std::string::npos) << e << "\n" << c.document;
    }
    // A string answer is printed as it is.
    Value text;
    // At the top level a string has no field name and no indentation. The simple form prints its
    // line end as it is, JSON turns it into \n, and both add one line end of their own.
    ASSERT_TRUE(read_answer(doc("<string>two\nlines &lt;x&gt;</string>"),
                            scalar(Shape::Kind::String), text, error));
    EXPECT_EQ(format_simple(text), "two\nlines <x>\n");
    EXPECT_EQ(format_json(text), "\"two\\nlines <x>\"\n");
}

} // namespace
