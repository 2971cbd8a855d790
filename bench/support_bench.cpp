// The supported-system check over PCI listings of 100, 1,000 and 10,000
// devices with the channel function's block last: the scan of the listing
// alone (from memory), and the whole check with the listing command run
// through the shell and the family check on the loaded SMBIOS table.
#include "smbios_vmw.h"
#include "system/support_scan.h"
#include "utils.h"

#include "host/host_sim.h"
#include "support/harness.h"
#include "support/smbios_image.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The device blocks of the simulated host's listing (each with its line
// ends and the blank line behind it).
std::vector<std::string> listing_blocks() {
    const std::string text =
        read_file(std::string(ZUL_SOURCE_DIR) + "/simhost.d/pci/supported.txt");
    std::vector<std::string> blocks;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\n\n", pos);
        end = end == std::string::npos ? text.size() : end + 2;
        blocks.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return blocks;
}

// devices blocks: the other devices in turn, the channel function last.
std::string listing_of(std::size_t devices) {
    std::vector<std::string> others;
    std::string channel;
    for (auto &b : listing_blocks()) {
        if (b.find("   Device ID: 0x4a21\n") != std::string::npos) {
            channel = b;
        } else {
            others.push_back(b);
        }
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < devices; ++i)
        out += others[i % others.size()];
    return out + channel;
}

void BM_ListingScan(benchmark::State &state) {
    const auto devices = static_cast<std::size_t>(state.range(0));
    std::string listing = listing_of(devices);
    for (auto _ : state) {
        std::FILE *f = ::fmemopen(listing.data(), listing.size(), "r");
        const bool found = zul::support::listing_has_channel_function(f, 5);
        std::fclose(f);
        if (!found) {
            state.SkipWithError("channel function not found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(listing.size()));
}
BENCHMARK(BM_ListingScan)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

void BM_SystemIsSupported(benchmark::State &state) {
    const auto devices = static_cast<std::size_t>(state.range(0));
    zul::testing::TempRoot root;
    zul::host::sim::set_root(root.path());
    // The listing command of the simulated host prints a file.
    root.write("/pci.txt", listing_of(devices));
    root.write("/sbin/localcli", "#!/bin/sh\nexec cat \"$(dirname \"$0\")/../pci.txt\"\n", 0755);
    zul::testing::smbios::write_image(root, zul::testing::smbios::supported_server().bytes());
    if (SmBiosInit(1) != 0) state.SkipWithError("no SMBIOS table");
    for (auto _ : state) {
        if (system_is_supported(5) != 1) {
            state.SkipWithError("not supported");
            break;
        }
    }
    SmBiosDeinit();
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SystemIsSupported)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
