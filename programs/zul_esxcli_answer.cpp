// zul_esxcli_answer: the program that the esxcli commands of the ZUL
// extension run ("zul_esxcli_answer trap-set 5 M"). It checks the typed
// values, runs the tool that sits in its own directory with the tool's own
// arguments (no shell), and prints one esxcli document built from what the
// tool printed. The tool runs in a process group of its own within a
// deadline. It exits 0 once the document is written: what the tool
// reported is in the document, not in the exit status. The firmware,
// address and location commands run "zul_diag records KIND" and build the
// document from its records; the firmware list, which has no Status,
// exits 1 with the failure on standard error when the table is unknown.
// The tool runs under zul_spawn_guard, which sits beside this program too:
// however this program is stopped, at whatever moment, nothing of the
// tool's group runs on.
#include "base/guard.h"
#include "base/spawn.h"
#include "esxcli/answer.h"
#include "esxcli/record_answers.h"
#include "host/host.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using zul::esxcli::ToolRun;

// A tool that hangs (in the channel driver's request, say) must not hold up
// esxcli and the hostd call behind it for ever. The longest a working tool
// takes: the PCI listing of the supported-system check (120 s deadline),
// then for pqtd_rev_esxcli -E or -D a read of the flag (3 attempts of 2
// exchanges, 1 s after each failed one) and 3 rounds of a store (2
// exchanges), 1 s and a read-back: 30 exchanges and 15 s of waits. At the
// 5 s that a driver request may take on the simulated host that is
// 120 + 33 + 3 * 44 = 285 s; zul_esxcli's longest (-s: two reads) is
// 186 s. The deadline lies above that, so that only a tool that no longer
// makes progress is stopped: its group is killed and the answer says so.
constexpr std::chrono::milliseconds kToolDeadline{std::chrono::seconds(300)};

// The tools print a few lines; more than this is kept out of the document
// (and still read, so that the tool never blocks on a full pipe).
constexpr std::size_t kMaxOutput = std::size_t{64} * 1024;
// The records of a firmware table of a full SMBIOS image, with room to spare;
// records cut at this length are refused as cut, never shown in part.
constexpr std::size_t kMaxRecords = std::size_t{16} * 1024 * 1024;

// The tool beside this program (started as argv0) runs under the guard
// beside it too, which ends the tool's group when this program ends
// however it ends, hostd's SIGKILL included, and keeps the deadline while
// this program cannot.
ToolRun run_tool(const char *argv0, std::string_view tool, const std::vector<std::string> &args,
                 std::size_t max_output = kMaxOutput) {
    const std::string dir = zul::base::own_directory(argv0);
    if (dir.empty()) {
        ToolRun run;
        run.start_error = "the directory of zul_esxcli_answer is unknown";
        return run;
    }
    const std::string path = zul::base::path_in(dir, tool);
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(tool);
    argv.insert(argv.end(), args.begin(), args.end());
    zul::base::ProgramOptions options;
    options.stdin_null = true;
    options.own_group = true;
    options.guard = zul::base::path_in(dir, zul::base::kGuardProgram);
    options.at_step = zul::host::spawn_step_hook();
    options.deadline = zul::host::tool_deadline(kToolDeadline);
    options.max_output = max_output;
    return zul::base::run_program(path, argv, options);
}

void usage() {
    std::fprintf(stderr, "usage: zul_esxcli_answer COMMAND [VALUE...]\ncommands:");
    for (const auto &c : zul::esxcli::commands())
        std::fprintf(stderr, " %.*s", static_cast<int>(c.name.size()), c.name.data());
    for (const auto &c : zul::esxcli::record_commands())
        std::fprintf(stderr, " %.*s", static_cast<int>(c.name.size()), c.name.data());
    std::fprintf(stderr, "\n");
}

bool write_document(const std::string &doc) {
    if (std::fwrite(doc.data(), 1, doc.size(), stdout) != doc.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zul_esxcli_answer: cannot write the answer: %s\n",
                     std::strerror(errno));
        return false;
    }
    return true;
}

// The answers built from zul_diag's records. A list answer that failed is
// the empty list on standard output, the sentence on standard error and
// exit status 1: esxcli shows that as the command's error.
int record_answer(const zul::esxcli::RecordCommand &command, int argc, char **argv) {
    const std::vector<std::string_view> values(argv + 2, argv + argc);
    if (values.size() != command.values) {
        std::fprintf(stderr, "%.*s takes %s.\n", static_cast<int>(command.name.size()),
                     command.name.data(), command.values == 0 ? "no value" : "one value");
        return 2;
    }
    auto answer = zul::esxcli::refused_values(command, values);
    if (!answer) {
        const ToolRun run = run_tool(argv[0], zul::esxcli::kRecordsTool,
                                     zul::esxcli::record_tool_arguments(command), kMaxRecords);
        answer = zul::esxcli::record_document(command, run, values);
    }
    if (!write_document(answer->document)) return 1;
    if (answer->failure.empty()) return 0;
    std::fprintf(stderr, "%s\n", answer->failure.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // An ignored SIGCHLD inherited from the caller would let the kernel reap
    // the tool, and how it ended would be lost.
    zul::base::restore_child_signal();
    if (argc >= 2) {
        if (const auto *c = zul::esxcli::find_record_command(argv[1]))
            return record_answer(*c, argc, argv);
    }
    const zul::esxcli::Command *command = argc >= 2 ? zul::esxcli::find_command(argv[1]) : nullptr;
    if (command == nullptr) {
        usage();
        return 2;
    }
    std::vector<std::string_view> values(argv + 2, argv + argc);
    const auto arguments = zul::esxcli::tool_arguments(*command, values);
    std::string doc;
    if (!arguments.refusal.empty()) {
        doc = zul::esxcli::refusal_document(*command, arguments.refusal);
    } else {
        doc = zul::esxcli::document(*command, run_tool(argv[0], command->tool, arguments.args));
    }
    return write_document(doc) ? 0 : 1;
}
