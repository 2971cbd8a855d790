// Whole runs of the sim build's tools on the simulated host of a supported
// server, as separate processes: wall time, CPU time (user + system, the
// process and the children it waited for) and peak resident memory from
// wait4. Each iteration also runs the host's PCI listing command alone (the
// ROOT/sbin/localcli script every run starts), so that the ratios of the two
// come from the same run on the same machine.
#include "support/harness.h"
#include "support/host_layout.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using zul::testing::SimProcess;
using zul::testing::TempRoot;

struct Usage {
    double wall = 0; // seconds
    double cpu = 0;  // seconds
    long max_rss_kb = 0;
    int status = -1;
};

double seconds(const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// Runs argv with ZUL_SIM_ROOT set, standard output and error to /dev/null.
Usage measure(const std::vector<std::string> &args, const std::string &root) {
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Usage u;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("ZUL_SIM_ROOT", root.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    u.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    u.max_rss_kb = ru.ru_maxrss;
    u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return u;
}

// The simulated host of a supported server with qexo_sim serving it.
struct Host {
    TempRoot root;
    std::unique_ptr<SimProcess> sim;
    Host() {
        zul::testing::lay_out_host(root);
        zul::testing::write_nvram(root, {"VQHVM8=2c010000", "VQHVM9=3c000000", "VQHVM6=01"});
        sim = std::make_unique<SimProcess>(root);
    }
};

Host &host() {
    static Host h;
    return h;
}

void BM_Run(benchmark::State &state, const char *program, std::vector<std::string> args,
            int expected_status) {
    Host &h = host();
    if (!h.sim->started()) {
        state.SkipWithError("qexo_sim did not start");
        return;
    }
    std::vector<std::string> tool = {zul::testing::sim_program(program)};
    tool.insert(tool.end(), args.begin(), args.end());
    const std::vector<std::string> listing = {h.root.at("/sbin/localcli"), "hardware", "pci",
                                              "list"};
    Usage sum_tool;
    Usage sum_listing;
    long tool_rss = 0;
    long listing_rss = 0;
    for (auto _ : state) {
        const Usage t = measure(tool, h.root.path());
        const Usage l = measure(listing, h.root.path());
        if (t.status != expected_status || l.status != 0) {
            state.SkipWithError("unexpected exit status");
            break;
        }
        state.SetIterationTime(t.wall);
        sum_tool.wall += t.wall;
        sum_tool.cpu += t.cpu;
        sum_listing.wall += l.wall;
        sum_listing.cpu += l.cpu;
        tool_rss = std::max(tool_rss, t.max_rss_kb);
        listing_rss = std::max(listing_rss, l.max_rss_kb);
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["cpu_ms"] = sum_tool.cpu / n * 1e3;
    state.counters["peak_rss_kb"] = static_cast<double>(tool_rss);
    state.counters["listing_wall_ms"] = sum_listing.wall / n * 1e3;
    state.counters["listing_cpu_ms"] = sum_listing.cpu / n * 1e3;
    state.counters["listing_rss_kb"] = static_cast<double>(listing_rss);
    state.counters["wall_ratio"] = sum_tool.wall / sum_listing.wall;
    state.counters["cpu_ratio"] = sum_listing.cpu > 0 ? sum_tool.cpu / sum_listing.cpu : 0;
    state.counters["rss_ratio"] =
        listing_rss > 0 ? static_cast<double>(tool_rss) / static_cast<double>(listing_rss) : 0;
}

BENCHMARK_CAPTURE(BM_Run, zul_esxcli_z, "zul_esxcli", {"-z"}, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, zul_esxcli_s, "zul_esxcli", {"-s"}, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, pqtd_rev_esxcli_C, "pqtd_rev_esxcli", {"-C"}, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
