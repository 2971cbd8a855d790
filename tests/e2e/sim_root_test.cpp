// A sim program refuses to run without a usable host root.
#include "harness.h"

#include <gtest/gtest.h>

namespace {

using zul::testing::run;
using zul::testing::sim_program;

TEST(SimRoot, UnusableRootEndsTheProgramWithStatusTwo) {
    zul::testing::TempRoot root;
    root.write("/a-file", "x");
    const std::vector<std::optional<std::string>> bad = {std::nullopt, std::string(""),
                                                         std::string("relative/dir"),
                                                         root.at("/missing"), root.at("/a-file")};
    for (const auto &value : bad) {
        const auto r = run(sim_program("zul_diag"), {"--help"}, {{"ZUL_SIM_ROOT", value}});
        EXPECT_EQ(r.status, 2) << value.value_or("(unset)");
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        // It says how to run the program: through simhost, or on the root
        // that simhost prints.
        EXPECT_EQ(r.err, "zul_diag: ZUL_SIM_ROOT must be set to the absolute path of an existing "
                         "directory, a host root: run the program through ./simhost (./simhost "
                         "zul_diag ARGS...), or set ZUL_SIM_ROOT to a host root such as "
                         "./simhost --root prints\n");
    }
    const auto ok = run(sim_program("zul_diag"), {"--help"}, {{"ZUL_SIM_ROOT", root.path()}});
    EXPECT_EQ(ok.status, 0);
}

} // namespace
