// Checks of a program run, for tests (needs GoogleTest, unlike harness.cpp,
// which the benchmarks link too).
#include "harness.h"

#include <gtest/gtest.h>

namespace zul::testing {

void expect_output(const RunResult &r, std::string_view out, int status, std::string_view err) {
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, status);
    if (err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    }
}

} // namespace zul::testing
