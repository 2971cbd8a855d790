// A folder holding a copy of the sim build's zul_esxcli_answer and of the
// guard it runs its tools under, for tests that put stand-in tools beside
// them (the renderer runs the tools of its own folder).
#pragma once

#include "harness.h"
#include "xml_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zul::testing {

class RendererCopy : public ::testing::Test {
  protected:
    TempRoot dir;
    std::filesystem::path renderer = std::filesystem::path(dir.path()) / "zul_esxcli_answer";

    void SetUp() override {
        std::filesystem::copy_file(sim_program("zul_esxcli_answer"), renderer);
        std::filesystem::permissions(renderer, std::filesystem::perms(0755));
        std::filesystem::copy_file(sim_program("zul_spawn_guard"),
                                   renderer.parent_path() / "zul_spawn_guard");
    }
};

// The one element inside <output> of a renderer's document, which exited
// 0; an empty element, with the test failed, when there is none.
inline XmlElement answer(const RunResult &r) {
    EXPECT_EQ(r.status, 0) << r.err;
    std::string error;
    const auto doc = parse_xml(r.out, &error);
    EXPECT_TRUE(doc.has_value()) << error << "\n" << r.out;
    if (!doc || doc->children.size() != 1) return {};
    return doc->children[0];
}

} // namespace zul::testing
