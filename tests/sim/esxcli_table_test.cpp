// The esxcli stand-in's table formatter and the <table-columns> of an
// extension file; lists of structures and of strings in the other
// formatters.
#include "esxcli_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zul::esxcli_sim;

// The answers of read() and the extension files of plugin() share this one namespace.
constexpr const char *kNs = "http://www.vmware.com/Products/ESX/5.0/esxcli/";

Shape scalar(Shape::Kind k) {
    Shape s;
    s.kind = k;
    return s;
}

// Bus, Name, Ok is also the column order that the table takes when no columns are given, so moving
// a field here changes the expected tables.
Shape entry_list() {
    Shape entry;
    entry.kind = Shape::Kind::Structure;
    entry.type_name = "FirmwareEntry";
    entry.fields = {{"Bus", scalar(Shape::Kind::Int)},
                    {"Name", scalar(Shape::Kind::String)},
                    {"Ok", scalar(Shape::Kind::Bool)}};
    Shape list;
    list.kind = Shape::Kind::List;
    list.item.push_back(entry);
    return list;
}

// Turns the body of an answer into a Value for the formatters. The check is an EXPECT, since an
// ASSERT cannot be used in a function that returns a value; after a failed read the test goes on
// with whatever v holds, and the failure is already recorded.
Value read(const std::string &body, const Shape &shape) {
    const std::string doc =
        std::string("<?xml version=\"1.0\"?><output xmlns=\"") + kNs + "\">" + body + "</output>";
    Value v;
    std::string error;
    EXPECT_TRUE(read_answer(doc, shape, v, error)) << error;
    return v;
}

// The arguments go into the XML unescaped, so a caller writes &amp; for an ampersand. All three
// fields are written every time, because an answer that lacks a declared field is refused.
std::string entry(const std::string &bus, const std::string &name, const std::string &ok) {
    return "<structure typeName=\"FirmwareEntry\"><field name=\"Bus\"><int>" + bus +
           "</int></field><field name=\"Name\"><string>" + name +
           "</string></field><field name=\"Ok\"><bool>" + ok + "</bool></field></structure>";
}

TEST(EsxcliSimTable, ColumnsAreAsWideAsTheirWidestTextInCharacters) {
    const Value v = read("<list type=\"structure\">" + entry("18", "NIC in Slot 1", "true") +
                             entry("2", "Contr\xC3\xB4leur &amp; co", "false") + "</list>",
                         entry_list());
    // The widest name, with its accented letter, has 15 characters but 16 bytes in UTF-8, and the
    // rule under the heading has 15 dashes. "NIC in Slot 1" has 13, so it is padded by 2 and
    // followed by the 2 blanks between columns. Bus is 3 wide because of its heading, Ok is 5 wide
    // because of "false".
    EXPECT_EQ(format_table(v, {"Bus", "Name", "Ok"}), "Bus  Name             Ok\n"
                                                      "---  ---------------  -----\n"
                                                      "18   NIC in Slot 1    true\n"
                                                      "2    Contr\xC3\xB4leur & co  false\n");
    // The declared columns, in their order; no blanks end a line.
    EXPECT_EQ(format_table(v, {"Name", "Bus"}), "Name             Bus\n"
                                                "---------------  ---\n"
                                                "NIC in Slot 1    18\n"
                                                "Contr\xC3\xB4leur & co  2\n");
    // Without columns, every field in the structure's order.
    EXPECT_EQ(format_table(v, {}), format_table(v, {"Bus", "Name", "Ok"}));
}

TEST(EsxcliSimTable, AnEmptyListIsTheHeadingsAndEmptyTextsAreEmptyCells) {
    // An empty list passes read_answer, since the shape sets no least number of items.
    const Value empty = read("<list type=\"structure\"></list>", entry_list());
    // With columns given, the headings alone set the widths. Without columns the field names would
    // have to come from an entry, and with no entry there is nothing to print, not even a line
    // end.
    EXPECT_EQ(format_table(empty, {"Bus", "Name"}), "Bus  Name\n---  ----\n");
    EXPECT_EQ(format_table(empty, {}), "");
    const Value blank =
        read("<list type=\"structure\">" + entry("1", "", "true") + "</list>", entry_list());
    // The empty name still takes its place: 4 blanks for the width of "Name" and 2 between the
    // columns put the 1 at the seventh character.
    EXPECT_EQ(format_table(blank, {"Name", "Bus"}), "Name  Bus\n----  ---\n      1\n");
    // An empty last cell leaves no blanks at the end of its line.
    EXPECT_EQ(format_table(blank, {"Bus", "Name"}), "Bus  Name\n---  ----\n1\n");
}

