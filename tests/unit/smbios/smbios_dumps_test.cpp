// Real SMBIOS dumps. Dump files put the table at 0x20 behind a 31-byte
// entry point (byEPSLength 0x1F), so the module, which takes the table at
// anchor + byEPSLength, starts one byte early on them; an image laid out
// as the host's device gives it (entry point, table right behind) decodes
// cleanly.
#include "smbios_vmw.h"

#include "host/host_sim.h"
#include "support/harness.h"
#include "support/smbios_fixture.h"
#include "support/smbios_image.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace zul::testing::smbios;
using zul::testing::TempRoot;

namespace {

Bytes dump(const char *name) {
    std::ifstream f(std::string(ZUL_SOURCE_DIR) + "/tests/data/smbios/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Dumps : public SmbiosTest {
  protected:
    int count(int type) {
        int n = 0;
        u_char *cursor = nullptr;
        while (SmbGetRecord(&cursor))
            n += cursor[0] == type;
        return n;
    }
};

TEST_F(Dumps, HostLayoutDecodes) {
    // The sysfs pair: entry point, then the bare table right behind it.
    Bytes image = dump("libsmbios_precisiont7600_smbios_entry_point.bin");
    ASSERT_EQ(image.size(), 31u);
    const Bytes table = dump("libsmbios_precisiont7600_DMI.bin");
    ASSERT_EQ(table.size(), 6768u);
    image.insert(image.end(), table.begin(), table.end());
    write_image(root, image);
    ASSERT_EQ(SmBiosInit(0), 0);

    const auto bios = fetch<SMBIOS_BIOS_INFORMATION>(0);
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_STREQ(bios[0].vendor, "Dell Inc.");
    EXPECT_STREQ(bios[0].version, "T51");
    EXPECT_STREQ(bios[0].releaseDate, "04/06/2012");
    const auto sys = fetch<SMBIOS_SYSTEM_INFORMATION>(1);
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_STREQ(sys[0].manufacturer, "Dell Inc.");
    EXPECT_STREQ(sys[0].productName, "Precision T7600");
    EXPECT_EQ(std::string(sys[0].systemUUID).size(), 36u);
    const auto slots = fetch<SMBIOS_SYSTEMSLOT>(9);
    ASSERT_EQ(slots.size(), 7u);
    EXPECT_STREQ(slots[0].slotDesignation, "Slot1");
    EXPECT_EQ(slots[0].Header.wHandle, 0x26);
    EXPECT_EQ(slots[0].slotType, 0xAF);
    EXPECT_EQ(slots[1].busNum, 0x05);
    EXPECT_EQ(fetch<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION>(41).size(), 3u);
    // An OEM 222 of another meaning, 16 bytes long: no whole connector entry.
    const auto maps = fetch<SMBIOS_NIC_PORT_MAP_INFO>(222);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].byIOBays, 0);
    EXPECT_EQ(count(127), 1);
    // No firmware inventory: no firmware table, the load still succeeds.
    ZUL_FW_TBL *fw = nullptr;
    int fw_count = -1;
    getZulFwTable(&fw, &fw_count);
    EXPECT_EQ(fw, nullptr);
    EXPECT_EQ(fw_count, 0);
    std::string serial = "none";
    EXPECT_EQ(SmbGetHdLoc(serial.data()), nullptr);
}

TEST_F(Dumps, DumpFileStartsOneByteEarly) {
    const Bytes image = dump("libsmbios_PE2650.smbios.dat");
    ASSERT_EQ(image.size(), 2083u);
    write_image(root, image);
    ASSERT_EQ(SmBiosInit(1), 0);
    // The first "structure" is the padding byte at 0x1F: type 0, and its
    // length is the real first structure's type byte (0).
    u_char *first = nullptr;
    ASSERT_EQ(SmbGetRecord(&first), 1);
    EXPECT_EQ(first[0], 0x00);
    EXPECT_EQ(first[1], 0x00);
    const auto bios = fetch<SMBIOS_BIOS_INFORMATION>(0);
    ASSERT_FALSE(bios.empty());
    EXPECT_STREQ(bios[0].vendor, "Undefined");
    // The walk falls back in step later: the System Information structure is
    // found among the misread ones.
    const auto sys = fetch<SMBIOS_SYSTEM_INFORMATION>(1);
    bool found = false;
    for (const auto &s : sys) {
        found = found || (std::string(s.manufacturer) == "Dell Computer Corporation" &&
                          std::string(s.productName) == "PowerEdge 2650             " &&
                          std::string(s.serialNumber) == "1LWBP21");
    }
    EXPECT_TRUE(found);
}

