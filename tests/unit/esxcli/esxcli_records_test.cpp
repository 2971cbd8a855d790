// The records between zul_diag and the renderer, and the firmware, address,
// location and drive answers built from them, each document read back by libxml2.
#include "esxcli/record_answers.h"
#include "esxcli/records.h"
#include "esxcli/xml_text.h"
#include "support/harness.h"
#include "support/xml_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zul::esxcli::read_records;
using zul::esxcli::Record;
using zul::esxcli::record_line;
using zul::esxcli::RecordCommand;
using zul::esxcli::RecordDocument;
using zul::esxcli::ToolRun;
using zul::testing::XmlElement;

// Held as a std::string so that the expected texts below can be joined with it by +.
const std::string R(zul::esxcli::kReplacement);

// Looks a command up for tests that need a reference. ASSERT_NE cannot be used in a function that
// returns a value, so a missing name is recorded as a failure and the first command stands in,
// which keeps the test from dereferencing null.
const RecordCommand &command(std::string_view name) {
    const RecordCommand *c = zul::esxcli::find_record_command(name);
    EXPECT_NE(c, nullptr) << name;
    return c != nullptr ? *c : zul::esxcli::record_commands()[0];
}

// Builds the run of a tool that ended by itself, with its whole output. Tests that need a killed
// tool start from this and then change the ending and the signal.
ToolRun exited(std::string out, int status = 0) {
    ToolRun r;
    r.ending = zul::base::Ending::exited;
    r.status = status;
    r.out = std::move(out);
    return r;
}

// A structure or a list of them as "Name=kind:text" lines, each list item
// of a field as "Name=kind:text" too, structures one after the other with
// "--" between them; "" when the document is not of the esxcli form.
std::string fields_of(const XmlElement &s) {
    std::string out;
    for (const auto &f : s.children) {
        // A field must hold exactly one value. Anything else returns a marker that matches no
        // expected text, so the caller's comparison fails and shows why.
        if (f.name != "field" || f.children.size() != 1) return "(not a field)";
        const XmlElement &v = f.children[0];
        if (v.name == "list") {
            // A list stays on one line with a blank before each item, as in "IPv6=list
            // string:fe80::1". A list without items is just "IPv6=list", and the expected address
            // texts count on that.
            out += *f.attribute("name") + "=list";
            for (const auto &item : v.children)
                out += " " + item.name + ":" + item.text;
            out += "\n";
        } else {
            out += *f.attribute("name") + "=" + v.name + ":" + v.text + "\n";
        }
    }
    return out;
}

// Parses a document and flattens it to plain text, so that a test can compare names, types, order
// and values in one string. A single structure starts with its type name, a list with "list" and
// its item type. A document that does not parse is recorded as a failure and gives an empty text.
std::string read_back(const std::string &doc) {
    std::string error;
    const auto root = zul::testing::parse_xml(doc, &error);
    EXPECT_TRUE(root.has_value()) << error << "\n" << doc;
    // The root must be output with exactly one value in it, so a second value beside the first is
    // noticed too.
    if (!root || root->name != "output" || root->children.size() != 1) return "";
    EXPECT_EQ(root->ns, zul::esxcli::kNamespace);
    const XmlElement &value = root->children[0];
    if (value.name == "structure") return *value.attribute("typeName") + "\n" + fields_of(value);
    // A missing attribute shows as "?" in the text and fails the comparison, where dereferencing
    // the empty optional would be undefined.
    std::string out = "list " + value.attribute("type").value_or("?") + "\n";
    for (const auto &item : value.children)
        out += "--" + item.attribute("typeName").value_or("?") + "\n" + fields_of(item);
    return out;
}

// ---- the record lines ----------------------------------------------------------

