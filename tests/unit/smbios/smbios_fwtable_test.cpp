// The firmware correlation table: joins, lookups, printing, lifetime.
#include "smbios_vmw.h"

#include "host/host_sim.h"
#include "support/captured_stdout.h"
#include "support/harness.h"
#include "support/smbios_fixture.h"
#include "support/smbios_image.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zul::testing::smbios;
using zul::testing::TempRoot;

namespace {

// The last byte packs the PCI address, device in the upper five bits and function in the lower
// three, so devfn 0x1A comes out of the table as device 3, function 2. Fields are appended in
// record order: dropping or inserting a call shifts everything behind it, bus and devfn included.
Structure slot(std::uint16_t h, std::uint8_t bus, std::uint8_t devfn) {
    return Structure(9, h)
        .str("Slot")
        .u8(0xB6)
        .u8(0x0D)
        .u8(4)
        .u8(4)
        .u16(1)
        .u8(4)
        .u8(1)
        .u16(0)
        .u8(bus)
        .u8(devfn);
}
// Packs devfn as slot() does, in a type 41 record: 0x0B is device 1, function 3.
Structure onboard(std::uint16_t h, std::uint8_t bus, std::uint8_t devfn) {
    return Structure(41, h).str("LOM").u8(0x85).u8(1).u16(0).u8(bus).u8(devfn);
}
// The middle link of the join. dev goes in twice, as the first word and as the last, so the cases
// hold whichever of the two the join follows. Of the four strings only the last two, name and loc,
// reach an Entry.
Structure cor(std::uint16_t h, std::uint16_t dev, const char *name, const char *loc) {
    Structure s(203, h);
    s.u16(dev).u16(0).u16(0).u16(0).u16(0).u16(0).u8(0).u8(0).u16(0).u16(0);
    s.u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).str("path").str("sname").str(name).str(loc).u16(dev);
    return s;
}
// cor_handle is the handle of a type 203 record, not of a slot or device, so a location is reached
// in two steps: 240 to 203, then 203 to 9 or 41.
Structure fw(std::uint16_t h, std::uint16_t cor_handle, const char *ver) {
    return Structure(240, h).u16(cor_handle).u32(1).str(ver);
}

// Owns its strings, so a row can still be compared after the table it was copied from is gone.
struct Entry {
    int bus, dev, fn;
    std::string ver, name, loc;
    bool operator==(const Entry &) const = default;
};
// Found by gtest to show rows in failure messages.
std::ostream &operator<<(std::ostream &o, const Entry &e) {
    return o << e.bus << ":" << e.dev << "." << e.fn << " " << e.ver << "/" << e.name << "/"
             << e.loc;
}

class FwTable : public SmbiosTest {
  protected:
    // Tests that read the module's own table pass 0 for smbiosOnly; Joins keeps the default 1 and
    // builds a table itself through getFwTable().
    void load(const std::vector<Structure> &ss, int smbiosOnly = 1) {
        ASSERT_EQ(load_structures(ss, smbiosOnly), 0);
    }

    static std::vector<Entry> entries(const ZUL_FW_TBL *t, int n) {
        std::vector<Entry> out;
        for (int i = 0; i < n; ++i) {
            out.push_back({t[i].busNumber, t[i].deviceNumber, t[i].functionNumber,
                           t[i].fwPackageVerStr, t[i].Name, t[i].uefiLoc});
        }
        return out;
    }

    // Builds a fresh table, which the caller owns and must free. No table has to come back as null
    // together with count 0.
    std::vector<Entry> built() {
        // Non-null and -1 at the start, so a null table and a zero count can only have been
        // written by getFwTable().
        ZUL_FW_TBL *t = reinterpret_cast<ZUL_FW_TBL *>(1);
        int n = -1;
        getFwTable(&t, &n);
        if (t == nullptr) {
            EXPECT_EQ(n, 0);
            return {};
        }
        auto out = entries(t, n);
        std::free(t);
        return out;
    }
};

