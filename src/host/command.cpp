// The library's way of running a shell command: through the host seam,
// after the process's own buffered output.
#include "host/host.h"
#include "utils.h"

#include <cstdio>

extern "C" {

int zul_systemCmd(const char *pCmdStr) {
    // Buffered output must reach its destination before the shell's.
    std::fflush(stdout);
    return zul::host::system(pCmdStr);
}

} // extern "C"
