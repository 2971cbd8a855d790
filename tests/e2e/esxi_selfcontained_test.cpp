// The esxi programs carry their own C++ runtime: their dynamic sections
// name no libstdc++ and no libgcc_s, only libraries of the C library.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Dynamic {
    bool ok = false;
    bool has_section = false;
    std::vector<std::string> needed;
};

Dynamic dynamic_section(const std::string &program) {
    Dynamic d;
    const auto r = zul::testing::run("/usr/bin/env", {"readelf", "-d", "-W", program},
                                     {{"LC_ALL", std::string("C")}});
    if (r.status != 0) {
        ADD_FAILURE() << "readelf -d " << program << ": " << r.err;
        return d;
    }
    d.ok = true;
    d.has_section = r.out.find("There is no dynamic section") == std::string::npos;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto a = line.find('[');
        const auto b = line.find(']', a);
        if (a == std::string::npos || b == std::string::npos) {
            ADD_FAILURE() << "unexpected NEEDED line: " << line;
            continue;
        }
        d.needed.push_back(line.substr(a + 1, b - a - 1));
    }
    return d;
}

// Parts of the C library; anything else would have to be on the host.
const std::set<std::string> kCLibrary = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"};

bool cxx_runtime(const std::string &lib) {
    return lib.rfind("libstdc++", 0) == 0 || lib.rfind("libgcc_s", 0) == 0;
}

std::vector<std::string> built(const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (const auto &n : names) {
        if (fs::exists(zul::testing::esxi_program(n))) out.push_back(zul::testing::esxi_program(n));
    }
    return out;
}

TEST(EsxiSelfContained, ProgramsNeedNothingButTheCLibrary) {
    if (!ZUL_SELF_CONTAINED)
        GTEST_SKIP() << "this build links the C++ runtime dynamically (sanitizers, or "
                        "ZUL_STATIC_RUNTIME off)";
    const auto programs = built(
        {"zul_esxcli", "pqtd_rev_esxcli", "zul_diag", "zul_esxcli_answer", "zul_spawn_guard"});
    if (programs.empty()) GTEST_SKIP() << "no esxi program in this build";
    for (const auto &p : programs) {
        SCOPED_TRACE(p);
        const auto d = dynamic_section(p);
        ASSERT_TRUE(d.ok);
        for (const auto &lib : d.needed) {
            EXPECT_FALSE(cxx_runtime(lib)) << lib;
            EXPECT_TRUE(kCLibrary.contains(lib)) << lib << " is not part of the C library";
        }
        if (ZUL_FULLY_STATIC) {
            EXPECT_TRUE(d.needed.empty());
        } else {
            EXPECT_TRUE(d.has_section);
            EXPECT_NE(std::find(d.needed.begin(), d.needed.end(), "libc.so.6"), d.needed.end());
        }
    }
}

// The sim programs carry the C++ runtime the same way, but keep the shared
// C library, so that valgrind memcheck still follows them; builds that keep
// the esxi programs dynamic keep them dynamic too.
TEST(EsxiSelfContained, SimProgramsCarryTheRuntimeButShareTheCLibrary) {
    std::vector<std::string> programs;
    for (const char *n : {"zul_esxcli", "pqtd_rev_esxcli", "zul_diag"}) {
        if (fs::exists(zul::testing::sim_program(n)))
            programs.push_back(zul::testing::sim_program(n));
    }
    if (programs.empty()) GTEST_SKIP() << "no sim program in this build";
    for (const auto &p : programs) {
        SCOPED_TRACE(p);
        const auto d = dynamic_section(p);
        ASSERT_TRUE(d.ok);
        ASSERT_TRUE(d.has_section);
        bool runtime = false;
        for (const auto &lib : d.needed)
            runtime = runtime || cxx_runtime(lib);
        EXPECT_EQ(runtime, !ZUL_SELF_CONTAINED);
        EXPECT_NE(std::find(d.needed.begin(), d.needed.end(), "libc.so.6"), d.needed.end());
    }
}

// The checks above see the runtime where it is linked in the ordinary way:
// this test program links the shared libstdc++.
TEST(EsxiSelfContained, SharedRuntimeIsSeen) {
    const auto d = dynamic_section(fs::read_symlink("/proc/self/exe").string());
    ASSERT_TRUE(d.ok);
    bool found = false;
    for (const auto &lib : d.needed)
        found = found || cxx_runtime(lib);
    EXPECT_TRUE(found) << "the test program links libstdc++ as a shared library";
}

TEST(EsxiSelfContained, LinkedInRuntimeWorks) {
    const std::string diag = zul::testing::esxi_program("zul_diag");
    if (!fs::exists(diag)) GTEST_SKIP() << "no " << diag << " in this build";
    // Runs with no library path of ours, so only the system's libraries load.
    const auto r = zul::testing::run(diag, {"--help"}, {{"LD_LIBRARY_PATH", std::nullopt}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: zul_diag COMMAND", 0), 0u) << r.out;
}

} // namespace
