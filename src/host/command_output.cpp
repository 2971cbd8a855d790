// A shell command whose output is read within a deadline, the same in both
// builds: only the command line and the deadline come from the build.
#include "host/host.h"

#include "base/guard.h"

#include <string>
#include <unistd.h>

namespace zul::host {

namespace {

// The guard beside the running program: the tools are installed and built
// in one folder with zul_spawn_guard. "" when there is none there (a test
// program, a tool copied alone): the command then runs without a guard,
// ended by its reader only.
const std::string &guard_beside_program() {
    static const std::string path = [] {
        const std::string dir = base::own_directory();
        if (dir.empty()) return std::string();
        std::string guard = base::path_in(dir, base::kGuardProgram);
        return ::access(guard.c_str(), X_OK) == 0 ? guard : std::string();
    }();
    return path;
}

} // namespace

CommandOutput::CommandOutput(const char *command, std::chrono::milliseconds deadline) {
    if (command == nullptr) return;
    const std::string words[] = {"sh", "-c", shell_command_line(command)};
    base::ProgramOptions options;
    // The command reads nothing; in a group of its own a read of a terminal
    // would stop it until the deadline.
    options.stdin_null = true;
    // A group of its own, so that the command's own children end with it.
    options.own_group = true;
    options.deadline = command_deadline(deadline);
    // A tool that is stopped or killed while the command runs leaves no
    // command behind: the guard outlives the tool and ends the group.
    options.guard = guard_beside_program();
    child_.emplace("/bin/sh", words, options);
}

CommandOutput::CommandOutput(CommandOutput &&other) noexcept = default;

// The child's destructor ends the group and reaps the shell.
CommandOutput::~CommandOutput() = default;

long CommandOutput::read(char *buf, std::size_t n) { return child_ ? child_->read(buf, n) : 0; }

} // namespace zul::host
