// A shell command whose output is read within a deadline, the same in both
// builds: only the command line and the deadline come from the build.
#include "host/host.h"

#include <string>

namespace zul::host {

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
    child_.emplace("/bin/sh", words, options);
}

CommandOutput::CommandOutput(CommandOutput &&other) noexcept = default;

// The child's destructor ends the group and reaps the shell.
CommandOutput::~CommandOutput() = default;

long CommandOutput::read(char *buf, std::size_t n) { return child_ ? child_->read(buf, n) : 0; }

} // namespace zul::host
