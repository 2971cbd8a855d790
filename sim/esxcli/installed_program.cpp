// Which program answers an extension command: what is installed is what
// runs.
#include "software.h"

#include "base/spawn.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zul::esxcli_sim {

namespace {

bool executable_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Runs qexo_host --probe; "" when the emulator can run here, or the reason
// it printed (its first line).
std::string probe(const std::string &emulator) {
    if (!executable_file(emulator)) return emulator + " is not built";
    zul::base::ProgramOptions options;
    options.stdin_null = true;
    options.stderr_too = true;
    options.max_output = 4096;
    // The probe forks once and opens two files: a minute is far past any
    // answer, and a probe that hangs must not hang esxcli.
    options.deadline = std::chrono::seconds(60);
    const std::vector<std::string> argv = {"qexo_host", "--probe"};
    zul::base::ProgramRun run = zul::base::run_program(emulator, argv, options);
    if (run.ending == zul::base::Ending::exited && run.status == 0) return "";
    if (!run.started()) return "cannot run " + emulator + " (" + run.start_error + ")";
    std::string said = std::move(run.out);
    if (const auto nl = said.find('\n'); nl != std::string::npos) said.resize(nl);
    if (said.starts_with("qexo_host: ")) said.erase(0, 11);
    return said.empty() ? "qexo_host --probe failed" : said;
}

} // namespace

ProgramChoice choose_program(const std::string &root, const std::string &build_dir,
                             const std::vector<std::string> &exec) {
    const std::string name = exec[0].substr(exec[0].rfind('/') + 1);
    ProgramChoice sim{build_dir + "/sim/" + name, exec, ""};
    if (!executable_file(root + exec[0])) return sim;
    const std::string emulator = build_dir + "/qexo_host";
    if (const std::string why = probe(emulator); !why.empty()) {
        sim.note = "the host emulator cannot run here (" + why + "): " + exec[0] +
                   " of the sim build answers instead of the installed one";
        return sim;
    }
    ProgramChoice installed;
    installed.installed = true;
    installed.path = emulator;
    installed.argv = {"qexo_host", "--root", root};
    // The sim programs' fake clock, when the caller runs on it, holds for
    // the installed programs' sleeps too.
    if (const char *clock = std::getenv("ZUL_SIM_CLOCK");
        clock != nullptr && std::strcmp(clock, "fake") == 0)
        installed.argv.emplace_back("--fake-clock");
    installed.argv.emplace_back("--host-path");
    installed.argv.insert(installed.argv.end(), exec.begin(), exec.end());
    return installed;
}

} // namespace zul::esxcli_sim