TEST(EsxcliSimTable, ListsInJsonAndSimple) {
    const Value v = read("<list type=\"structure\">" + entry("18", "a\"b", "true") +
                             entry("0", "c", "false") + "</list>",
                         entry_list());
    // JSON stays on one line whatever the number of entries, and the quote inside a"b is escaped
    // here but not in the simple form.
    EXPECT_EQ(format_json(v), "[{\"Bus\": 18, \"Name\": \"a\\\"b\", \"Ok\": true}, "
                              "{\"Bus\": 0, \"Name\": \"c\", \"Ok\": false}]\n");
    EXPECT_EQ(format_json(read("<list type=\"structure\"></list>", entry_list())), "[]\n");
    // A blank line follows every structure, the last one included.
    EXPECT_EQ(format_simple(v), "   Bus: 18\n   Name: a\"b\n   Ok: true\n\n"
                                "   Bus: 0\n   Name: c\n   Ok: false\n\n");
    Shape strings;
    strings.kind = Shape::Kind::List;
    strings.item.push_back(scalar(Shape::Kind::String));
    const Value s =
        read("<list type=\"string\"><string>fe80::1</string><string>::2</string></list>", strings);
    EXPECT_EQ(format_json(s), "[\"fe80::1\", \"::2\"]\n");
    // Strings of a top-level list stand at the start of their lines, unlike the items of a list
    // inside a field, which are indented.
    EXPECT_EQ(format_simple(s), "fe80::1\n::2\n");
}

// ---- <table-columns> in an extension file ---------------------------------------

std::string plugin(const std::string &output, const std::string &format) {
    // The smallest extension file these tests need: one namespace and one command, zul.list, whose
    // output-spec and format parameters are the two arguments, put in as raw XML. A refusal can
    // therefore be traced to those two, as the rest is the same in every case.
    return std::string("<plugin xmlns=\"") + kNs +
           "\"><namespaces><namespace path=\"zul\"><description>Z</description></namespace>"
           "</namespaces><commands><command path=\"zul.list\"><description>L</description>"
           "<input-spec/><output-spec>" +
           output + "</output-spec><format-parameters>" + format +
           "</format-parameters><execute>/opt/zuld/bin/x</execute></command></commands></plugin>";
}

// The type name E is what the error for an unknown column quotes, and Bus and Name are the only
// columns a table over this list may name.
const std::string kListSpec = "<list type=\"structure\"><structure typeName=\"E\">"
                              "<field name=\"Bus\"><int/></field>"
                              "<field name=\"Name\"><string/></field></structure></list>";

TEST(EsxcliSimTable, TableColumnsNameFieldsOfTheListedStructure) {
    struct Case {
        const char *what;
        std::string output, format;
        const char *error; // "": loads
    };
    const std::string table = "<formatter>table</formatter>";
    // The first two rows load: columns are optional with the table formatter. The others break one
    // rule each. <column/> is a column with no name while <table-columns/> holds no column at all,
    // and the two have different messages. The last two rows use valid output-specs that are not
    // lists of structures, which a table needs to have rows and named cells.
    const std::vector<Case> cases = {
        {"columns", kListSpec,
         table + "<table-columns><column>Name</column><column>Bus</column></table-columns>", ""},
        {"no columns", kListSpec, table, ""},
        {"unknown column", kListSpec,
         table + "<table-columns><column>Version</column></table-columns>",
         "column 'Version' is not a field of E"},
        {"column twice", kListSpec,
         table + "<table-columns><column>Bus</column><column>Bus</column></table-columns>",
         "column 'Bus' is given twice"},
        {"empty column", kListSpec, table + "<table-columns><column/></table-columns>",
         "a column names a field"},
        {"no column", kListSpec, table + "<table-columns/>", "names at least one <column>"},
        {"other element", kListSpec, table + "<table-columns><field>Bus</field></table-columns>",
         "is not allowed in <table-columns>"},
        {"columns twice", kListSpec,
         table + "<table-columns><column>Bus</column></table-columns>"
                 "<table-columns><column>Name</column></table-columns>",
         "is given twice"},
        {"columns without the table formatter", kListSpec,
         "<formatter>simple</formatter><table-columns><column>Bus</column></table-columns>",
         "<table-columns> is given, but the formatter is not table"},
        {"table of a structure",
         "<structure typeName=\"E\"><field name=\"Bus\"><int/></field></structure>", table,
         "the table formatter shows a <list type=\"structure\">"},
        {"table of strings", "<list type=\"string\"/>", table,
         "the table formatter shows a <list type=\"structure\">"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Extension ext;
        std::string error;
        const bool ok = load_extension(plugin(c.output, c.format), ext, error);
        if (c.error[0] == '\0') {
            // This has to be an ASSERT: after a failed load, at(0) on an empty command list would
            // throw.
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(ext.commands.at(0).formatter, "table");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    Extension ext;
    std::string error;
    // The columns are written as Name, Bus, the reverse of their order in the structure, so the
    // comparison below would notice if they were sorted by field.
    ASSERT_TRUE(load_extension(
        plugin(kListSpec, "<formatter>table</formatter><table-columns><column>Name</column>"
                          "<column>Bus</column></table-columns>"),
        ext, error));
    EXPECT_EQ(ext.commands.at(0).columns, (std::vector<std::string>{"Name", "Bus"}));
}

} // namespace
