// What a fleet asks each host, end to end: esxcli_sim runs zul firmware
// list, address get, location get, drive list and drive locate from the
// package's extension file;
// zul_esxcli_answer runs zul_diag records against the host root and
// qexo_sim. The firmware list is also set beside the table that the
// library builds in this process from the same image.
#include "host/host_sim.h"
#include "smbios_vmw.h"
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/smbios_image.h"
#include "support/xml_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zul::testing::RunResult;
using zul::testing::TempRoot;
using zul::testing::XmlElement;
namespace smb = zul::testing::smbios;

// The path is taken inside the temporary root, not on the machine running the test: lay_out writes
// the package's XML there.
constexpr const char *kExtension = "/usr/lib/vmware/esxcli/ext/esxcli-zul.xml";

// ---- images ------------------------------------------------------------------

smb::Structure slot(std::uint16_t handle, std::uint8_t bus, std::uint8_t devfn) {
    // A type 9 record. The handle is what a correlation record points at, and the last two bytes
    // give the address. devfn packs the device in the upper five bits and the function in the
    // lower three: 0x1A is 3 * 8 + 2, so it shows as device 3, function 2, and bus 0x3B shows as
    // 59.
    return smb::Structure(9, handle)
        .str("PCI-E Slot")
        .u8(0xB6)
        .u8(0x0D)
        .u8(0x04)
        .u8(0x04)
        .u16(1)
        .u8(0x04)
        .u8(0x01)
        .u16(0)
        .u8(bus)
        .u8(devfn);
}

// A type 203 record, the link between a slot and a firmware record. The slot's handle is written
// twice, as the first field and again as the last, and both copies must change together. The name
// fills two neighbouring strings, so these images cannot tell which of the two the list prints. A
// device_handle that no slot carries still gives a row, with 0 for bus, device and function.
smb::Structure correlation(std::uint16_t handle, std::uint16_t device_handle, std::string_view name,
                           std::string_view location) {
    return smb::Structure(203, handle)
        .u16(device_handle)
        .u16(0xFFFE)
        .u16(0x15B3)
        .u16(0x1017)
        .u16(0x15B3)
        .u16(0x0001)
        .u8(0x02)
        .u8(0x00)
        .u16(0xFFFF)
        .u16(0x0001)
        .u8(0x03)
        .u8(0x01)
        .u8(0x01)
        .u8(0x00)
        .u8(0xFF)
        .u8(0xFF)
        .str("PciRoot(0x0)/Pci(0x3,0x0)")
        .str(name)
        .str(name)
        .str(location)
        .u16(device_handle);
}

// A type 240 record; cor is the handle of the correlation record that supplies the name and
// location. Rows of the firmware list come from these records: an image with a slot and a
// correlation but no firmware record lists nothing.
smb::Structure firmware(std::uint16_t handle, std::uint16_t cor, std::string_view version) {
    return smb::Structure(240, handle).u16(cor).u32(0x01020304).str(version);
}

// A type 204 record. The bay is text in the record but a number in the answer, so callers pass
// digits. The 8 and 3 come back as TotalBays and UsedBays, and the fixed strings carry an angle
// bracket, a quote and an ampersand so that every answer made from this record also tests
// escaping.
smb::Structure rack(std::uint16_t handle, std::string_view name, std::string_view bay) {
    return smb::Structure(204, handle)
        .str(name)
        .str("Enclosure <E1>")
        .str("Model \"M\"")
        .str(bay)
        .u8(8)
        .u8(3)
        .str("SER&1");
}

using smb::drive_structure;

// The structures stay in the order given, which the expectations rely on: rows follow that order,
// and location get answers from the first rack record. The end-of-table structure is added here,
// so callers must not pass one.
std::string image(const std::vector<smb::Structure> &structures) {
    smb::Image img;
    for (const auto &s : structures)
        img.add(s);
    img.add(smb::end_of_table());
    return smb::as_string(img.bytes());
}

// Markup, control bytes and bytes that are no UTF-8: the library keeps
// printable ASCII and writes '.' for every other byte.
const std::string kHostile = "<b>\"Co\" & </string>\x01\x1b[31m\xff\xC3\xA9";
// The replacement goes byte by byte: 0x01 and 0x1b give the two dots before the bracket, and the
// last three bytes give the three at the end, although two of them together would form one UTF-8
// character. The result is 28 characters long, which sets the width of the Name and Version
// columns in the table case.
const std::string kHostileShown = "<b>\"Co\" & </string>..[31m...";

// The same hostile text goes in as device name, firmware version and rack name, so both the list
// and the location answer have to carry it. The location adds the sequence that XML does not allow
// in plain text.
std::string hostile_image() {
    return image({slot(0x0900, 0x3B, 0x1A), correlation(0xCB00, 0x0900, kHostile, "Slot ]]>"),
                  firmware(0xF000, 0xCB00, kHostile), rack(0xCC00, kHostile, "7")});
}

