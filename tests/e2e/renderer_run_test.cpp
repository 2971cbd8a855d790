// zul_esxcli_answer and the tool it runs: a tool that hangs is stopped at
// the renderer's deadline with everything it started, and the answer says
// so; a renderer stopped by any signal at any moment, or killed, leaves
// nothing of its tool; a renderer started with SIGCHLD ignored still learns
// how the tool ended. The tool is a shell script beside a copy of the sim
// renderer (and of the shipped one, through the host emulator).
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/process_end.h"
#include "support/renderer_copy.h"
#include "support/xml_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zul::testing::Build;
using zul::testing::RunResult;
using zul::testing::TempRoot;
using zul::testing::XmlElement;

const std::string kTrapLines = "Current Periodic Test Trap Interval is [300] seconds.\n"
                               "Periodic Test Trap is Enabled.\n";

class RendererRun : public zul::testing::RendererCopy {
  public:
    void SetUp() override {
        RendererCopy::SetUp();
        // The stops by SIGQUIT leave no core files.
        const rlimit no_core{0, 0};
        ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
    }

    std::string at(const std::string &name) const { return (fs::path(dir.path()) / name).string(); }

  protected:
    // Every run of a test carries this in its environment, and so does
    // whatever it starts: what holds it after the runs is left over.
    const std::string mark_name = "ZUL_RENDERER_TEST_MARK";
    const std::string mark_value = dir.path();
    const std::string mark = mark_name + "=" + mark_value;
    // The host root of the emulator, for the shipped runs.
    TempRoot host;
    bool host_ready = false;

    // The renderer of build started with args, beside the tools of dir.
    // The shipped one runs as installed: the esxi renderer and guard in the
    // host root's /opt/zuld/bin, with copies of the tools, through the host
    // emulator (whose view has the root's /tmp, so dir is not seen there).
    // A tool writes its pids into $ZUL_TEST_PIDS: dir, or the root's
    // /opt/zuld/tmp (pids_at).
    std::unique_ptr<zul::testing::Spawned> start(Build build,
                                                 const std::vector<std::string> &args) {
        std::vector<std::pair<std::string, std::optional<std::string>>> env = {
            {mark_name, mark_value}, {"ZUL_TEST_PIDS", dir.path()}};
        if (build == Build::sim)
            return std::make_unique<zul::testing::Spawned>(dir.path(), renderer.string(), args,
                                                           env);
        const fs::path bin = host.at("/opt/zuld/bin");
        if (!host_ready) {
            zul::testing::lay_out_host(host);
            fs::create_directories(bin);
            for (const char *p : {"zul_esxcli_answer", "zul_spawn_guard"})
                fs::copy_file(zul::testing::esxi_program(p), bin / p);
            host_ready = true;
        }
        for (const auto &entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            // Rewritten only when changed: a run may be executing it.
            if ((name == "zul_esxcli" || name == "pqtd_rev_esxcli" || name == "zul_diag") &&
                zul::testing::read_file(entry.path()) != zul::testing::read_file(bin / name))
                fs::copy_file(entry.path(), bin / name, fs::copy_options::overwrite_existing);
        }
        env.back().second = "/opt/zuld/tmp";
        std::vector<std::string> words = {"--root", host.path(), "--host-path",
                                          "/opt/zuld/bin/zul_esxcli_answer"};
        words.insert(words.end(), args.begin(), args.end());
        return std::make_unique<zul::testing::Spawned>(dir.path(), zul::testing::host_emulator(),
                                                       words, env);
    }

    // Where a run of build finds what its tool wrote into $ZUL_TEST_PIDS.
    std::string pids_at(Build build, const std::string &name) const {
        return build == Build::sim ? at(name) : host.at("/opt/zuld/tmp/" + name);
    }
    pid_t pid_at(Build build, const std::string &name) const {
        return static_cast<pid_t>(std::atoi(zul::testing::read_file(pids_at(build, name)).c_str()));
    }

    // The renderer's own pid: the spawned process, or the emulator's child.
    static pid_t renderer_pid(Build build, const zul::testing::Spawned &run) {
        return build == Build::sim ? run.pid() : zul::testing::child_of(run.pid());
    }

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
    // The deadline leaves a loaded machine time to start the script.
    tool("zul_esxcli", "echo $$ >\"" + at("tool.pid") + "\"\nprintf 'Disabling...\\n'\n" +
                           "sleep 1000 & echo $! >\"" + at("child.pid") + "\"\nexec sleep 1000");
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"ZUL_SIM_TOOL_DEADLINE_MS", "1500"}};
    struct Case {
        std::vector<std::string> args;
        std::string text; // the string, or the Status of the structure
    };
    const Case cases[] = {
        {{"trap-disable"},
         "Disabling...\nTurning the periodic test trap off failed: zul_esxcli -d did not finish "
         "within 1500 milliseconds and was stopped."},
        {{"trap-get"},
         "Reading the periodic test trap interval failed: zul_esxcli -s did not finish within "
         "1500 milliseconds and was stopped."},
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

// The renderers a stop is tried on: the sim build's copy, and the shipped
// one (the esxi renderer and guard beside the same tools, run through the
// host emulator as a host runs them) where the emulator can run.
std::vector<Build> builds() {
    if (zul::testing::shipped_unavailable().empty()) return {Build::sim, Build::shipped};
    return {Build::sim};
}
std::string build_name(Build b) { return b == Build::sim ? "sim" : "shipped"; }

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL};

// A tool that writes its pid and its child's, and waits for the child.
const std::string kWaitingTool = "echo $$ >\"$ZUL_TEST_PIDS/tool.pid\"\n"
                                 "sleep 1000 & echo $! >\"$ZUL_TEST_PIDS/child.pid\"\nwait";

