// What a piece of code writes to standard output, through gtest's capture
// (stdout flushed before the capture ends).
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace zul::testing {

template <typename F> std::string captured_stdout(F &&write) {
    ::testing::internal::CaptureStdout();
    write();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

} // namespace zul::testing