// Drives whose serials are prefixes of one another, one without a serial
// first: the library's SmbGetHdLoc answers S123 with that one's bay.
std::string prefix_drives_image() {
    return image({drive_structure(0xF200, std::nullopt, "Bay 0"),
                  drive_structure(0xF201, "S12", "Bay 1"),
                  drive_structure(0xF202, "S123", "Bay 2")});
}

// The drive texts are not cleaned by the library: the renderer makes them
// valid text, each control byte and each byte that is no UTF-8 one U+FFFD.
const std::string kR = "\xEF\xBF\xBD";
const std::string kHostileDriveShown = "<b>\"Co\" & </string>" + kR + kR + "[31m" + kR + "\xC3\xA9";
// The same in a JSON string.
const std::string kHostileDriveJson =
    "<b>\\\"Co\\\" & </string>" + kR + kR + "[31m" + kR + "\xC3\xA9";

std::string hostile_drives_image() {
    return image({drive_structure(0xF200, kHostile, kHostile, kHostile, kHostile),
                  drive_structure(0xF201, "S1", "Slot ]]>")});
}

// Two devices, one in a slot (bus 0x3b, device 3, function 2) and one
// whose correlation record names no slot (0, 0, 0); two rack records.
std::string two_devices_image() {
    // The second correlation points at handle 0x0999, which no structure here has. The rack
    // records differ in name and bay, so an answer from the wrong one would show.
    return image({slot(0x0900, 0x3B, 0x1A), correlation(0xCB00, 0x0900, "Adapter A", "Slot 4"),
                  correlation(0xCB01, 0x0999, "Adapter B", "Nowhere"),
                  firmware(0xF000, 0xCB00, "14.28.0"), firmware(0xF001, 0xCB01, "1.0"),
                  rack(0xCC00, "Rack 1", "5"), rack(0xCC01, "Rack 2", "6")});
}

// ---- runs through the stand-in ---------------------------------------------------

struct Case {
    const char *name;
    std::vector<std::string> args; // after "zul"
    std::string out;
    int status = 0;
    std::vector<std::string> sim_args = {};
    std::optional<std::string> smbios = std::nullopt; // default: simhost.d/smbios.bin
    bool no_image = false;
    bool no_sim = false;
    std::string err = "";
};

// GoogleTest finds this by argument lookup and prints the case's name in failures; without it the
// object would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// esxcli [--formatter=F] zul ARGS...
RunResult esxcli(const TempRoot &root, std::vector<std::string> args) {
    // Formatter options belong to esxcli itself and must stand before the namespace. The loop
    // passes over the leading ones, so formatter, firmware, list becomes formatter, zul, firmware,
    // list; without a formatter, zul comes first.
    auto at = args.begin();
    while (at != args.end() && at->starts_with("--formatter"))
        ++at;
    args.insert(at, "zul");
    return zul::testing::run(zul::testing::build_dir() + "/esxcli_sim", args,
                             zul::testing::sim_env(root));
}

// The host with this SMBIOS image (simhost's without one), or with none.
void lay_out(const TempRoot &root, const std::optional<std::string> &smbios,
             bool no_image = false) {
    zul::testing::HostLayout layout;
    layout.smbios_image = smbios;
    // Set apart from the bytes because an empty optional already means simhost's default image, so
    // it cannot also mean that there is none.
    layout.with_smbios_image = !no_image;
    zul::testing::lay_out_host(root, layout);
    // The extension file is the one from the source tree, so a change to the packaged command
    // definitions is tested without building a package.
    root.write(kExtension,
               zul::testing::read_file(zul::testing::source_dir() + "/packaging/esxcli-zul.xml"));
}

class FleetCommands : public ::testing::TestWithParam<Case> {};

