// The esxcli stand-in's pieces without a process: options, the expansion
// of <execute>, answers read by an output-spec, and the formatters.
#include "esxcli_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zul::esxcli_sim;

ExtCommand command_with(std::vector<Parameter> params) {
    ExtCommand c;
    c.path = "zul.trap.set";
    c.parameters = std::move(params);
    return c;
}

const ExtCommand kSet = command_with({
    {"interval", "string", "i", "Interval", true},
    {"unit", "string", "u", "Unit", true},
    {"force", "flag", "f", "Force", false},
    {"name", "string-list", "n", "Names", false},
});

TEST(EsxcliSimOptions, LongShortAndSeparateFormsAndTheirErrors) {
    struct Case {
        std::vector<std::string> args;
        Values want;
        const char *error = ""; // non-empty: refused with this text
    };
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
        const bool ok = parse_options(kSet, c.args, v, error);
        if (c.error[0] == '\0') {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(v, c.want);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(EsxcliSimExecute, ValuesFillWholeArgumentsAndNothingIsSplitOrInterpreted) {
    struct Case {
        const char *execute;
        Values values;
        std::vector<std::string> want;
        bool ok = true;
    };
    const std::vector<Case> cases = {
        {"/opt/zuld/bin/a trap-set $val{interval} $val{unit}",
         {{"interval", {"5; rm -rf /"}}, {"unit", {"$(id)"}}},
         {"/opt/zuld/bin/a", "trap-set", "5; rm -rf /", "$(id)"}},
        {"/a  x\t$val{v}", {{"v", {""}}}, {"/a", "x", ""}},
        {"/a --n=$val{v}", {{"v", {"1 2"}}}, {"/a", "--n=1 2"}},
        {"/a $val{list}", {{"list", {"x", "y"}}}, {"/a", "x", "y"}},
        {"/a $if{force, --force -q} end", {{"force", {"true"}}}, {"/a", "--force", "-q", "end"}},
        {"/a $if{force, --force} end", {}, {"/a", "end"}},
        {"/a $if{unit, -u $val{unit}}", {{"unit", {"M M"}}}, {"/a", "-u", "M M"}},
        {"/a $val{missing}", {}, {"/a", ""}},
        {"/a $val{open", {}, {}, false},
        {"/a $if{x -y}", {{"x", {"1"}}}, {}, false},
        {"  ", {}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.execute);
        std::vector<std::string> argv;
        std::string error;
        EXPECT_EQ(expand_execute(c.execute, c.values, argv, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(argv, c.want);
        }
    }
}

Shape scalar(Shape::Kind k) {
    Shape s;
    s.kind = k;
    return s;
}

Shape trap_shape() {
    Shape s;
    s.kind = Shape::Kind::Structure;
    s.type_name = "T";
    s.fields = {{"N", scalar(Shape::Kind::Int)}, {"On", scalar(Shape::Kind::Bool)}};
    Shape list;
    list.kind = Shape::Kind::List;
    list.item.push_back(scalar(Shape::Kind::String));
    s.fields.push_back({"Lines", list});
    return s;
}

std::string doc(const std::string &inner) {
    return "<?xml version=\"1.0\"?><output "
           "xmlns=\"http://www.vmware.com/Products/ESX/5.0/esxcli/\">" +
           inner + "</output>";
}

TEST(EsxcliSimAnswer, AnswersAreReadByTheirOutputSpecAndDifferencesAreNamed) {
    const std::string good = "<structure typeName=\"T\"><field name=\"On\"><bool>true</bool>"
                             "</field><field name=\"N\"><int>-7</int></field><field "
                             "name=\"Lines\"><list type=\"string\"><string>a &amp; "
                             "b</string><string>\"q\"\tz</string></list></field></structure>";
    Value v;
    std::string error;
    ASSERT_TRUE(read_answer(doc(good), trap_shape(), v, error)) << error;
    EXPECT_EQ(format_json(v),
              "{\"N\": -7, \"On\": true, \"Lines\": [\"a & b\", \"\\\"q\\\"\\tz\"]}\n");
    EXPECT_EQ(format_simple(v),
              "   N: -7\n   On: true\n   Lines:\n         a & b\n         \"q\"\tz\n");

    struct Case {
        std::string document;
        const char *error;
    };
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
    // Fields left out are left out of the formatted answer too.
    Value partial;
    ASSERT_TRUE(read_answer(doc("<structure typeName=\"T\"><field name=\"On\"><bool>false</bool>"
                                "</field></structure>"),
                            trap_shape(), partial, error))
        << error;
    EXPECT_EQ(format_json(partial), "{\"On\": false}\n");
    EXPECT_EQ(format_simple(partial), "   On: false\n");
    // A string answer is printed as it is.
    Value text;
    ASSERT_TRUE(read_answer(doc("<string>two\nlines &lt;x&gt;</string>"),
                            scalar(Shape::Kind::String), text, error));
    EXPECT_EQ(format_simple(text), "two\nlines <x>\n");
    EXPECT_EQ(format_json(text), "\"two\\nlines <x>\"\n");
}

} // namespace
