// zul_vib_check: checks a packed VIB as a host's install checks it: its
// descriptor, payload checksums and file list agree (read_vib), each folder
// of its payload has an entry, and a community VIB writes only the trees
// the extensibility rules allow (host_rules.h). Prints nothing and exits 0
// when it passes; else the reason on standard error and exit 1.
//
// zul_vib_check FILE.vib
#include "bundle.h"
#include "host_rules.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs("usage: zul_vib_check FILE.vib\n", stderr);
        return 2;
    }
    const std::string file = argv[1];
    zul::depot::Bytes bytes;
    zul::depot::Vib vib;
    std::string error = zul::depot::read_file(file, bytes);
    if (error.empty()) error = zul::depot::read_vib(bytes, vib);
    if (error.empty()) error = zul::depot::check_host_rules(vib);
    if (error.empty()) return 0;
    std::fprintf(stderr, "zul_vib_check: %s: %s\n", file.c_str(), error.c_str());
    return 1;
}
