// The offline bundle rebuilt from the same sources in other folders: two
// copies of the source tree at paths of different lengths, each configured
// and built from nothing, give the same bundle bytes. Then one of them,
// configured for ESXi 9.0, gives the 9.x bundle, which is read back: it
// declares 9.0 everywhere, carries a version of its own and the same
// programs.
#include "bundle.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using zul::depot::Bytes;
using zul::testing::RunResult;
using zul::testing::TempRoot;

constexpr std::chrono::seconds kBuildTime{900};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A fixed release date, so that copies without the commit history agree.
const Env kEnv = {{"SOURCE_DATE_EPOCH", "1700000000"}};

// The source tree's files (tracked, and new ones not ignored) copied to dir.
constexpr const char *kCopyScript =
    "cd \"$1\" && git ls-files -z --cached --others --exclude-standard | "
    "while IFS= read -r -d '' f; do [ -e \"$f\" ] && printf '%s\\0' \"$f\"; done | "
    "xargs -0 cp --parents -t \"$2\"";

RunResult copy_sources(const std::string &dir) {
    return zul::testing::run("/bin/bash",
                             {"-c", kCopyScript, "copy", zul::testing::source_dir(), dir});
}

RunResult cmake(const std::vector<std::string> &args) {
    return zul::testing::run(ZUL_CMAKE_COMMAND, args, kEnv, kBuildTime);
}

// Configures source/build as the suite's own build is (compilers, build
// type), without tests and benchmarks, with the extra settings.
RunResult configure(const std::string &source, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"-S",
                                     source,
                                     "-B",
                                     source + "/build",
                                     "-G",
                                     "Ninja",
                                     std::string("-DCMAKE_C_COMPILER=") + ZUL_C_COMPILER,
                                     std::string("-DCMAKE_CXX_COMPILER=") + ZUL_CXX_COMPILER,
                                     std::string("-DCMAKE_BUILD_TYPE=") + ZUL_BUILD_TYPE,
                                     "-DZUL_TESTS=OFF",
                                     "-DZUL_BENCH=OFF"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cmake(args);
}

RunResult build_bundle(const std::string &source) {
    return cmake({"--build", source + "/build", "--target", "bundle", "-j", "4"});
}

Bytes bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

std::size_t differing_bytes(const Bytes &a, const Bytes &b) {
    std::size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        n += a[i] != b[i] ? 1 : 0;
    return n;
}

class BundleRebuild : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ZUL_VIB_BUILT)
            GTEST_SKIP() << "this build makes no package (sanitizers, or ZUL_STATIC_RUNTIME off)";
        if (zul::testing::run("/bin/sh", {"-c", "git -C \"$1\" rev-parse --git-dir >/dev/null",
                                          "check", zul::testing::source_dir()})
                .status != 0)
            GTEST_SKIP() << "the source tree is no git checkout: its files cannot be listed";
    }
};

TEST_F(BundleRebuild, SameBytesFromTwoFoldersAndThe9xBundleReadsBack) {
    TempRoot short_root;
    TempRoot long_root(true);
    const std::string a = short_root.path() + "/src";
    const std::string b = long_root.path() + "/one/more/level/src";
    for (const std::string &dir : {a, b}) {
        ASSERT_EQ(zul::testing::run("/bin/mkdir", {"-p", dir}).status, 0);
        const RunResult copied = copy_sources(dir);
        ASSERT_EQ(copied.status, 0) << copied.err;
        const RunResult configured = configure(dir);
        ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
        const RunResult built = build_bundle(dir);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
    }
    const std::string name = "/build/zul-tools-1.0.0-1-offline-bundle.zip";
    const Bytes first = bytes_of(zul::testing::read_file(a + name));
    const Bytes second = bytes_of(zul::testing::read_file(b + name));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(differing_bytes(first, second), 0U) << "built in " << a << " and in " << b;

    // The same tree for ESXi 9.0: only the package is made again.
    const RunResult configured = configure(b, {"-DZUL_ESXI_RELEASE=9.0"});
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    const RunResult built = build_bundle(b);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    zul::depot::Bundle eight;
    zul::depot::Bundle nine;
    ASSERT_EQ(zul::depot::read_bundle(a + name, eight), "");
    ASSERT_EQ(zul::depot::read_bundle(b + "/build/zul-tools-1.0.0-1.900-offline-bundle.zip", nine),
              "");
    const zul::depot::Platform esxi9{"embeddedEsx", "9.0", ""};
    EXPECT_EQ(nine.vendor.version, "9.0");
    ASSERT_EQ(nine.components.size(), 1U);
    EXPECT_EQ(nine.components[0].name, "zul-tools");
    EXPECT_EQ(nine.components[0].version, "1.0.0-1.900");
    EXPECT_EQ(nine.components[0].platforms, std::vector<zul::depot::Platform>{esxi9});
    ASSERT_EQ(nine.vibs.size(), 1U);
    ASSERT_EQ(eight.vibs.size(), 1U);
    EXPECT_EQ(nine.vibs[0].version, "1.0.0-1.900");
    EXPECT_EQ(nine.vibs[0].platform, esxi9);
    EXPECT_EQ(eight.vibs[0].platform, (zul::depot::Platform{"embeddedEsx", "8.0", ""}));
    // The same programs and extension file, byte for byte.
    const auto &files8 = eight.vibs[0].payload_files;
    const auto &files9 = nine.vibs[0].payload_files;
    ASSERT_EQ(files9.size(), files8.size());
    for (std::size_t i = 0; i < files8.size(); ++i) {
        EXPECT_EQ(files9[i].path, files8[i].path);
        EXPECT_EQ(files9[i].mode, files8[i].mode) << files8[i].path;
        EXPECT_TRUE(files9[i].content == files8[i].content) << files8[i].path;
    }

    // The 8.0 package's version for 9.0 would clash with it in a depot.
    const RunResult refused = configure(b, {"-DZUL_ESXI_RELEASE=9.0", "-DZUL_VIB_VERSION=1.0.0-1"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE((refused.out + refused.err)
                  .find("ZUL_VIB_VERSION 1.0.0-1 is the version of the ESXi 8.0 package"),
              std::string::npos)
        << refused.out << refused.err;
}

} // namespace