TEST(EsxcliRecords, ValuesOfAnyBytesComeBackAsWritten) {
    // These values hold the bytes the line format itself uses: tab, line end, '=' and backslash,
    // and also text that already looks like an escape. The value starting with a zero byte is
    // given its length, since a plain literal would end at that byte.
    const std::vector<std::string> values = {
        "",
        "NIC in Slot 1",
        "a=b=c",
        "tab\there",
        "line\nend\r",
        "back\\slash \\x41",
        std::string("\0\x01\x1f\x7f", 4),
        "\x80\xff\xC3\xA9 not all valid",
        "<b>&amp;\"</b>",
    };
    for (const auto &v : values) {
        SCOPED_TRACE(zul::testing::hex(v));
        const std::string line = record_line("firmware", {{"name", v}, {"version", "1"}});
        // The first line end must also be the last byte, so a line end inside a value has to be
        // written as an escape.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // One tab stands before each of the two fields. A raw tab out of a value would make a
        // third and split the field in two.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2);
        std::vector<Record> records;
        std::string error;
        ASSERT_TRUE(read_records(line, records, error)) << error << " " << line;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, "firmware");
        ASSERT_NE(records[0].find("name"), nullptr);
        EXPECT_EQ(*records[0].find("name"), v);
        EXPECT_EQ(*records[0].find("version"), "1");
        // A field that the line does not have is found as null, not as an empty value.
        EXPECT_EQ(records[0].find("bus"), nullptr);
    }
    // Traced byte by byte: the backslash is doubled, the tab becomes \x09, the line end \x0a and
    // the delete byte \x7f. The closing line end is the only raw one.
    const std::string escaped = record_line("x", {{"v", std::string("\\\t\n\x7f", 4)}});
    EXPECT_EQ(escaped, "x\tv=\\\\\\x09\\x0a\\x7f\n");
}

