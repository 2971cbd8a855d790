// A fixture for tests of the SMBIOS module: a host root of its own, images
// built from structures, and the module's answers gathered into vectors.
#pragma once

#include "host/host_sim.h"
#include "smbios_vmw.h"
#include "support/harness.h"
#include "support/smbios_image.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace zul::testing::smbios {

class SmbiosTest : public ::testing::Test {
  protected:
    TempRoot root;
    void SetUp() override { zul::host::sim::set_root(root.path()); }
    void TearDown() override { SmBiosDeinit(); }

    // Writes an image of the structures, closed by an end-of-table
    // structure, to the image device, and loads it: SmBiosInit's result.
    int load_structures(const std::vector<Structure> &structures, int smbiosOnly = 1) {
        Image img;
        for (const auto &s : structures)
            img.add(s);
        img.add(end_of_table());
        write_image(root, img.bytes());
        return SmBiosInit(smbiosOnly);
    }

    // The decoded records of a type; empty when the fetch fails.
    template <typename Record> std::vector<Record> fetch(int type) {
        unsigned char *block = nullptr;
        int count = 0;
        std::vector<Record> out;
        if (getSmbiosRecordsByType(type, &block, &count) == 0) {
            auto *r = reinterpret_cast<Record *>(block);
            out.assign(r, r + count);
        }
        std::free(block);
        return out;
    }

    // Types of the raw structures, walked with SmbGetRecord.
    std::vector<int> walk() {
        std::vector<int> types;
        u_char *cursor = nullptr;
        while (SmbGetRecord(&cursor))
            types.push_back(cursor[0]);
        return types;
    }
};

} // namespace zul::testing::smbios