TEST_F(Dumps, DumpFileWithEpsLengthOfItsLayout) {
    // With byEPSLength 0x20 the table start matches where the dump put it.
    Bytes image = dump("libsmbios_PE2650.smbios.dat");
    image[0x05] = 0x20;
    write_image(root, image);
    ASSERT_EQ(SmBiosInit(1), 0);
    const auto bios = fetch<SMBIOS_BIOS_INFORMATION>(0);
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_STREQ(bios[0].vendor, "Dell Computer Corporation");
    EXPECT_STREQ(bios[0].version, "A10");
    EXPECT_EQ(bios[0].extCharacteristics1, 0); // byLength 0x14
    const auto sys = fetch<SMBIOS_SYSTEM_INFORMATION>(1);
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_STREQ(sys[0].serialNumber, "1LWBP21");
    EXPECT_STREQ(sys[0].skuNumber, "."); // byLength 0x19
    EXPECT_STREQ(sys[0].family, "");
    const auto slots = fetch<SMBIOS_SYSTEMSLOT>(9);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_STREQ(slots[1].slotDesignation, "PCI2");
    EXPECT_EQ(slots[1].busNum, 0); // byLength 0x0D
    EXPECT_EQ(count(127), 1);
}

TEST_F(Dumps, FetchAgreesWithRawWalk) {
    for (const char *name :
         {"libsmbios_PE1655_blade1.smbios.dat", "u-root_satellite_pro_l70_testdata.bin"}) {
        SCOPED_TRACE(name);
        write_image(root, dump(name));
        ASSERT_EQ(SmBiosInit(0), 0);
        for (int type : {0, 1, 9, 41, 195, 203, 204, 222, 240}) {
            unsigned char *block = nullptr;
            int n = 0;
            // The fetch agrees with the raw walk about how many there are.
            const int result = getSmbiosRecordsByType(type, &block, &n);
            EXPECT_EQ(result, count(type) > 0 ? 0 : -1) << type;
            EXPECT_EQ(n, count(type)) << type;
            std::free(block);
        }
        SmBiosDeinit();
    }
}

TEST_F(Dumps, LookupsByTypeAgreeWithRawWalk) {
    // Every structure the raw walk steps on is the one SmbGetRecordByType
    // finds under its type and copy number, and nothing lies beyond them.
    Bytes host_layout = dump("libsmbios_precisiont7600_smbios_entry_point.bin");
    const Bytes table = dump("libsmbios_precisiont7600_DMI.bin");
    host_layout.insert(host_layout.end(), table.begin(), table.end());
    const struct {
        const char *name;
        Bytes image;
    } images[] = {
        {"precision t7600 host layout", host_layout},
        {"PE1655 blade", dump("libsmbios_PE1655_blade1.smbios.dat")},
        {"PE2650", dump("libsmbios_PE2650.smbios.dat")},
        {"satellite pro", dump("u-root_satellite_pro_l70_testdata.bin")},
    };
    for (const auto &img : images) {
        SCOPED_TRACE(img.name);
        write_image(root, img.image);
        ASSERT_EQ(SmBiosInit(1), 0);
        std::map<int, std::vector<u_char *>> by_type;
        u_char *cursor = nullptr;
        while (SmbGetRecord(&cursor))
            by_type[cursor[0]].push_back(cursor);
        ASSERT_GT(by_type.size(), 5u);
        for (int type = 0; type <= 255; ++type) {
            const auto &want = by_type[type];
            for (std::size_t i = 0; i <= want.size(); ++i) {
                void *found = nullptr;
                const int r =
                    SmbGetRecordByType(static_cast<u_char>(type), static_cast<u_short>(i), &found);
                if (i < want.size()) {
                    EXPECT_EQ(r, 1) << type << " #" << i;
                    EXPECT_EQ(found, want[i]) << type << " #" << i;
                } else {
                    EXPECT_EQ(r, 0) << type << " #" << i;
                    EXPECT_EQ(found, nullptr) << type << " #" << i;
                }
            }
        }
        SmBiosDeinit();
    }
}

TEST_F(Dumps, ImagesWithoutTwoDotEntryPointAreRefused) {
    // A 3.x entry point ("_SM3_") and a bare table hold no "_SM_" anchor.
    for (const char *name :
         {"u-root_smbios_table_ThinkPad_T490.bin", "libsmbios_precisiont7600_DMI.bin"}) {
        SCOPED_TRACE(name);
        write_image(root, dump(name));
        EXPECT_EQ(SmBiosInit(1), -1);
    }
}

} // namespace