// Each case gets a root of its own, laid out before the simulated processor starts in it. Output,
// status and standard error are then compared whole, so a stray warning fails a case as surely as
// a wrong answer.
TEST_P(FleetCommands, Run) {
    const Case &c = GetParam();
    TempRoot root;
    lay_out(root, c.smbios, c.no_image);
    // Optional because some cases run without the processor. It is declared after root and so is
    // destroyed before the folder it works in.
    std::optional<zul::testing::SimProcess> sim;
    if (!c.no_sim) {
        sim.emplace(root, c.sim_args);
        ASSERT_TRUE(sim->started()) << sim->stderr_text();
    }
    const RunResult r = esxcli(root, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
}

const std::string kTableHead =
    "Bus  Device  Function  Name            Location        Version\n"
    "---  ------  --------  --------------  --------------  ----------\n";
const std::string kUnreadable =
    "The SMBIOS table could not be read (no SMBIOS image, or no SMBIOS entry point in it).";
// The same as esxcli shows the failure of a list.
const std::string kUnreadableError = "Error: " + kUnreadable + "\n";
const std::string kDriveHead = "Serial          Model         Firmware  Location\n"
                               "--------------  ------------  --------  -------------------\n";
const std::string kLocationDefault = "   RackName: Rack A7\n   EnclosureName: Enclosure 3\n"
                                     "   EnclosureModel: QZ Enclosure Model 6\n"
                                     "   EnclosureSerialNumber: ENC0012345\n   Bay: 12\n"
                                     "   TotalBays: 16\n   UsedBays: 9\n   Status: OK\n";

INSTANTIATE_TEST_SUITE_P(
    Table, FleetCommands,
    ::testing::Values(
        // zul firmware list
        Case{"firmware_list_is_a_table",
             {"firmware", "list"},
             kTableHead + "18   0       0         NIC in Slot 1   PCI-E Slot 1    2.3.1\n"
                          "2    0       0         Onboard NIC 01  Onboard NIC 01  1.0.16 LOM\n"},
        Case{"firmware_list_json_has_numbers",
             {"--formatter=json", "firmware", "list"},
             "[{\"Bus\": 18, \"Device\": 0, \"Function\": 0, \"Name\": \"NIC in Slot 1\", "
             "\"Location\": \"PCI-E Slot 1\", \"Version\": \"2.3.1\"}, {\"Bus\": 2, \"Device\": "
             "0, \"Function\": 0, \"Name\": \"Onboard NIC 01\", \"Location\": \"Onboard NIC "
             "01\", \"Version\": \"1.0.16 LOM\"}]\n"},
        Case{"firmware_list_of_a_slot_and_an_unplaced_device",
             {"--formatter=json", "firmware", "list"},
             "[{\"Bus\": 59, \"Device\": 3, \"Function\": 2, \"Name\": \"Adapter A\", "
             "\"Location\": \"Slot 4\", \"Version\": \"14.28.0\"}, {\"Bus\": 0, \"Device\": 0, "
             "\"Function\": 0, \"Name\": \"Adapter B\", \"Location\": \"Nowhere\", \"Version\": "
             "\"1.0\"}]\n",
             0,
             {},
             two_devices_image()},
        Case{"firmware_list_empty_table_is_the_headings",
             {"firmware", "list"},
             "Bus  Device  Function  Name  Location  Version\n"
             "---  ------  --------  ----  --------  -------\n",
             0,
             {},
             image({slot(0x0900, 1, 0), correlation(0xCB00, 0x0900, "A", "B")})},
        Case{"firmware_list_empty_table_json",
             {"--formatter=json", "firmware", "list"},
             "[]\n",
             0,
             {},
             image({rack(0xCC00, "R", "1")})},
        Case{"firmware_list_without_an_image_is_an_error",
             {"firmware", "list"},
             "",
             1,
             {},
             std::nullopt,
             true,
             false,
             kUnreadableError},
        Case{"firmware_list_json_without_an_image_is_an_error",
             {"--formatter=json", "firmware", "list"},
             "",
             1,
             {},
             std::string("no entry point here"),
             false,
             false,
             kUnreadableError},
        Case{"firmware_list_hostile_strings",
             {"firmware", "list"},
             "Bus  Device  Function  Name                          Location  Version\n"
             "---  ------  --------  ----------------------------  --------  "
             "----------------------------\n"
             "59   3       2         " +
                 kHostileShown + "  Slot ]]>  " + kHostileShown + "\n",
             0,
             {},
             hostile_image()},
        // zul address get
        Case{"address_get_answers_the_addresses_given",
             {"address", "get"},
             "   IPv4: 10.1.2.3\n   IPv4Enabled: true\n   IPv6Enabled: true\n   IPv6:\n"
             "         2001:0db8::0005\n   Status: OK\n",
             0,
             {"--ipv4=10.1.2.3", "--ipv6=2001:db8::5"}},
        Case{"address_get_json_without_addresses",
             {"--formatter=json", "address", "get"},
             "{\"IPv4\": \"\", \"IPv4Enabled\": true, \"IPv6Enabled\": false, \"IPv6\": [], "
             "\"Status\": \"OK\"}\n",
             0,
             {"--ipv6-disabled", "--ipv6=fe80::1"}},
        Case{"address_get_json_ipv4_disabled",
             {"--formatter=json", "address", "get"},
             "{\"IPv4\": \"192.168.1.10\", \"IPv4Enabled\": false, \"IPv6Enabled\": true, "
             "\"IPv6\": [\"fe80::0211:22ff:fe33:4455\"], \"Status\": \"OK\"}\n",
             0,
             {"--ipv4=192.168.1.10", "--ipv4-disabled", "--ipv6=fe80::211:22ff:fe33:4455"}},
        Case{"address_get_processor_not_answering",
             {"address", "get"},
             "   IPv4: \n   IPv4Enabled: false\n   IPv6Enabled: false\n   IPv6:\n"
             "   Status: IPv4 and IPv6 address queries failed: no answer from the management "
             "processor.\n",
             0,
             {"--ipv4=10.1.2.3", "--no-reply"}},
        Case{"address_get_ipv6_error_code",
             {"--formatter=json", "address", "get"},
             "{\"IPv4\": \"10.1.2.3\", \"IPv4Enabled\": false, \"IPv6Enabled\": false, \"IPv6\": "
             "[], \"Status\": \"IPv6 address query failed: the management processor answered "
             "with an error code.\"}\n",
             0,
             {"--ipv4=10.1.2.3", "--ipv6-errcode=2"}},
        Case{"address_get_without_the_processor",
             {"--formatter=json", "address", "get"},
             "{\"IPv4\": \"\", \"IPv4Enabled\": false, \"IPv6Enabled\": false, \"IPv6\": [], "
             "\"Status\": \"IPv4 and IPv6 address queries failed: the channel to the management "
             "processor could not be opened.\"}\n",
             0,
             {},
             std::nullopt,
             false,
             true},
        // zul location get
        Case{"location_get_answers_the_rack_record", {"location", "get"}, kLocationDefault},
        Case{"location_get_takes_the_first_record",
             {"--formatter=json", "location", "get"},
             "{\"RackName\": \"Rack 1\", \"EnclosureName\": \"Enclosure <E1>\", "
             "\"EnclosureModel\": \"Model \\\"M\\\"\", \"EnclosureSerialNumber\": \"SER&1\", "
             "\"Bay\": 5, \"TotalBays\": 8, \"UsedBays\": 3, \"Status\": \"OK\"}\n",
             0,
             {},
             two_devices_image()},
        Case{"location_get_without_a_rack_record",
             {"--formatter=json", "location", "get"},
             "{\"RackName\": \"\", \"EnclosureName\": \"\", \"EnclosureModel\": \"\", "
             "\"EnclosureSerialNumber\": \"\", \"Bay\": 0, \"TotalBays\": 0, \"UsedBays\": 0, "
             "\"Status\": \"The SMBIOS table has no rack location record (type 204).\"}\n",
             0,
             {},
             image({slot(0x0900, 1, 0)})},
        Case{"location_get_without_an_image",
             {"location", "get"},
             "   RackName: \n   EnclosureName: \n   EnclosureModel: \n   EnclosureSerialNumber: \n"
             "   Bay: 0\n   TotalBays: 0\n   UsedBays: 0\n   Status: " +
                 kUnreadable + "\n",
             0,
             {},
             std::nullopt,
             true},
        Case{"location_get_hostile_strings",
             {"--formatter=json", "location", "get"},
             "{\"RackName\": \"<b>\\\"Co\\\" & </string>..[31m...\", \"EnclosureName\": "
             "\"Enclosure <E1>\", \"EnclosureModel\": \"Model \\\"M\\\"\", "
             "\"EnclosureSerialNumber\": \"SER&1\", \"Bay\": 7, \"TotalBays\": 8, \"UsedBays\": "
             "3, \"Status\": \"OK\"}\n",
             0,
             {},
             hostile_image()},
        // zul drive list
        Case{"drive_list_is_a_table",
             {"drive", "list"},
             kDriveHead + "S3EVNX0K123456  QZ-SSD-960    HPD4      Port=1I:Box=1:Bay=1\n"
                          "S3EVNX0K654321  QZ-SSD-960    HPD4      Port=1I:Box=1:Bay=2\n"
                          "QZN1920A00117   QZ-NVMe-1920  N2.1.0    NVMe Box=3:Bay=1\n"
                          "QZN1920A00342   QZ-NVMe-1920  N2.0.4    NVMe Box=3:Bay=2\n"},
        Case{"drive_list_json",
             {"--formatter=json", "drive", "list"},
             "[{\"Serial\": \"\", \"Model\": \"QZ-SSD-960\", \"Firmware\": \"HPD4\", \"Location\": "
             "\"Bay 0\"}, {\"Serial\": \"S12\", \"Model\": \"QZ-SSD-960\", \"Firmware\": \"HPD4\", "
             "\"Location\": \"Bay 1\"}, {\"Serial\": \"S123\", \"Model\": \"QZ-SSD-960\", "
             "\"Firmware\": \"HPD4\", \"Location\": \"Bay 2\"}]\n",
             0,
             {},
             prefix_drives_image()},
        Case{"drive_list_without_drive_records_is_the_headings",
             {"drive", "list"},
             "Serial  Model  Firmware  Location\n------  -----  --------  --------\n",
             0,
             {},
             two_devices_image()},
        Case{"drive_list_json_without_drive_records",
             {"--formatter=json", "drive", "list"},
             "[]\n",
             0,
             {},
             two_devices_image()},
        Case{"drive_list_without_an_image_is_an_error",
             {"drive", "list"},
             "",
             1,
             {},
             std::nullopt,
             true,
             false,
             kUnreadableError},
        Case{"drive_list_json_of_no_entry_point_is_an_error",
             {"--formatter=json", "drive", "list"},
             "",
             1,
             {},
             std::string("no entry point here"),
             false,
             false,
             kUnreadableError},
        Case{"drive_list_hostile_strings",
             {"--formatter=json", "drive", "list"},
             "[{\"Serial\": \"" + kHostileDriveJson + "\", \"Model\": \"" + kHostileDriveJson +
                 "\", \"Firmware\": \"" + kHostileDriveJson + "\", \"Location\": \"" +
                 kHostileDriveJson +
                 "\"}, {\"Serial\": \"S1\", \"Model\": \"QZ-SSD-960\", \"Firmware\": \"HPD4\", "
                 "\"Location\": \"Slot ]]>\"}]\n",
             0,
             {},
             hostile_drives_image()},
        // zul drive locate
        Case{"drive_locate_by_the_short_option",
             {"drive", "locate", "-s", "S3EVNX0K654321"},
             "   Serial: S3EVNX0K654321\n   Location: Port=1I:Box=1:Bay=2\n   Status: OK\n"},
        Case{"drive_locate_by_the_long_option",
             {"--formatter=json", "drive", "locate", "--serial=QZN1920A00117"},
             "{\"Serial\": \"QZN1920A00117\", \"Location\": \"NVMe Box=3:Bay=1\", \"Status\": "
             "\"OK\"}\n"},
        Case{"drive_locate_the_whole_serial_among_prefixes",
             {"drive", "locate", "--serial", "S123"},
             "   Serial: S123\n   Location: Bay 2\n   Status: OK\n",
             0,
             {},
             prefix_drives_image()},
        Case{
            "drive_locate_a_prefix_of_a_serial_is_no_drive",
            {"drive", "locate", "-s", "S1"},
            "   Serial: S1\n   Location: \n   Status: No drive in the SMBIOS table has this serial "
            "number.\n",
            0,
            {},
            prefix_drives_image()},
        Case{"drive_locate_a_longer_serial_is_no_drive",
             {"drive", "locate", "-s", "S1234"},
             "   Serial: S1234\n   Location: \n   Status: No drive in the SMBIOS table has this "
             "serial number.\n",
             0,
             {},
             prefix_drives_image()},
        Case{"drive_locate_the_serial_of_the_default_image_cut",
             {"drive", "locate", "-s", "S3EVNX0K65432"},
             "   Serial: S3EVNX0K65432\n   Location: \n   Status: No drive in the SMBIOS table has "
             "this serial number.\n"},
        Case{"drive_locate_an_empty_serial_is_refused",
             {"--formatter=json", "drive", "locate", "--serial="},
             "{\"Serial\": \"\", \"Location\": \"\", \"Status\": \"No serial number given: give "
             "the drive's whole serial number, as drive list shows it.\"}\n",
             0,
             {},
             prefix_drives_image()},
        Case{
            "drive_locate_without_drive_records",
            {"drive", "locate", "-s", "S1"},
            "   Serial: S1\n   Location: \n   Status: No drive in the SMBIOS table has this serial "
            "number.\n",
            0,
            {},
            two_devices_image()},
        Case{"drive_locate_without_an_image",
             {"drive", "locate", "-s", "S1"},
             "   Serial: S1\n   Location: \n   Status: " + kUnreadable + "\n",
             0,
             {},
             std::nullopt,
             true},
        Case{"drive_locate_a_hostile_serial",
             {"--formatter=json", "drive", "locate", "-s", kHostile},
             "{\"Serial\": \"" + kHostileDriveJson + "\", \"Location\": \"" + kHostileDriveJson +
                 "\", \"Status\": \"OK\"}\n",
             0,
             {},
             hostile_drives_image()},
        // The <execute> line's quotes take the serial's own quotes away:
        // the answer's Serial is the serial that was looked for.
        Case{"drive_locate_a_serial_with_quotes_shows_the_one_looked_for",
             {"drive", "locate", "-s", "S3EVNX0K''654321"},
             "   Serial: S3EVNX0K654321\n   Location: Port=1I:Box=1:Bay=2\n   Status: OK\n"},
        Case{"drive_locate_needs_a_serial",
             {"drive", "locate"},
             "",
             1,
             {},
             std::nullopt,
             false,
             false,
             "Error: Missing required parameter -s|--serial\n"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// ---- the documents read back -----------------------------------------------------

// Every field of each structure as "Name=text", one structure a line.
std::vector<std::string> structures(const XmlElement &parent) {
    std::vector<std::string> out;
    for (const auto &s : parent.children) {
        std::string line;
        for (const auto &f : s.children) {
            if (!line.empty()) line += "|";
            // A missing name attribute becomes a question mark, so it shows up as a difference in
            // the compared line.
            line += f.attribute("name").value_or("?") + "=";
            // A field without a value element reads as a question mark, while an empty value reads
            // as nothing after the equals sign. The two stay distinct.
            if (f.children.empty()) {
                line += "?";
            } else if (f.children[0].name == "list") {
                // Each item gets its own brackets, so two items cannot pass for one longer item,
                // and an empty list leaves the text after the equals sign empty.
                for (const auto &item : f.children[0].children)
                    line += "[" + item.text + "]";
            } else {
                // Only the text is kept: a number and a string with the same digits give the same
                // line, so value types are not checked here.
                line += f.children[0].text;
            }
        }
        out.push_back(line);
    }
    return out;
}

// Runs the words with the XML formatter and hands back the single element inside the document's
// root. The checks are EXPECTs because a function that returns a value cannot use ASSERT; callers
// must therefore test the optional before reading it.
std::optional<XmlElement> xml_answer(const TempRoot &root, const std::vector<std::string> &words) {
    std::vector<std::string> args = {"--formatter=xml"};
    args.insert(args.end(), words.begin(), words.end());
    const RunResult r = esxcli(root, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string error;
    auto doc = zul::testing::parse_xml(r.out, &error);
    EXPECT_TRUE(doc.has_value()) << error << "\n" << r.out;
    if (!doc || doc->children.size() != 1) return std::nullopt;
    return doc->children[0];
}

class FleetLibrary : public ::testing::Test {
  protected:
    // Points the library linked into this test at the same root that the esxcli run uses, so both
    // read one image.
    void SetUp() override { zul::host::sim::set_root(root.path()); }
    // Also runs when a test stops early. It is called after library_table has already released the
    // library, and in a test that never initialised it.
    void TearDown() override { SmBiosDeinit(); }

    // The library's firmware table of the root's image, in the same form.
    std::vector<std::string> library_table() {
        EXPECT_EQ(SmBiosInit(0), 0);
        PZUL_FW_TBL table = nullptr;
        int count = 0;
        getZulFwTable(&table, &count);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            const ZUL_FW_TBL &e = table[i];
            // Names, order and separators must match what structures makes of the XML. The first
            // device of the two-device image gives Bus=59|Device=3|Function=2|Name=Adapter
            // A|Location=Slot 4|Version=14.28.0.
            out.push_back("Bus=" + std::to_string(e.busNumber) +
                          "|Device=" + std::to_string(e.deviceNumber) +
                          "|Function=" + std::to_string(e.functionNumber) + "|Name=" + e.Name +
                          "|Location=" + e.uefiLoc + "|Version=" + e.fwPackageVerStr);
        }
        // By now the lines hold their own copies of the text, so nothing returned points into the
        // library's table.
        SmBiosDeinit();
        return out;
    }

    TempRoot root;
};

TEST_F(FleetLibrary, FirmwareListIsTheLibrarysTableOfTheSameImage) {
    struct Image {
        const char *what;
        std::optional<std::string> bytes;
        // Zero does not mean an empty list: it marks the large image, for which only a lower bound
        // is checked.
        std::size_t entries;
    };
    const std::vector<Image> images = {
        {"simhost's image", std::nullopt, 2},
        {"two devices", two_devices_image(), 2},
        {"hostile strings", hostile_image(), 1},
        {"a full table", smb::as_string(smb::supported_server_of_size(60000).bytes()), 0},
    };
    for (const auto &img : images) {
        SCOPED_TRACE(img.what);
        // The same root is laid out again for each image, so the esxcli run and the library must
        // both pick up the new one. No simulated processor is started, as the firmware list does
        // not need it.
        lay_out(root, img.bytes);
        const auto list = xml_answer(root, {"firmware", "list"});
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(list->name, "list");
        const auto got = structures(*list);
        EXPECT_EQ(got, library_table());
        if (img.entries != 0) {
            // The comparison above would also pass if both sides lost the same rows; the count
            // rules that out.
            EXPECT_EQ(got.size(), img.entries);
        } else {
            EXPECT_GT(got.size(), 300u) << "the whole of a 60 KB table";
        }
    }
}

TEST_F(FleetLibrary, StructuresReadBackWithEveryFieldAndTheHostileText) {
    lay_out(root, hostile_image());
    // Two IPv6 addresses are given but the answer expected below holds only the first, with its
    // last group written out to four digits.
    zul::testing::SimProcess sim(root, {"--ipv4=10.1.2.3", "--ipv6=fe80::1", "--ipv6=fe80::2"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const auto location = xml_answer(root, {"location", "get"});
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->attribute("typeName"), "RackLocation");
    // structures reads the children of its argument, while xml_answer has already returned the
    // structure itself. It is therefore wrapped in an empty element as the only child.
    EXPECT_EQ(structures(XmlElement{"", "", {}, "", {*location}}),
              (std::vector<std::string>{"RackName=" + kHostileShown +
                                        "|EnclosureName=Enclosure <E1>|EnclosureModel=Model "
                                        "\"M\"|EnclosureSerialNumber=SER&1|Bay=7|TotalBays=8|"
                                        "UsedBays=3|Status=OK"}));
    const auto address = xml_answer(root, {"address", "get"});
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->attribute("typeName"), "ProcessorAddress");
    EXPECT_EQ(structures(XmlElement{"", "", {}, "", {*address}}),
              (std::vector<std::string>{
                  "IPv4=10.1.2.3|IPv4Enabled=true|IPv6Enabled=true|IPv6=[fe80::0001]|Status=OK"}));
}

TEST_F(FleetLibrary, DriveListReadsBackWithTheTextsOfTheRecords) {
    lay_out(root, hostile_drives_image());
    const auto list = xml_answer(root, {"drive", "list"});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->name, "list");
    EXPECT_EQ(structures(*list),
              (std::vector<std::string>{
                  "Serial=" + kHostileDriveShown + "|Model=" + kHostileDriveShown +
                      "|Firmware=" + kHostileDriveShown + "|Location=" + kHostileDriveShown,
                  "Serial=S1|Model=QZ-SSD-960|Firmware=HPD4|Location=Slot ]]>"}));
    for (const auto &s : list->children)
        EXPECT_EQ(s.attribute("typeName"), "Drive");
    const auto found = xml_answer(root, {"drive", "locate", "-s", "S1"});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->attribute("typeName"), "DriveLocation");
    EXPECT_EQ(structures(XmlElement{"", "", {}, "", {*found}}),
              (std::vector<std::string>{"Serial=S1|Location=Slot ]]>|Status=OK"}));
}

// The library's lookup is left as its C callers know it: it takes the
// first drive whose serial is a prefix of the one asked for, and a drive
// without a serial is a prefix of every one. esxcli answers the drive with
// the whole serial only.
TEST_F(FleetLibrary, DriveLocateIsNotTheLibrarysPrefixLookup) {
    lay_out(root, prefix_drives_image());
    ASSERT_EQ(SmBiosInit(1), 0);
    for (std::string serial : {"S123", "S12", "S1234"}) {
        const char *got = SmbGetHdLoc(serial.data());
        ASSERT_NE(got, nullptr) << serial;
        EXPECT_STREQ(got, "Bay 0") << serial;
    }
    SmBiosDeinit();
    const std::vector<std::pair<std::string, std::string>> want = {
        {"S123", "Serial=S123|Location=Bay 2|Status=OK"},
        {"S12", "Serial=S12|Location=Bay 1|Status=OK"},
        {"S1234",
         "Serial=S1234|Location=|Status=No drive in the SMBIOS table has this serial number."},
    };
    for (const auto &[serial, fields] : want) {
        SCOPED_TRACE(serial);
        const auto found = xml_answer(root, {"drive", "locate", "--serial=" + serial});
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(structures(XmlElement{"", "", {}, "", {*found}}),
                  std::vector<std::string>{fields});
    }
}

// drive locate's serial is the one free text a command takes: inside the
// <execute> line's quotes it is no shell text under either reading of the
// line (a quote of its own aside: see the test above), and the renderer
// only compares it with the drive records.
class FleetHostileSerial : public ::testing::TestWithParam<std::string> {};

TEST_P(FleetHostileSerial, IsLookedForAsItIsAndRunsNothing) {
    TempRoot root;
    lay_out(root, prefix_drives_image());
    const std::string canary = root.at("/canary");
    const std::string touch = "touch " + canary;
    for (const std::string &serial : std::vector<std::string>{
             "S12; " + touch, "S12 && " + touch, "$(" + touch + ")", "`" + touch + "`",
             "S12\n" + touch, "S12 > " + canary, "*", "\"S12\"", "S12\\", "--help", " S12"}) {
        SCOPED_TRACE(serial);
        const RunResult r = zul::testing::run(zul::testing::build_dir() + "/esxcli_sim",
                                              {"--execute=" + GetParam(), "--formatter=xml", "zul",
                                               "drive", "locate", "--serial=" + serial},
                                              zul::testing::sim_env(root));
        EXPECT_EQ(r.status, 0) << r.err;
        std::string error;
        const auto doc = zul::testing::parse_xml(r.out, &error);
        ASSERT_TRUE(doc.has_value()) << error << "\n" << r.out;
        EXPECT_EQ(structures(*doc),
                  std::vector<std::string>{"Serial=" + serial +
                                           "|Location=|Status=No drive in the SMBIOS table has "
                                           "this serial number."});
        EXPECT_FALSE(fs::exists(canary));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FleetHostileSerial, ::testing::Values("argv", "shell"),
                         [](const auto &info) { return info.param; });

// The renderer itself: a firmware list that failed is the empty list on
// standard output, the sentence on standard error and exit status 1.
TEST(FleetRenderer, AFailedListIsAnEmptyListASentenceAndStatus1) {
    TempRoot root;
    lay_out(root, std::nullopt, true);
    const std::string renderer = zul::testing::sim_program("zul_esxcli_answer");
    const RunResult r = zul::testing::run(renderer, {"firmware-list"}, zul::testing::sim_env(root));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUnreadable + "\n");
    std::string error;
    const auto doc = zul::testing::parse_xml(r.out, &error);
    ASSERT_TRUE(doc.has_value()) << error;
    ASSERT_EQ(doc->children.size(), 1u);
    EXPECT_EQ(doc->children[0].name, "list");
    EXPECT_EQ(doc->children[0].attribute("type"), "structure");
    EXPECT_TRUE(doc->children[0].children.empty());

    const RunResult extra =
        zul::testing::run(renderer, {"location-get", "x"}, zul::testing::sim_env(root));
    EXPECT_EQ(extra.status, 2);
    EXPECT_EQ(extra.out, "");
    EXPECT_EQ(extra.err, "location-get takes no value.\n");
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"drive-locate"}, {"drive-locate", "S1", "S2"}}) {
        const RunResult r = zul::testing::run(renderer, args, zul::testing::sim_env(root));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "drive-locate takes one value.\n");
    }
    const RunResult drives =
        zul::testing::run(renderer, {"drive-list"}, zul::testing::sim_env(root));
    EXPECT_EQ(drives.status, 1);
    EXPECT_EQ(drives.err, kUnreadable + "\n");

    for (const auto &args : std::vector<std::vector<std::string>>{
             {"records"}, {"records", "disks"}, {"records", "firmware", "x"}}) {
        const RunResult r = zul::testing::run_sim(root, "zul_diag", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "usage: zul_diag records KIND\n");
    }
}

