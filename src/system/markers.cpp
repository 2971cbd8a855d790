// Marker files under /opt/zuld/tmp that coordinate the reverse proxy
// service and the ZUL agent.
#include "host/host.h"
#include "utils.h"

#include <array>
#include <cstdio>
#include <sys/stat.h>

extern "C" {
// Keeps three flags as files whose mere existence is the state: touch run through zul_systemCmd
// sets one, stat tests it and unlink clears it. Contents are never read, and a flag stays set
// until its file is removed.
const char *pqtrev_running = "/opt/zuld/tmp/pqtrevrunning.text";
const char *stop_pqtrevzul = "/opt/zuld/tmp/pqtrevzulstop.text";
const char *stop_pqtrevbmc = "/opt/zuld/tmp/pqtrevbmcstop.text";
}

namespace {

using CommandLine = std::array<char, 256>;

// Returned by value, so each caller owns its buffer while the command runs. The path goes in
// unquoted and must contain no blanks.
CommandLine touch_command(const char *path) {
    CommandLine cmd{};
    std::snprintf(cmd.data(), cmd.size(), "touch %s", path);
    return cmd;
}

// Any stat failure counts as absent, not only a missing file.
int marker_present(const char *path) {
    struct stat st {};
    return zul::host::stat(path, &st) == 0 ? 1 : 0;
}

} // namespace

extern "C" {

int pqt_rev_running(void) { return marker_present(pqtrev_running); }

void set_pqtrev_running(void) {
    if (pqt_rev_running() != 0) return;
    const CommandLine cmd = touch_command(pqtrev_running);
    (void)zul_systemCmd(cmd.data());
}

void del_pqtrev_running(void) { (void)zul::host::unlink(pqtrev_running); }

// Raises both stop requests; each is cleared separately.
void stop_pqtrev(void) {
    const CommandLine zul_cmd = touch_command(stop_pqtrevzul);
    const CommandLine bmc_cmd = touch_command(stop_pqtrevbmc);
    (void)zul_systemCmd(zul_cmd.data());
    (void)zul_systemCmd(bmc_cmd.data());
}

int stop_pqtrevzul_found(void) { return marker_present(stop_pqtrevzul); }

int stop_pqtrevbmc_found(void) { return marker_present(stop_pqtrevbmc); }

void del_stoppqtzul(void) { (void)zul::host::unlink(stop_pqtrevzul); }

void del_stoppqtbmc(void) { (void)zul::host::unlink(stop_pqtrevbmc); }

} // extern "C"
