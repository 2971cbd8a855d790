// A folder holding a copy of the sim build's zul_esxcli_answer, for tests
// that put stand-in tools beside it (the renderer runs the tools of its
// own folder).
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zul::testing {

class RendererCopy : public ::testing::Test {
  protected:
    TempRoot dir;
    std::filesystem::path renderer = std::filesystem::path(dir.path()) / "zul_esxcli_answer";

    void SetUp() override {
        std::filesystem::copy_file(sim_program("zul_esxcli_answer"), renderer);
        std::filesystem::permissions(renderer, std::filesystem::perms(0755));
    }
};

} // namespace zul::testing