TEST_F(FwTable, Joins) {
    struct Case {
        const char *name;
        std::vector<Structure> structures;
        std::vector<Entry> expected;
    };
    // The first three cases each lack one kind of record and give no table. Once all kinds are
    // present, an inventory record whose link fails still gets a row, with zeros and empty strings
    // for what was not found. In last_slot_wins both slots share handle 0x900 and the later one
    // counts: bus 6, devfn 0x18, hence device 3, function 0.
    const Case cases[] = {
        {"no_correlation", {slot(0x900, 1, 0), fw(0xF0, 0xCB, "1.0")}, {}},
        {"no_location_records", {cor(0xCB, 0x900, "N", "L"), fw(0xF0, 0xCB, "1.0")}, {}},
        {"no_inventory", {slot(0x900, 1, 0), cor(0xCB, 0x900, "N", "L")}, {}},
        {"slot_only",
         {slot(0x900, 0x3B, 0x1A), cor(0xCB, 0x900, "N", "L"), fw(0xF0, 0xCB, "1.0")},
         {{0x3B, 3, 2, "1.0", "N", "L"}}},
        {"onboard_only",
         {onboard(0x2900, 2, 0x0B), cor(0xCB, 0x2900, "LOM", "E"), fw(0xF0, 0xCB, "2.0")},
         {{2, 1, 3, "2.0", "LOM", "E"}}},
        {"unknown_correlation",
         {slot(0x900, 1, 0), cor(0xCB, 0x900, "N", "L"), fw(0xF0, 0x1234, "3.0")},
         {{0, 0, 0, "3.0", "", ""}}},
        {"unknown_location",
         {slot(0x900, 1, 0), cor(0xCB, 0x777, "N", "L"), fw(0xF0, 0xCB, "4.0")},
         {{0, 0, 0, "4.0", "N", "L"}}},
        {"slot_before_onboard",
         {onboard(0x900, 7, 0x08), slot(0x900, 5, 0x10), cor(0xCB, 0x900, "N", "L"),
          fw(0xF0, 0xCB, "5.0")},
         {{5, 2, 0, "5.0", "N", "L"}}},
        {"last_slot_wins",
         {slot(0x900, 5, 0x10), slot(0x900, 6, 0x18), cor(0xCB, 0x900, "N", "L"),
          fw(0xF0, 0xCB, "6.0")},
         {{6, 3, 0, "6.0", "N", "L"}}},
        {"later_correlation_overwrites",
         {slot(0x900, 5, 0x10), slot(0x901, 6, 0x18), cor(0xCB, 0x900, "A", "LA"),
          cor(0xCB, 0x901, "B", "LB"), fw(0xF0, 0xCB, "7.0")},
         {{6, 3, 0, "7.0", "B", "LB"}}},
        {"inventory_order",
         {slot(0x900, 1, 0x08), onboard(0x2900, 2, 0x10), cor(0xCB, 0x900, "S", "s"),
          cor(0xCC, 0x2900, "O", "o"), fw(0xF0, 0xCC, "b"), fw(0xF1, 0xCB, "a")},
         {{2, 2, 0, "b", "O", "o"}, {1, 1, 0, "a", "S", "s"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.structures);
        EXPECT_EQ(built(), c.expected);
        SmBiosDeinit();
    }
}

TEST_F(FwTable, ModuleTableLifetime) {
    load({slot(0x900, 0x3B, 0x1A), cor(0xCB, 0x900, "N", "L"), fw(0xF0, 0xCB, "1.0")}, 0);
    ZUL_FW_TBL *t = nullptr;
    int n = 0;
    getZulFwTable(&t, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(entries(t, n), (std::vector<Entry>{{0x3B, 3, 2, "1.0", "N", "L"}}));
    // The module owns this table, so the test doesn't free it; rows are compared before this call
    // drops it.
    SmBiosDeinit();
    getZulFwTable(&t, &n);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(FwTable, NoInventoryGivesEmptyModuleTable) {
    load({slot(0x900, 1, 0)}, 0);
    ZUL_FW_TBL *t = reinterpret_cast<ZUL_FW_TBL *>(1);
    int n = 9;
    getZulFwTable(&t, &n);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(FwTable, GetZulFwTableWithOneNullPointer) {
    load({slot(0x900, 1, 0), cor(0xCB, 0x900, "N", "L"), fw(0xF0, 0xCB, "1.0")}, 0);
    ZUL_FW_TBL *t = reinterpret_cast<ZUL_FW_TBL *>(1);
    int n = 9;
    // With either argument null, the other must stay unwritten too.
    getZulFwTable(&t, nullptr);
    getZulFwTable(nullptr, &n);
    EXPECT_EQ(t, reinterpret_cast<ZUL_FW_TBL *>(1));
    EXPECT_EQ(n, 9);
}

TEST_F(FwTable, Lookup) {
    // devfn 0x19 and 0x1A are functions 1 and 2 of the same device 3. The lookup takes no
    // function, so both rows match. Handle 0x4444 matches no correlation record, which leaves that
    // row at bus 0, device 0.
    load({slot(0x900, 0x3B, 0x19), slot(0x901, 0x3B, 0x1A), cor(0xCB, 0x900, "N", "L"),
          cor(0xCC, 0x901, "M", "K"), fw(0xF0, 0xCB, "first"), fw(0xF1, 0xCC, "second"),
          fw(0xF2, 0x4444, "unlinked")},
         0);
    const auto lookup = [](std::uint8_t bus, std::uint8_t dev) {
        char buf[128];
        std::memset(buf, '#', sizeof buf);
        // The terminator makes an untouched buffer readable as a string of 127 '#'.
        buf[127] = 0;
        getFwVersionfromBios(bus, dev, buf);
        return std::string(buf);
    };
    EXPECT_EQ(lookup(0x3B, 3), "first"); // same bus and device, first one wins
    EXPECT_EQ(lookup(0, 0), "unlinked");
    EXPECT_EQ(lookup(0x3B, 4), std::string(127, '#')); // untouched
    getFwVersionfromBios(0x3B, 3, nullptr);
}

// Nothing is loaded here, so the lookup has no table to search and must leave the buffer alone.
TEST_F(FwTable, LookupWithoutTable) {
    char buf[8] = "keep";
    getFwVersionfromBios(0, 0, buf);
    EXPECT_STREQ(buf, "keep");
}

TEST(FwTablePrint, Blocks) {
    ZUL_FW_TBL t[2] = {};
    t[0] = {0x3B, 3, 2, "2.3.1", "NIC", "Slot 1"};
    t[1] = {0, 0x1F, 7, "1.0", "", ""};
    const auto print = [&](int count) {
        return zul::testing::captured_stdout([&] { ZulFwTable_Print(t, count); });
    };
    EXPECT_EQ(print(0), "");
    EXPECT_EQ(print(-3), "");
    EXPECT_EQ(print(2), "ZUL Firmware Table Entry [1]\n"
                        "   FW Package Version Str: 2.3.1\n"
                        "   Device Name:            NIC\n"
                        "   Device UEFI Path:       Slot 1\n"
                        "   PCI Bus Number:         0x3b\n"
                        "   PCI Device Number:      0x3\n"
                        "   PCI Funciton Number:    0x2\n"
                        "\n"
                        "ZUL Firmware Table Entry [2]\n"
                        "   FW Package Version Str: 1.0\n"
                        "   Device Name:            \n"
                        "   Device UEFI Path:       \n"
                        "   PCI Bus Number:         0x0\n"
                        "   PCI Device Number:      0x1f\n"
                        "   PCI Funciton Number:    0x7\n"
                        "\n");
}

} // namespace