// A refused input must name what was wrong and leave no records behind, so a caller cannot go on
// with the good lines before the bad one.
TEST(EsxcliRecords, BadLinesAreRefusedByLineAndNothingIsKept) {
    struct Case {
        const char *what;
        std::string in;
        const char *error; // a part of the message
    };
    const std::vector<Case> cases = {
        {"cut short", "smbios\tstate=loaded\nend\tentries=0", "line 2: no line end"},
        {"empty line", "smbios\tstate=loaded\n\n", "line 2: the kind is not"},
        {"upper-case kind", "Smbios\tstate=loaded\n", "line 1: the kind"},
        {"field without =", "end\tentries\n", "a field without '='"},
        {"empty name", "end\t=1\n", "field name"},
        {"name with a blank", "end\ten tries=1\n", "field name"},
        {"name given twice", "end\tentries=1\tentries=2\n", "field entries given twice"},
        {"empty field after a tab", "end\tentries=1\t\n", "a field without '='"},
        {"raw carriage return", "x\tv=a\rb\n", "field v: a control byte"},
        {"unknown escape", "x\tv=\\n\n", "field v: a backslash"},
        {"short hex escape", "x\tv=\\x4\n", "a backslash"},
        {"bad hex digits", "x\tv=\\xzz\n", "a backslash"},
        {"lone backslash", "x\tv=\\\n", "a backslash"},
        {"value too long", "x\tv=" + std::string(zul::esxcli::kMaxValueBytes + 1, 'a') + "\n",
         "longer than 1024 bytes"},
        {"name too long", "x\t" + std::string(33, 'n') + "=1\n", "field name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The vector starts with a stale record, so finding it empty afterwards shows that a
        // failed read clears it, not merely that nothing was added.
        std::vector<Record> records = {Record{"stale", {}}};
        std::string error;
        EXPECT_FALSE(read_records(c.in, records, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(records.empty());
    }
    // The loop runs through kMaxFields itself and so writes one field too many, 33 against a limit
    // of 32. The names differ by number, or the rule against a name given twice could refuse the
    // line first.
    std::string many;
    for (std::size_t i = 0; i <= zul::esxcli::kMaxFields; ++i)
        many += "\tf" + std::to_string(i) + "=1";
    std::vector<Record> records;
    std::string error;
    EXPECT_FALSE(read_records("x" + many + "\n", records, error));
    EXPECT_NE(error.find("more than 32 fields"), std::string::npos) << error;
    // Again one past the limit: 16385 lines, each a kind without fields, which is a valid record
    // by itself.
    std::string lines;
    for (std::size_t i = 0; i <= zul::esxcli::kMaxRecords; ++i)
        lines += "x\n";
    EXPECT_FALSE(read_records(lines, records, error));
    EXPECT_NE(error.find("more than 16384 records"), std::string::npos) << error;
    // No input at all is a valid read of zero records. Whether an end record is needed is decided
    // by record_document, not here.
    EXPECT_TRUE(read_records("", records, error));
    EXPECT_TRUE(records.empty());
}

// ---- the answers ---------------------------------------------------------------

const std::string kLoaded = "smbios\tstate=loaded\n";

// The numbers are passed as text so that the tests can also write values that must be refused,
// such as "32" for a device or "-1" for a bus.
std::string firmware(std::string_view bus, std::string_view dev, std::string_view fn,
                     std::string_view name, std::string_view loc, std::string_view version) {
    return record_line("firmware", {{"bus", bus},
                                    {"device", dev},
                                    {"function", fn},
                                    {"name", name},
                                    {"location", loc},
                                    {"version", version}});
}

// What read_back gives for the first entry of the next test, with the numbers typed int and the
// texts typed string.
const std::string kEntry = "--FirmwareEntry\nBus=int:18\nDevice=int:1\nFunction=int:2\n"
                           "Name=string:NIC in Slot 1\nLocation=string:PCI-E Slot 1\n"
                           "Version=string:2.3.1\n";

TEST(EsxcliRecordAnswers, FirmwareListIsOneStructurePerEntryInOrder) {
    // The second entry has the highest PCI numbers, bus 255, device 31 and function 7, and empty
    // texts. It must still come out with all six fields, after the first entry.
    const std::string out = kLoaded +
                            firmware("18", "1", "2", "NIC in Slot 1", "PCI-E Slot 1", "2.3.1") +
                            firmware("255", "31", "7", "", "", "") + "end\tentries=2\n";
    const RecordDocument d = zul::esxcli::record_document(command("firmware-list"), exited(out));
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(read_back(d.document),
              "list structure\n" + kEntry +
                  "--FirmwareEntry\nBus=int:255\nDevice=int:31\nFunction=int:7\nName=string:\n"
                  "Location=string:\nVersion=string:\n");
    // A table that was read and holds no entries is a success. It gives the same empty list as a
    // failed read, so only the empty failure text tells the two apart.
    const RecordDocument empty = zul::esxcli::record_document(command("firmware-list"),
                                                              exited(kLoaded + "end\tentries=0\n"));
    EXPECT_EQ(empty.failure, "");
    EXPECT_EQ(read_back(empty.document), "list structure\n");
}

// For this command the sentence goes into failure, beside the document. The document must stay a
// well-formed empty list in each of these cases, so a consumer can parse it whatever happened to
// the tool.
TEST(EsxcliRecordAnswers, AFirmwareListThatFailedIsAnEmptyListAndASentence) {
    struct Case {
        const char *what;
        ToolRun run;
        const char *failure;
    };
    // The ending is not set here, so the case also holds ToolRun to its default, which must read
    // as a tool that was not started.
    ToolRun not_started;
    not_started.start_error = "/opt/zuld/bin/zul_diag: No such file or directory";
    // The output stops in the middle of a record, yet the expected sentence names the signal: how
    // the tool ended is judged before its records are.
    ToolRun killed = exited("smbios\tstate=loaded\nfirmware\tbus=1");
    killed.ending = zul::base::Ending::signalled;
    killed.signal = 9;
    const std::vector<Case> cases = {
        {"no SMBIOS image", exited("smbios\tstate=unreadable\nend\tentries=0\n"),
         "The SMBIOS table could not be read (no SMBIOS image, or no SMBIOS entry point in it)."},
        {"tool missing", not_started,
         "Reading the firmware table failed: zul_diag could not be started "
         "(/opt/zuld/bin/zul_diag: "
         "No such file or directory)."},
        {"tool killed", killed,
         "Reading the firmware table failed: zul_diag records firmware ended by signal 9."},
        {"tool failed", exited("", 2),
         "Reading the firmware table failed: zul_diag records firmware exited with status 2."},
        {"output cut", exited(kLoaded + firmware("1", "0", "0", "n", "l", "v").substr(0, 20)),
         "Reading the firmware table failed: zul_diag records firmware gave records that do not "
         "fit (line 2: no line end (the records are cut short))."},
        {"entry lost",
         exited(kLoaded + firmware("1", "0", "0", "n", "l", "v") + "end\tentries=2\n"),
         "(the end record counts 2 entries, the records hold 1)."},
        {"no end record", exited(kLoaded + firmware("1", "0", "0", "n", "l", "v")),
         "(no end record where one belongs)."},
        {"device past 31",
         exited(kLoaded + firmware("1", "32", "0", "n", "l", "v") + "end\tentries=1\n"),
         "(firmware record: device is not a number from 0 to 31)."},
        {"negative bus",
         exited(kLoaded + firmware("-1", "0", "0", "n", "l", "v") + "end\tentries=1\n"),
         "bus is not a number"},
        {"no version",
         exited(kLoaded + "firmware\tbus=1\tdevice=0\tfunction=0\tname=\tlocation=\n"
                          "end\tentries=1\n"),
         "(firmware record without version)."},
        {"unknown state", exited("smbios\tstate=maybe\nend\tentries=0\n"),
         "(smbios record: state 'maybe' is none of the known values)."},
        {"no smbios record", exited("end\tentries=0\n"),
         "(a end record where a smbios record belongs)."},
        {"records after the end", exited(kLoaded + "end\tentries=0\nend\tentries=0\n"),
         "(records after the end record)."},
        {"entries of an unread table",
         exited("smbios\tstate=unreadable\n" + firmware("1", "0", "0", "n", "l", "v") +
                "end\tentries=1\n"),
         "(entries of a table that was not read)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RecordDocument d = zul::esxcli::record_document(command("firmware-list"), c.run);
        EXPECT_NE(d.failure.find(c.failure), std::string::npos) << d.failure;
        // Entries read before the fault are dropped as well. The "entry lost" case holds one good
        // entry, and the list must still be empty.
        EXPECT_EQ(read_back(d.document), "list structure\n");
    }
}

// The order of these lines is the order of the fields in the document. The list has no blank
// before its placeholder, so that an empty list leaves nothing after the word.
const char *kAddressFields = "IPv4=string:%s\nIPv4Enabled=bool:%s\nIPv6Enabled=bool:%s\n"
                             "IPv6=list%s\nStatus=string:%s\n";

// The ipv6 argument brings its own leading blank, as in " string:fe80::1", or is empty for a list
// without items. The flags are passed as the words true and false, as they stand in the document.
std::string address(const char *ipv4, const char *v4, const char *v6, const char *ipv6,
                    const char *status) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, kAddressFields, ipv4, v4, v6, ipv6, status);
    return std::string("ProcessorAddress\n") + buf;
}

// Here a failure is told in the structure's Status field and the failure text stays empty, unlike
// for the firmware list. All five fields are present whatever failed.
TEST(EsxcliRecordAnswers, AddressesHaveEveryFieldAndSayAFailedQuery) {
    // The ipv6 record carries the enabled flags of both protocols. That is why IPv4Enabled can be
    // true when the IPv4 query had no answer, and is false beside a known IPv4 address when the
    // IPv6 query failed.
    const std::string ok6 =
        "ipv6\toutcome=ok\tipv6-enabled=1\tipv4-enabled=1\taddress=fe80::0211:22ff:fe33:4455\n";
    struct Case {
        const char *what;
        std::string records;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"both answered", "ipv4\toutcome=ok\taddress=10.1.2.3\n" + ok6 + "end\n",
         address("10.1.2.3", "true", "true", " string:fe80::0211:22ff:fe33:4455", "OK")},
        {"no IPv4 address and IPv6 off",
         "ipv4\toutcome=ok\taddress=0.0.0.0\n"
         "ipv6\toutcome=ok\tipv6-enabled=0\tipv4-enabled=1\taddress=\nend\n",
         address("", "true", "false", "", "OK")},
        {"IPv4 unanswered", "ipv4\toutcome=no-answer\n" + ok6 + "end\n",
         address("", "true", "true", " string:fe80::0211:22ff:fe33:4455",
                 "IPv4 address query failed: no answer from the management processor.")},
        {"IPv6 answered with an error code",
         "ipv4\toutcome=ok\taddress=10.1.2.3\nipv6\toutcome=error-answer\nend\n",
         address("10.1.2.3", "false", "false", "",
                 "IPv6 address query failed: the management processor answered with an error "
                 "code.")},
        {"no channel for either", "ipv4\toutcome=no-channel\nipv6\toutcome=no-channel\nend\n",
         address("", "false", "false", "",
                 "IPv4 and IPv6 address queries failed: the channel to the management processor "
                 "could not be opened.")},
        {"two different failures", "ipv4\toutcome=no-channel\nipv6\toutcome=no-answer\nend\n",
         address("", "false", "false", "",
                 "IPv4 address query failed: the channel to the management processor could not "
                 "be opened. IPv6 address query failed: no answer from the management "
                 "processor.")},
        {"markup in an address", "ipv4\toutcome=ok\taddress=<x>&\n" + ok6 + "end\n",
         address("<x>&", "true", "true", " string:fe80::0211:22ff:fe33:4455", "OK")},
        {"unknown outcome", "ipv4\toutcome=maybe\n" + ok6 + "end\n",
         address("", "false", "false", "",
                 "Reading the management processor's addresses failed: zul_diag records address "
                 "gave records that do not fit (ipv4 record: outcome 'maybe' is none of the known "
                 "values).")},
        {"flag not 0 or 1",
         "ipv4\toutcome=ok\taddress=1.2.3.4\nipv6\toutcome=ok\tipv6-enabled=2\tipv4-enabled=1\t"
         "address=\nend\n",
         address("", "false", "false", "",
                 "Reading the management processor's addresses failed: zul_diag records address "
                 "gave records that do not fit (ipv6 record: ipv6-enabled is not a number from 0 "
                 "to 1).")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RecordDocument d =
            zul::esxcli::record_document(command("address-get"), exited(c.records));
        EXPECT_EQ(d.failure, "");
        EXPECT_EQ(read_back(d.document), c.want);
    }
    // A killed tool still gives the full structure, with its fields at their defaults and the
    // signal named in Status.
    ToolRun killed = exited("");
    killed.ending = zul::base::Ending::signalled;
    killed.signal = 15;
    EXPECT_EQ(read_back(zul::esxcli::record_document(command("address-get"), killed).document),
              address("", "false", "false", "",
                      "Reading the management processor's addresses failed: zul_diag records "
                      "address ended by signal 15."));
}

// Builds the expected text of a location answer. The three bay counts are ints here because they
// are compared after they were read as numbers, and status is either "OK" or the sentence that
// says what went wrong.
std::string location(const char *rack, const char *enc, const char *model, const char *serial,
                     int bay, int total, int used, const std::string &status) {
    return std::string("RackLocation\nRackName=string:") + rack + "\nEnclosureName=string:" + enc +
           "\nEnclosureModel=string:" + model + "\nEnclosureSerialNumber=string:" + serial +
           "\nBay=int:" + std::to_string(bay) + "\nTotalBays=int:" + std::to_string(total) +
           "\nUsedBays=int:" + std::to_string(used) + "\nStatus=string:" + status + "\n";
}

TEST(EsxcliRecordAnswers, LocationHasEveryFieldAndSaysAMissingRecord) {
    // Only the rack name changes between the cases that use this record. The other values stay the
    // same, so a difference in the result comes from the name or from the records around it.
    const auto rack = [](std::string_view name) {
        return record_line("location", {{"rack", name},
                                        {"enclosure", "Enclosure 3"},
                                        {"model", "QZ Enclosure Model 6"},
                                        {"serial", "ENC0012345"},
                                        {"bay", "12"},
                                        {"total-bays", "16"},
                                        {"used-bays", "9"}});
    };
    struct Case {
        const char *what;
        std::string records;
        std::string want;
    };
    // The end record's count need not equal the records given: a count of 2 with one record is
    // accepted and that record is the answer, but a count of 1 with none is refused. A table
    // without the record and a table that could not be read both count 0, and the smbios state
    // decides which sentence is given. In the hostile name, the bytes 01 and ff are each replaced,
    // and the markup comes back as text.
    const std::vector<Case> cases = {
        {"a record", kLoaded + rack("Rack A7") + "end\tlocations=1\n",
         location("Rack A7", "Enclosure 3", "QZ Enclosure Model 6", "ENC0012345", 12, 16, 9, "OK")},
        {"the first of two", kLoaded + rack("Rack A7") + "end\tlocations=2\n",
         location("Rack A7", "Enclosure 3", "QZ Enclosure Model 6", "ENC0012345", 12, 16, 9, "OK")},
        {"no record", kLoaded + "end\tlocations=0\n",
         location("", "", "", "", 0, 0, 0,
                  "The SMBIOS table has no rack location record (type 204).")},
        {"no SMBIOS image", "smbios\tstate=unreadable\nend\tlocations=0\n",
         location("", "", "", "", 0, 0, 0,
                  "The SMBIOS table could not be read (no SMBIOS image, or no SMBIOS entry point "
                  "in it).")},
        {"hostile name", kLoaded + rack("</string><x>\x01\xff") + "end\tlocations=1\n",
         location(("</string><x>" + R + R).c_str(), "Enclosure 3", "QZ Enclosure Model 6",
                  "ENC0012345", 12, 16, 9, "OK")},
        {"a count without the record", kLoaded + "end\tlocations=1\n",
         location("", "", "", "", 0, 0, 0,
                  "Reading the rack location failed: zul_diag records location gave records that "
                  "do not fit (the end record counts 1 locations, the records hold none).")},
        {"bay past 255",
         kLoaded + "location\track=\tenclosure=\tmodel=\tserial=\tbay=256\t"
                   "total-bays=0\tused-bays=0\nend\tlocations=1\n",
         location("", "", "", "", 0, 0, 0,
                  "Reading the rack location failed: zul_diag records location gave records that "
                  "do not fit (location record: bay is not a number from 0 to 255).")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RecordDocument d =
            zul::esxcli::record_document(command("location-get"), exited(c.records));
        // As with the addresses, the trouble is told in Status alone, so this stays empty for the
        // refused records too.
        EXPECT_EQ(d.failure, "");
        EXPECT_EQ(read_back(d.document), c.want);
    }
}

TEST(EsxcliRecordAnswers, ValuesAreEscapedValidText) {
    // Puts together markup, the "]]>" that may not stand raw in XML text, control bytes, a whole
    // two-byte UTF-8 character and the first byte of another one that is cut off.
    const std::string hostile = "<b>&\"]]>\x01\x7f\r\xC3\xA9\xC3";
    const RecordDocument d = zul::esxcli::record_document(
        command("firmware-list"),
        exited(kLoaded + firmware("1", "0", "0", hostile, hostile, hostile) + "end\tentries=1\n"));
    EXPECT_EQ(d.failure, "");
    // Byte 01 is not allowed in XML 1.0 and the last C3 lacks its second byte, so each is
    // replaced. The delete byte, the carriage return and the whole character C3 A9 are valid and
    // stay.
    const std::string text = zul::esxcli::valid_text(hostile);
    EXPECT_EQ(text, "<b>&\"]]>" + R + "\x7f\r\xC3\xA9" + R);
    // The carriage return must survive the parser. XML turns a raw one into a line end on reading,
    // so this comparison holds only if the document writes it as a character reference.
    EXPECT_EQ(read_back(d.document), "list structure\n--FirmwareEntry\nBus=int:1\nDevice=int:0\n"
                                     "Function=int:0\nName=string:" +
                                         text + "\nLocation=string:" + text +
                                         "\nVersion=string:" + text + "\n");
}

// ---- drives ----------------------------------------------------------------------

std::string drive(std::string_view serial, std::string_view location,
                  std::string_view model = "QZ-SSD-960", std::string_view firmware = "HPD4") {
    return record_line("drive", {{"length", "44"},
                                 {"serial", serial},
                                 {"model", model},
                                 {"firmware", firmware},
                                 {"location", location}});
}

// A drive record without texts: a structure of another layout.
std::string unread_drive(std::string_view length) {
    return record_line("drive", {{"length", length}});
}

std::string drives_end(int n) { return "end\tdrives=" + std::to_string(n) + "\n"; }

std::string drive_item(std::string_view serial, std::string_view location,
                       std::string_view model = "QZ-SSD-960", std::string_view firmware = "HPD4") {
    return "--Drive\nSerial=string:" + std::string(serial) +
           "\nModel=string:" + std::string(model) + "\nFirmware=string:" + std::string(firmware) +
           "\nLocation=string:" + std::string(location) + "\n";
}

const char *kUnreadableTable =
    "The SMBIOS table could not be read (no SMBIOS image, or no SMBIOS entry point in it).";

TEST(EsxcliRecordAnswers, DriveListIsOneStructurePerReadDriveInOrder) {
    struct Case {
        const char *what;
        std::string records;
        std::string want;
        std::string failure = "";
    };
    const std::string hostile = "<b>&\"]]>\x01\x1b[31m\xff\xC3\xA9";
    const std::string shown = "<b>&\"]]>" + R + R + "[31m" + R + "\xC3\xA9";
    const std::vector<Case> cases = {
        {"two drives",
         kLoaded + drive("S1", "Bay 1") + drive("S2", "Bay 2", "M2", "F2") + drives_end(2),
         "list structure\n" + drive_item("S1", "Bay 1") + drive_item("S2", "Bay 2", "M2", "F2")},
        {"texts as they are", kLoaded + drive(" S1 ", "", "", "Undefined") + drives_end(1),
         "list structure\n" + drive_item(" S1 ", "", "", "Undefined")},
        {"hostile texts", kLoaded + drive(hostile, hostile, hostile, hostile) + drives_end(1),
         "list structure\n" + drive_item(shown, shown, shown, shown)},
        // A structure of another layout has no texts: it is not listed.
        {"another layout left out",
         kLoaded + unread_drive("20") + drive("S2", "Bay 2") + drives_end(2),
         "list structure\n" + drive_item("S2", "Bay 2")},
        {"no drives", kLoaded + drives_end(0), "list structure\n"},
        {"no SMBIOS image", "smbios\tstate=unreadable\n" + drives_end(0), "list structure\n",
         kUnreadableTable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RecordDocument d =
            zul::esxcli::record_document(command("drive-list"), exited(c.records));
        EXPECT_EQ(d.failure, c.failure);
        EXPECT_EQ(read_back(d.document), c.want);
    }
}

TEST(EsxcliRecordAnswers, DriveRecordsThatDoNotFitAreTheListsFailure) {
    struct Case {
        const char *what;
        std::string records;
        const char *failure;
    };
    const std::vector<Case> cases = {
        {"a drive lost", kLoaded + drive("S1", "B") + drives_end(2),
         "(the end record counts 2 drives, the records hold 1)."},
        {"an unread drive counts too", kLoaded + unread_drive("20") + drives_end(0),
         "(the end record counts 0 drives, the records hold 1)."},
        {"some texts only", kLoaded + "drive\tlength=44\tserial=S1\n" + drives_end(1),
         "(drive record without model)."},
        {"no length",
         kLoaded + "drive\tserial=S\tmodel=M\tfirmware=F\tlocation=L\n" + drives_end(1),
         "(drive record without length)."},
        {"length past 255", kLoaded + unread_drive("256") + drives_end(1),
         "(drive record: length is not a number from 0 to 255)."},
        {"drives of an unread table",
         "smbios\tstate=unreadable\n" + drive("S1", "B") + drives_end(1),
         "(drives of a table that was not read)."},
        {"no end record", kLoaded + drive("S1", "B"), "(no end record where one belongs)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RecordDocument d =
            zul::esxcli::record_document(command("drive-list"), exited(c.records));
        EXPECT_NE(d.failure.find("Reading the drive inventory failed: zul_diag records drives "
                                 "gave records that do not fit "),
                  std::string::npos)
            << d.failure;
        EXPECT_NE(d.failure.find(c.failure), std::string::npos) << d.failure;
        EXPECT_EQ(read_back(d.document), "list structure\n");
    }
}

std::string drive_location(std::string_view serial, std::string_view location,
                           std::string_view status) {
    return "DriveLocation\nSerial=string:" + std::string(serial) +
           "\nLocation=string:" + std::string(location) + "\nStatus=string:" + std::string(status) +
           "\n";
}

TEST(EsxcliRecordAnswers, DriveLocateFindsOnlyTheWholeSerial) {
    struct Case {
        const char *what;
        std::string records;
        std::string serial;
        std::string want;
    };
    const char *kNone = "No drive in the SMBIOS table has this serial number.";
    // The library's own lookup takes the first drive whose serial is a
    // prefix of the one asked for, or one without a serial: not this one.
    const std::string prefixes = kLoaded + drive("S1", "Bay 1") + drive("S12", "Bay 2") +
                                 drive("", "Bay 3") + drive("S123", "Bay 4") + drives_end(4);
    const std::vector<Case> cases = {
        {"exact", prefixes, "S123", drive_location("S123", "Bay 4", "OK")},
        {"the middle one", prefixes, "S12", drive_location("S12", "Bay 2", "OK")},
        {"a longer serial than any", prefixes, "S1234", drive_location("S1234", "", kNone)},
        {"a prefix of a serial", kLoaded + drive("S123", "Bay 4") + drives_end(1), "S12",
         drive_location("S12", "", kNone)},
        {"no serial is no match", kLoaded + drive("", "Bay 3") + drives_end(1), "S1",
         drive_location("S1", "", kNone)},
        // An empty serial is none: it finds no drive, not one without a serial.
        {"an empty serial is no drive's",
         kLoaded + drive("", "Bay 3") + drive("S1", "Bay 1") + drives_end(2), "",
         drive_location("", "",
                        "No serial number given: give the drive's whole serial number, as "
                        "drive list shows it.")},
        {"byte for byte", kLoaded + drive("S1 ", "Bay 1") + drive("s1", "Bay 2") + drives_end(2),
         "S1", drive_location("S1", "", kNone)},
        {"bytes that are no text", kLoaded + drive("S\xff\x01", "Bay 7") + drives_end(1),
         "S\xff\x01", drive_location("S" + R + R, "Bay 7", "OK")},
        {"two with the serial",
         kLoaded + drive("S1", "Bay 1") + drive("S1", "Bay <2>") + drives_end(2), "S1",
         drive_location("S1", "",
                        "2 drives in the SMBIOS table have this serial number, so which one is "
                        "meant is unknown; their locations: 'Bay 1' 'Bay <2>'.")},
        {"records of another layout are said",
         kLoaded + unread_drive("20") + drive("S2", "Bay 2") + unread_drive("3") + drives_end(3),
         "S1",
         drive_location("S1", "",
                        "No drive in the SMBIOS table has this serial number. 2 drive records "
                        "(type 242) could not be read: shorter than the 44 bytes of the drive "
                        "layout, or cut by the table's end.")},
        {"a record cut by the table end is said", kLoaded + unread_drive("44") + drives_end(1),
         "S1",
         drive_location("S1", "",
                        "No drive in the SMBIOS table has this serial number. 1 drive record "
                        "(type 242) could not be read: shorter than the 44 bytes of the drive "
                        "layout, or cut by the table's end.")},
        {"found beside one of another layout",
         kLoaded + unread_drive("20") + drive("S2", "Bay 2") + drives_end(2), "S2",
         drive_location("S2", "Bay 2", "OK")},
        {"no drives", kLoaded + drives_end(0), "S1", drive_location("S1", "", kNone)},
        {"no SMBIOS image", "smbios\tstate=unreadable\n" + drives_end(0), "S1",
         drive_location("S1", "", kUnreadableTable)},
        {"records that do not fit", kLoaded + drive("S1", "Bay 1") + drives_end(2), "S1",
         drive_location("S1", "",
                        "Locating the drive failed: zul_diag records drives gave records that do "
                        "not fit (the end record counts 2 drives, the records hold 1).")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string_view values[] = {c.serial};
        const RecordDocument d =
            zul::esxcli::record_document(command("drive-locate"), exited(c.records), values);
        EXPECT_EQ(d.failure, "");
        EXPECT_EQ(read_back(d.document), c.want);
    }
}

TEST(EsxcliRecordAnswers, DriveLocateOfNoSerialIsRefusedBeforeAnyRun) {
    const std::string_view empty[] = {""};
    const auto refused = zul::esxcli::refused_values(command("drive-locate"), empty);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->failure, "");
    EXPECT_EQ(read_back(refused->document),
              drive_location("", "",
                             "No serial number given: give the drive's whole serial number, as "
                             "drive list shows it."));
    const std::string_view serial[] = {"S1"};
    EXPECT_FALSE(zul::esxcli::refused_values(command("drive-locate"), serial).has_value());
    for (const auto &c : zul::esxcli::record_commands()) {
        if (c.values == 0) {
            EXPECT_FALSE(zul::esxcli::refused_values(c, {}).has_value()) << c.name;
        }
    }
    EXPECT_EQ(command("drive-locate").values, 1u);
}

TEST(EsxcliRecordAnswers, ALocateWhoseToolFailedSaysItWithTheSerial) {
    const std::string_view serial[] = {"S1"};
    const RecordDocument d =
        zul::esxcli::record_document(command("drive-locate"), exited("", 2), serial);
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(read_back(d.document),
              drive_location("S1", "",
                             "Locating the drive failed: zul_diag records drives exited with "
                             "status 2."));
}

// Goes through the whole table, so a command added to it later is checked without a change here.
TEST(EsxcliRecordAnswers, TheToolIsZulDiagRecords) {
    for (const auto &c : zul::esxcli::record_commands()) {
        SCOPED_TRACE(std::string(c.name));
        // Comparing addresses, not names, also catches a name entered twice, since the lookup can
        // return only one of the two entries.
        EXPECT_EQ(zul::esxcli::find_record_command(c.name), &c);
        EXPECT_EQ(zul::esxcli::find_command(c.name), nullptr) << "one table per command";
        // The tool gets exactly two arguments, the word "records" and the entry's own kind of
        // records, in that order.
        EXPECT_EQ(zul::esxcli::record_tool_arguments(c),
                  (std::vector<std::string>{"records", std::string(c.records)}));
    }
    // The separation holds the other way too: a command of the other table is not found among the
    // record commands.
    EXPECT_EQ(zul::esxcli::find_record_command("trap-get"), nullptr);
}

} // namespace
