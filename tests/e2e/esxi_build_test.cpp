// The esxi build on a machine without the ESXi host's devices and files:
// the tools find no supported server and say so.
#include "support/harness.h"
#include "support/tool_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

bool host_has(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

class EsxiBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        if (host_has("/sbin/localcli") || host_has("/vmfs/devices/char/mem/smbios"))
            GTEST_SKIP() << "this machine has ESXi host paths";
    }
};

TEST_F(EsxiBuild, IntervalToolSaysTheUsageLoggingReadGotNoAnswer) {
    const auto r = zul::testing::run(zul::testing::esxi_program("zul_esxcli"), {"-z"});
    EXPECT_EQ(r.out, zul::testing::texts::kGetUsageNoAnswer + zul::testing::texts::usage_report(0));
    EXPECT_EQ(r.status, 0);
}

TEST_F(EsxiBuild, ReverseModeToolFindsNoSupportedServer) {
    const auto r = zul::testing::run(zul::testing::esxi_program("pqtd_rev_esxcli"), {"-C"});
    EXPECT_EQ(r.out, zul::testing::texts::kRevNotSupported);
    EXPECT_EQ(r.status, 0);
}

} // namespace
