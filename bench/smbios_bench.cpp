// Loading the SMBIOS table and fetching all nine supported types, on
// realistic server images of 4, 16 and 64 KiB; the drive lookup alongside.
#include "smbios_vmw.h"

#include "host/host_sim.h"
#include "support/harness.h"
#include "support/smbios_image.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace zul::testing::smbios;

namespace {

constexpr int kTypes[] = {0, 1, 9, 41, 195, 203, 204, 222, 240};

// bytes must be above 64, as the subtraction is unsigned. For 4 KiB the table asked for is 4096 -
// 64 = 4032 bytes. The caller's root has to outlive every use of the image.
void prepare(const zul::testing::TempRoot &root, std::size_t bytes) {
    zul::host::sim::set_root(root.path());
    // The table fills the 64 KiB read less the entry point.
    write_image(root, supported_server_of_size(bytes - 64).bytes());
}

void BM_InitAndFetchAll(benchmark::State &state) {
    zul::testing::TempRoot root;
    prepare(root, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        if (SmBiosInit(1) != 0) state.SkipWithError("no table");
        for (int type : kTypes) {
            // Reset for each type, so that a fetch that sets no block leaves a null pointer, which
            // free ignores.
            unsigned char *block = nullptr;
            int count = 0;
            getSmbiosRecordsByType(type, &block, &count);
            benchmark::DoNotOptimize(block);
            std::free(block);
        }
        // Inside the loop, so each iteration pays for its own load and release.
        SmBiosDeinit();
    }
    // Counts the nominal image size once per iteration, not once per fetched type.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InitAndFetchAll)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10);

void BM_FetchAllLoaded(benchmark::State &state) {
    zul::testing::TempRoot root;
    prepare(root, static_cast<std::size_t>(state.range(0)));
    // Loaded once before timing starts, so the loop measures the fetches alone; the difference
    // from BM_InitAndFetchAll is the cost of loading and releasing.
    if (SmBiosInit(1) != 0) state.SkipWithError("no table");
    for (auto _ : state) {
        for (int type : kTypes) {
            unsigned char *block = nullptr;
            getSmbiosRecordsByType(type, &block, nullptr);
            benchmark::DoNotOptimize(block);
            std::free(block);
        }
    }
    SmBiosDeinit();
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FetchAllLoaded)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10);

void BM_DriveLocation(benchmark::State &state) {
    zul::testing::TempRoot root;
    prepare(root, static_cast<std::size_t>(state.range(0)));
    if (SmBiosInit(1) != 0) state.SkipWithError("no table");
    // An array is a writable copy, which a parameter of type char * accepts where a string literal
    // would not do.
    char serial[] = "S3EVNX0K654321";
    for (auto _ : state)
        benchmark::DoNotOptimize(SmbGetHdLoc(serial));
    SmBiosDeinit();
}
BENCHMARK(BM_DriveLocation)->Arg(4 << 10)->Arg(64 << 10);

} // namespace

BENCHMARK_MAIN();
