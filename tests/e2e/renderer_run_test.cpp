// zul_esxcli_answer and the tool it runs: a tool that hangs is stopped at
// the renderer's deadline with everything it started, and the answer says
// so; a renderer started with SIGCHLD ignored still learns how the tool
// ended. The tool is a shell script beside a copy of the sim renderer.
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/process_end.h"
#include "support/renderer_copy.h"
#include "support/xml_check.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zul::testing::RunResult;
using zul::testing::TempRoot;
using zul::testing::XmlElement;

const std::string kTrapLines = "Current Periodic Test Trap Interval is [300] seconds.\n"
                               "Periodic Test Trap is Enabled.\n";

class RendererRun : public zul::testing::RendererCopy {
  protected:
    std::string at(const std::string &name) const { return (fs::path(dir.path()) / name).string(); }

    // The tool NAME beside the renderer runs body as a shell script.
    void tool(const std::string &name, const std::string &body) const {
        std::ofstream s(at(name));
        s << "#!/bin/sh\n" << body << "\n";
        s.close();
        fs::permissions(at(name), fs::perms(0755));
    }

    // The pid that the tool wrote into NAME.
    pid_t pid_in(const std::string &name) const {
        return static_cast<pid_t>(std::atoi(zul::testing::read_file(at(name)).c_str()));
    }
};

using zul::testing::answer;

// The value of a structure's field, and the strings of a list field.
std::string field(const XmlElement &s, const std::string &name) {
    for (const auto &f : s.children) {
        if (f.attribute("name") == name && !f.children.empty()) return f.children[0].text;
    }
    return "(no field " + name + ")";
}
std::vector<std::string> list_field(const XmlElement &s, const std::string &name) {
    std::vector<std::string> out;
    for (const auto &f : s.children) {
        if (f.attribute("name") != name || f.children.empty()) continue;
        for (const auto &e : f.children[0].children)
            out.push_back(e.text);
    }
    return out;
}

TEST_F(RendererRun, AToolThatHangsIsStoppedWithItsGroupAtTheDeadline) {
    // It prints, leaves a child in its group and hangs: stdout stays open.
    tool("zul_esxcli", "echo $$ >\"" + at("tool.pid") + "\"\nprintf 'Disabling...\\n'\n" +
                           "sleep 1000 & echo $! >\"" + at("child.pid") + "\"\nexec sleep 1000");
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"ZUL_SIM_TOOL_DEADLINE_MS", "300"}};
    struct Case {
        std::vector<std::string> args;
        std::string text; // the string, or the Status of the structure
    };
    const Case cases[] = {
        {{"trap-disable"},
         "Disabling...\nTurning the periodic test trap off failed: zul_esxcli -d did not finish "
         "within 300 milliseconds and was stopped."},
        {{"trap-get"},
         "Reading the periodic test trap interval failed: zul_esxcli -s did not finish within "
         "300 milliseconds and was stopped."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const RunResult r =
            zul::testing::run(renderer.string(), c.args, env, std::chrono::seconds(20));
        const XmlElement v = answer(r);
        if (v.name == "string") {
            EXPECT_EQ(v.text, c.text);
        } else {
            // A whole answer: the state fields 0 and false, Status saying why.
            EXPECT_EQ(field(v, "IntervalSeconds"), "0");
            EXPECT_EQ(field(v, "Enabled"), "false");
            EXPECT_EQ(field(v, "Status"), c.text);
            EXPECT_EQ(list_field(v, "Output"), std::vector<std::string>{"Disabling..."});
        }
        EXPECT_TRUE(zul::testing::process_ends(pid_in("tool.pid")));
        EXPECT_TRUE(zul::testing::process_ends(pid_in("child.pid"))) << "the tool's child runs on";
    }
}

// The tool is in a group of its own, so a signal to the renderer's group
// would not reach it: the renderer passes the end on.
TEST_F(RendererRun, AToolEndsWithTheRendererThatIsStopped) {
    tool("zul_esxcli", "echo $$ >\"" + at("tool.pid") + "\"\nsleep 1000 & echo $! >\"" +
                           at("child.pid") + "\"\nexec sleep 1000");
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        fs::remove(at("child.pid"));
        zul::testing::Spawned renderer_run(dir.path(), renderer.string(), {"trap-get"});
        ASSERT_TRUE(zul::testing::wait_for([&] {
            return zul::testing::read_file(at("child.pid")).ends_with('\n');
        })) << renderer_run.err_text();
        renderer_run.signal(sig);
        const RunResult r = renderer_run.wait(std::chrono::seconds(20));
        EXPECT_EQ(r.signal, sig);
        EXPECT_TRUE(zul::testing::process_ends(pid_in("tool.pid")));
        EXPECT_TRUE(zul::testing::process_ends(pid_in("child.pid"))) << "the tool's child runs on";
    }
}

TEST_F(RendererRun, TheToolsEndIsKnownThoughSigchldWasIgnored) {
    // The tool notes the signals it was started with ignoring.
    tool("zul_esxcli", "grep SigIgn /proc/self/status >\"" + at("ignored") + "\"\nprintf '" +
                           "Current Periodic Test Trap Interval is [300] seconds.\\n" +
                           "Periodic Test Trap is Enabled.\\n'\nexit 0");
    const RunResult r =
        zul::testing::run("/usr/bin/env", {"--ignore-signal=CHLD", renderer.string(), "trap-get"});
    const XmlElement v = answer(r);
    EXPECT_EQ(field(v, "Status"), "OK");
    EXPECT_EQ(field(v, "IntervalSeconds"), "300");
    EXPECT_EQ(field(v, "Enabled"), "true");
    // SIGCHLD is bit 17 - 1 of the mask: the tool got the default back too.
    const std::string ignored = zul::testing::read_file(at("ignored"));
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
    EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & (1ull << 16), 0u) << ignored;
}

// The stand-in waits for the renderer as the renderer waits for the tool:
// started with SIGCHLD ignored it answers as it does without.
TEST(EsxcliSimRun, AnswersAsUsualThoughSigchldWasIgnored) {
    TempRoot root;
    zul::testing::lay_out_host(root);
    zul::testing::write_nvram(root, {"VQHVM8=2c010000"});
    root.write("/usr/lib/vmware/esxcli/ext/esxcli-zul.xml",
               zul::testing::read_file(zul::testing::source_dir() + "/packaging/esxcli-zul.xml"));
    zul::testing::SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const std::string esxcli = zul::testing::build_dir() + "/esxcli_sim";
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"ZUL_SIM_ROOT", root.path()}};
    const RunResult plain = zul::testing::run(esxcli, {"zul", "trap", "get"}, env);
    const RunResult ignoring = zul::testing::run(
        "/usr/bin/env", {"--ignore-signal=CHLD", esxcli, "zul", "trap", "get"}, env);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("   IntervalSeconds: 300\n"), std::string::npos) << plain.out;
    EXPECT_EQ(ignoring.status, 0) << ignoring.err;
    EXPECT_EQ(ignoring.out, plain.out);
}

} // namespace
