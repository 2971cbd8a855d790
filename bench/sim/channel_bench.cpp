// The channel against a running qexo_sim: one IPMI exchange on an open
// handle, and each stored-settings operation as the tools call it (open,
// one NVRAM access, close).
#include "utils.h"

#include "host/host_sim.h"
#include "support/harness.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>

namespace {

using zul::testing::SimProcess;
using zul::testing::TempRoot;

// One simulator for the whole program, started on first use.
struct Simulator {
    // Declared before sim because members are destroyed in reverse order: the process object goes
    // first, while its root directory still exists.
    TempRoot root;
    std::unique_ptr<SimProcess> sim;
    Simulator() {
        // Every variable exists, so no read takes the default-writing path.
        root.write("/qexo/nvram", "VQHVM8=2c010000\nVQHVM9=58020000\nVQHVM6=01\n");
        // The variables are in place before the process starts. set_root then gives the library
        // code inside this program the same root that qexo_sim was started on.
        sim = std::make_unique<SimProcess>(root);
        zul::host::sim::set_root(root.path());
    }
};

Simulator &simulator() {
    // Built on the first call, so a benchmark never finds it half set up, and shared by all later
    // calls.
    static Simulator s;
    return s;
}

// Returns false after marking the benchmark as skipped; the caller must then return without
// entering its timing loop.
bool ready(benchmark::State &state) {
    if (!simulator().sim->started()) {
        state.SkipWithError("qexo_sim did not start");
        return false;
    }
    return true;
}

void BM_IpmiExchange(benchmark::State &state) {
    if (!ready(state)) return;
    const int fd = openMP();
    if (fd < 0) {
        state.SkipWithError("no channel instance");
        return;
    }
    // Ten bytes: three of header, the six characters of the variable's name and its terminating
    // zero. sizeof request therefore counts the terminator too.
    unsigned char request[] = {NVRAM_SUBTYPE_READ, 4, 0, 'V', 'Q', 'H', 'V', 'M', '8', 0};
    unsigned char response[9];
    for (auto _ : state) {
        unsigned short reply_len = 0;
        // Starts as a failure value on each pass, so an exchange that leaves the completion code
        // unwritten is not counted as a success.
        unsigned char ccode = 0xff;
        KCS_REQPKT req{};
        req.ucNetFN = 0x36;
        req.ucCommand = 0x02;
        req.pucReqData = request;
        req.usReqDataLen = sizeof request;
        req.pucRespData = response;
        req.usRespDataLen = sizeof response;
        req.pusReplyLen = &reply_len;
        req.pucCCode = &ccode;
        if (OsKcsExecCmd_QLNK(fd, &req) != 0 || ccode != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    // The break above also ends here, so the handle is closed after a failed exchange as well.
    closeMP(fd);
}
BENCHMARK(BM_IpmiExchange);

void BM_GetIntervalTrap(benchmark::State &state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        // The stored bytes 2c 01 00 00 are little-endian: 0x012c is 300.
        if (getIntervalEV(8) != 300) {
            state.SkipWithError("unexpected trap interval");
            break;
        }
    }
}
BENCHMARK(BM_GetIntervalTrap);

void BM_GetIntervalUsageLog(benchmark::State &state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        // Likewise 58 02 00 00 reads as 0x0258, which is 600.
        if (getIntervalEV(9) != 600) {
            state.SkipWithError("unexpected usage-logging interval");
            break;
        }
    }
}
BENCHMARK(BM_GetIntervalUsageLog);

void BM_SetInterval(benchmark::State &state) {
    if (!ready(state)) return;
    const int variable = static_cast<int>(state.range(0));
    // Stores the value the variable was seeded with, so the read benchmarks still find 300 and 600
    // in whatever order the benchmarks run.
    const unsigned long value = variable == 8 ? 300 : 600;
    for (auto _ : state) {
        if (setIntervalEV(variable, value) != 0) {
            state.SkipWithError("store failed");
            break;
        }
    }
}
BENCHMARK(BM_SetInterval)->Arg(8)->Arg(9);

void BM_GetRevModeConfig(benchmark::State &state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        if (getRevModeConfig() != 1) {
            state.SkipWithError("unexpected reverse mode flag");
            break;
        }
    }
}
BENCHMARK(BM_GetRevModeConfig);

void BM_SetRevModeConfig(benchmark::State &state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        // Writes the seeded 1 again, which keeps BM_GetRevModeConfig's check valid.
        if (setRevModeConfig(1) != 0) {
            state.SkipWithError("store failed");
            break;
        }
    }
}
BENCHMARK(BM_SetRevModeConfig);

} // namespace

BENCHMARK_MAIN();