// The records of the shipped zul_diag (esxi build, through qexo_host) are
// those of the sim build on the same host.
TEST(FleetShipped, ShippedZulDiagWritesTheSameRecords) {
    if (const std::string &why = zul::testing::shipped_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    struct Host {
        const char *what;
        std::optional<std::string> image; // nullopt: simhost's
        std::vector<const char *> kinds;
    };
    const std::vector<Host> hosts = {
        {"two devices", two_devices_image(), {"firmware", "address", "location", "drives"}},
        {"simhost's image", std::nullopt, {"drives"}},
        {"hostile drives", hostile_drives_image(), {"drives"}},
        {"prefix drives", prefix_drives_image(), {"drives"}},
    };
    for (const auto &host : hosts) {
        SCOPED_TRACE(host.what);
        TempRoot root;
        lay_out(root, host.image);
        zul::testing::SimProcess sim(root, {"--ipv4=10.1.2.3", "--ipv6=fe80::1"});
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        for (const char *kind : host.kinds) {
            SCOPED_TRACE(kind);
            const RunResult built = zul::testing::run_built(zul::testing::Build::sim, root,
                                                            "zul_diag", {"records", kind});
            const RunResult shipped = zul::testing::run_built(zul::testing::Build::shipped, root,
                                                              "zul_diag", {"records", kind});
            EXPECT_EQ(built.status, 0) << built.err;
            EXPECT_NE(built.out.find("\nend"), std::string::npos) << built.out;
            EXPECT_EQ(shipped.out, built.out);
            EXPECT_EQ(shipped.status, built.status) << shipped.err;
        }
    }
}

// The drive records as zul_diag writes them: one per type 242 structure,
// the texts as the table holds them (escaped), none for a structure of
// another layout.
TEST(FleetRecords, DriveRecordsHoldTheTextsAsTheTableDoes) {
    TempRoot root;
    lay_out(root, image({drive_structure(0xF200, std::nullopt, "Bay 0"),
                         drive_structure(0xF201, "S\x01<\\>\xff", "Bay\t1"),
                         drive_structure(0xF202, "S2", "Bay 2").length(0x20)}));
    const RunResult r = zul::testing::run_sim(root, "zul_diag", {"records", "drives"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "smbios\tstate=loaded\n"
                     "drive\tlength=44\tserial=\tmodel=QZ-SSD-960\tfirmware=HPD4\tlocation=Bay 0\n"
                     "drive\tlength=44\tserial=S\\x01<\\\\>\xff\tmodel=QZ-SSD-960\tfirmware=HPD4\t"
                     "location=Bay\\x091\n"
                     "drive\tlength=32\n"
                     "end\tdrives=3\n");
    TempRoot bare;
    lay_out(bare, std::nullopt, true);
    const RunResult none = zul::testing::run_sim(bare, "zul_diag", {"records", "drives"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "smbios\tstate=unreadable\nend\tdrives=0\n");
}

} // namespace