// The tool is in a group of its own, so a signal to the renderer's group
// would not reach it, and a renderer killed cannot pass anything on: the
// guard between them ends the tool's group when the renderer ends, by any
// signal, SIGKILL included, within a second.
TEST_F(RendererRun, AToolEndsWithTheRendererThatIsStopped) {
    tool("zul_esxcli", kWaitingTool);
    for (const Build build : builds()) {
        for (const int sig : kStopSignals) {
            SCOPED_TRACE(build_name(build) + ", signal " + std::to_string(sig));
            fs::remove(pids_at(build, "child.pid"));
            auto run = start(build, {"trap-get"});
            ASSERT_TRUE(zul::testing::wait_for([&] {
                return zul::testing::read_file(pids_at(build, "child.pid")).ends_with('\n');
            })) << run->err_text();
            ASSERT_GT(renderer_pid(build, *run), 0);
            ASSERT_EQ(::kill(renderer_pid(build, *run), sig), 0);
            const auto left = zul::testing::marked_after(mark, std::chrono::seconds(1), run->pid());
            EXPECT_TRUE(left.empty()) << zul::testing::command_lines(left);
            const RunResult r = run->wait(std::chrono::seconds(20));
            EXPECT_EQ(r.signal, sig) << r.err;
            EXPECT_TRUE(zul::testing::process_ends(pid_at(build, "tool.pid")));
            EXPECT_TRUE(zul::testing::process_ends(pid_at(build, "child.pid")));
        }
    }
}

// The sim renderer stops itself at each step of its tool's spawn
// (ZUL_SIM_STOP_AT): before it, once the guard runs, once the tool runs,
// once the tool's end is known and once everything is reaped. Whatever the
// step and the signal, nothing of the tool runs on.
TEST_F(RendererRun, AToolEndsWithTheRendererStoppedAtEachStepOfTheSpawn) {
    struct Tool {
        const char *what;
        std::string body;
        std::vector<std::string> steps; // the steps a run reaches
    };
    const Tool tools[] = {
        {"a tool that waits", kWaitingTool, {"before-spawn", "spawned", "running"}},
        {"a tool that leaves a child",
         "sleep 1000 >/dev/null &\n"
         "printf 'Current Periodic Test Trap Interval is [300] seconds.\\n'\nexit 0",
         {"before-spawn", "spawned", "running", "ended", "reaped"}},
    };
    const std::pair<std::string, int> signals[] = {
        {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL}};
    for (const auto &t : tools) {
        tool("zul_esxcli", t.body);
        for (const auto &step : t.steps) {
            for (const auto &[name, sig] : signals) {
                std::string at_step = step;
                at_step.append(":").append(name);
                SCOPED_TRACE(std::string(t.what) + " at " + at_step);
                zul::testing::Spawned run(dir.path(), renderer.string(), {"trap-get"},
                                          {{mark_name, mark_value}, {"ZUL_SIM_STOP_AT", at_step}});
                const RunResult r = run.wait(std::chrono::seconds(20));
                EXPECT_EQ(r.signal, sig) << r.err;
                const auto left = zul::testing::marked_after(mark, std::chrono::seconds(1));
                EXPECT_TRUE(left.empty()) << zul::testing::command_lines(left);
            }
        }
    }
}

// Stops 0 to 4 ms after the renderer's start (0 to 20 ms for the shipped
// one, whose emulator takes some 13 ms to set up the view before the
// renderer starts), by every signal that ends it, twelve renderers at a
// time: no run leaves anything of its tool. The moments are drawn from a
// fixed seed, so that a failing run can be named.
TEST_F(RendererRun, StopsAtRandomEarlyMomentsLeaveNoTool) {
    // Each tool that starts says so, so that the stops are seen to come
    // both before and after the tool's start.
    tool("zul_esxcli", "echo >>\"$ZUL_TEST_PIDS/started\"\nsleep 1000 & wait");
    constexpr int kRounds = 25;
    constexpr int kAtATime = 12;
    for (const Build build : builds()) {
        std::mt19937 draw(20270101);
        std::uniform_int_distribution<int> micros(0, build == Build::sim ? 4000 : 20000);
        std::uniform_int_distribution<std::size_t> which(0, std::size(kStopSignals) - 1);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(build_name(build) + ", round " + std::to_string(round));
            struct Stop {
                std::chrono::steady_clock::time_point when;
                std::size_t run;
                int sig;
            };
            std::vector<std::unique_ptr<zul::testing::Spawned>> runs;
            std::vector<Stop> stops;
            for (int i = 0; i < kAtATime; ++i) {
                runs.push_back(start(build, {"trap-get"}));
                stops.push_back(
                    {std::chrono::steady_clock::now() + std::chrono::microseconds(micros(draw)),
                     runs.size() - 1, kStopSignals[which(draw)]});
            }
            std::sort(stops.begin(), stops.end(),
                      [](const Stop &a, const Stop &b) { return a.when < b.when; });
            for (const auto &s : stops) {
                // The moment of the stop, not a wait for an outcome.
                std::this_thread::sleep_until(s.when);
                runs[s.run]->signal(s.sig);
            }
            for (std::size_t i = 0; i < runs.size(); ++i) {
                const RunResult r = runs[i]->wait(std::chrono::seconds(20));
                EXPECT_NE(r.signal, 0) << "run " << i << " was not stopped: " << r.out << r.err;
            }
            const auto left = zul::testing::marked_after(mark, std::chrono::seconds(5));
            ASSERT_TRUE(left.empty()) << zul::testing::command_lines(left);
        }
        const auto started = zul::testing::read_file(pids_at(build, "started")).size();
        std::printf("%s: %zu of %d tools started before the stop\n", build_name(build).c_str(),
                    started, kRounds * kAtATime);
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
