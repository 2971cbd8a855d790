// Which program answers an extension command: what is installed is what
// runs.
#include "software.h"

#include "base/spawn.h"
#include "base/unique_fd.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe for qexo_host --probe";
    zul::base::UniqueFd read_end(pipe_fds[0]);
    zul::base::UniqueFd write_end(pipe_fds[1]);
    zul::base::SpawnActions actions;
    if (!actions.ok()) return "no spawn actions";
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 2);
    std::string arg0 = "qexo_host";
    std::string arg1 = "--probe";
    char *argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, emulator.c_str(), actions.get(), nullptr, argv, environ) != 0)
        return "cannot run " + emulator;
    write_end.reset();
    std::string said;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0 && said.size() < 4096) said.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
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
