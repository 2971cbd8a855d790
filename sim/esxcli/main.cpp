// esxcli_sim: esxcli on the simulated host.
//
//   ZUL_SIM_ROOT=ROOT esxcli_sim [--formatter=simple|json|xml] zul trap set --interval=5 --unit=M
//
// Reads the extension files installed in ROOT/usr/lib/vmware/esxcli/ext,
// finds the command, checks its options, puts the values into its
// <execute> line and runs it (the package's /opt/zuld/bin programs are
// those of the sim build, in the sim/ folder beside this program), then
// reads the answer by the command's <output-spec> and prints it. Where the
// package is installed in ROOT, its programs are the installed ones (the
// esxi build, run through qexo_host beside this program, the shell of
// --execute=shell too). "esxcli software ..." is the host's own namespace
// (software.cpp).
//
// How the host runs the line is not known, so both readings are here:
// --execute=argv (the default) splits it by the shell's quoting rules and
// runs the words as an argument list, nothing expanded; --execute=shell
// (or ESXCLI_SIM_EXECUTE=shell) hands it to /bin/sh -c.
#include "esxcli_sim.h"
#include "software.h"

#include "base/owned.h"
#include "base/spawn.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace zul::esxcli_sim;

constexpr const char *kExtensionDir = "/usr/lib/vmware/esxcli/ext";
// What the host's hostd read at its start: copies of the extension files
// as they were then. hostd reads them only when it starts, so a namespace
// installed since is unknown until hostd restarts, and one removed since
// is still known (its programs gone). A root without it (a test's) has no
// hostd: its extension files are read as they are.
constexpr const char *kHostdView = "/.esxcli-hostd";
constexpr std::string_view kPackageBin = "/opt/zuld/bin/";

int error(const std::string &message) {
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    return 1;
}

bool write_out(const std::string &s) {
    return std::fwrite(s.data(), 1, s.size(), stdout) == s.size() && std::fflush(stdout) == 0;
}

// The build tree this program sits in: qexo_host beside it, the sim
// programs in sim/.
std::string build_dir() { return zul::base::own_directory(); }

std::string programs_dir() { return build_dir() + "/sim"; }

bool load_all(const std::string &root, Extension &ext, std::string &message) {
    struct stat view {};
    const bool hostd = ::stat((root + kHostdView).c_str(), &view) == 0 && S_ISDIR(view.st_mode);
    const std::string dir = root + (hostd ? std::string(kHostdView) + "/ext" : kExtensionDir);
    struct dirent **list = nullptr;
    const int n = ::scandir(dir.c_str(), &list, nullptr, alphasort);
    const int scan_errno = errno;
    const zul::base::UniqueDirents names = zul::base::adopt_dirents(list, n);
    // A hostd that read no extension file knows no namespace of theirs.
    if (hostd && n < 0 && scan_errno == ENOENT) return true;
    if (n < 0) {
        message = "no extension files: " + dir + ": " + std::strerror(scan_errno);
        return false;
    }
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
        const std::string name = names[i]->d_name;
        if (name.size() > 4 && name.ends_with(".xml")) files.push_back(name);
    }
    if (files.empty() && !hostd) {
        message = "no extension file in " + dir;
        return false;
    }
    for (const auto &f : files) {
        std::string file = dir;
        file.append("/").append(f);
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string why;
        if (!in || !load_extension(text.str(), ext, why)) {
            message = "extension file " + std::string(kExtensionDir) + "/" + f + ": " +
                      (why.empty() ? "cannot be read" : why);
            return false;
        }
    }
    return true;
}

// Why the run of path (argv[0] name) gave no answer, or "" when it exited.
std::string failure_of(const zul::base::ProgramRun &r, const std::string &path,
                       const std::string &name) {
    switch (r.ending) {
    case zul::base::Ending::exited: return {};
    case zul::base::Ending::not_started: return "cannot run " + r.start_error;
    case zul::base::Ending::signalled: return name + " ended by signal " + std::to_string(r.signal);
    case zul::base::Ending::timed_out: return name + " did not finish in time";
    case zul::base::Ending::lost:
        return "how " + path + " ended is unknown. Waiting for it failed (" +
               std::strerror(r.error) + ")";
    }
    return {};
}

// The program's standard error goes to a memory file for the run, so that
// the message of a program that exits non-zero becomes the Error line, as
// esxcli shows an extension's failure. Without the file it stays ours.
class CaughtStderr {
  public:
    CaughtStderr()
        : file_(::memfd_create("esxcli-stderr", MFD_CLOEXEC)),
          saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
        std::fflush(stderr);
        if (file_.get() < 0 || saved_.get() < 0 || ::dup2(file_.get(), STDERR_FILENO) < 0) {
            file_.reset();
        }
    }
    ~CaughtStderr() { restore(); }
    CaughtStderr(const CaughtStderr &) = delete;
    CaughtStderr &operator=(const CaughtStderr &) = delete;

    // Puts standard error back and gives what was written to it.
    std::string restore() {
        std::string text;
        if (file_.get() < 0) return text;
        ::dup2(saved_.get(), STDERR_FILENO);
        char buf[4096];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(file_.get(), buf, sizeof buf, at);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        file_.reset();
        return text;
    }

  private:
    zul::base::UniqueFd file_;
    zul::base::UniqueFd saved_;
};

// A run of a package program: how it ended and what it wrote on standard
// error.
struct Run {
    zul::base::ProgramRun program;
    std::string err;
};

Run run(const std::string &path, const std::vector<std::string> &argv_words) {
    CaughtStderr caught;
    Run r;
    r.program = zul::base::run_program(path, argv_words);
    r.err = caught.restore();
    return r;
}

// A word naming a program of the package: /opt/zuld/bin/NAME.
bool package_program(const std::string &word) {
    return word.starts_with(kPackageBin) && word.size() > kPackageBin.size() &&
           word.find('/', kPackageBin.size()) == std::string::npos;
}

enum class Execute { argv, shell };

bool execute_mode(std::string_view name, Execute &mode) {
    if (name == "argv") {
        mode = Execute::argv;
    } else if (name == "shell") {
        mode = Execute::shell;
    } else {
        return false;
    }
    return true;
}

// The <execute> line as /bin/sh gets it: its first word, a package
// program written plainly, becomes the program that runs in quotes: the
// sim build's, or with installed the host's own path.
bool shell_line(const ExtCommand &command, const Values &values, bool installed, std::string &line,
                std::string &message) {
    std::vector<std::string> words;
    if (!split_words(command.execute, words, message)) {
        message = command.path + ": <execute> line: " + message;
        return false;
    }
    if (words.empty()) {
        message = command.path + ": <execute> expands to nothing";
        return false;
    }
    const std::string_view text = command.execute;
    const std::size_t start = text.find_first_not_of(" \t\n");
    const std::string &first = words[0];
    if (!package_program(first) || text.substr(start, first.size()) != first) {
        message = command.path + ": <execute> runs " + first +
                  ", which is not a program of the package in " + std::string(kPackageBin) +
                  " written plainly";
        return false;
    }
    const std::string program =
        installed ? first : programs_dir() + "/" + first.substr(kPackageBin.size());
    if (program.find('\'') != std::string::npos) {
        message = "the sim build's folder " + program + " holds a single quote";
        return false;
    }
    const std::string rewritten =
        "'" + program + "'" + std::string(text.substr(start + first.size()));
    if (!expand_line(rewritten, values, line, message)) {
        message = command.path + ": " + message;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // The programs it runs are waited for: an inherited ignored SIGCHLD
    // would make every wait fail.
    zul::base::restore_child_signal();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string formatter;
    Execute mode = Execute::argv;
    const char *mode_env = std::getenv("ESXCLI_SIM_EXECUTE");
    if (mode_env != nullptr && mode_env[0] != '\0' && !execute_mode(mode_env, mode))
        return error(std::string("Invalid ESXCLI_SIM_EXECUTE=") + mode_env + ": argv or shell");
    bool help = false;
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a.starts_with("--formatter=")) {
            formatter = a.substr(12);
        } else if (a == "--formatter" && i + 1 < args.size()) {
            formatter = args[++i];
        } else if (a.starts_with("--execute=")) {
            if (!execute_mode(a.substr(10), mode))
                return error("Invalid option " + a + ": --execute=argv or --execute=shell");
        } else {
            return error("Invalid option " + a);
        }
    }
    if (!formatter.empty() && formatter != "simple" && formatter != "json" && formatter != "xml")
        return error("Invalid formatter " + formatter + ": one of simple, json, xml");

    const char *root = std::getenv("ZUL_SIM_ROOT");
    if (root == nullptr || root[0] != '/') {
        std::fprintf(stderr, "esxcli_sim: ZUL_SIM_ROOT must name the simulated host's root\n");
        return 2;
    }
    // The host's own namespace needs no extension file.
    if (i < args.size() && args[i] == "software")
        return run_software(root, formatter, help,
                            std::vector<std::string>(
                                args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()));
    Extension ext;
    std::string message;
    if (!load_all(root, ext, message)) return error(message);

    std::string path;
    const ExtCommand *command = nullptr;
    std::string typed;
    for (; i < args.size() && !args[i].starts_with("-"); ++i) {
        const std::string next = path.empty() ? args[i] : path + "." + args[i];
        typed += (typed.empty() ? "" : " ") + args[i];
        if (ext.namespaces.contains(next)) {
            path = next;
            continue;
        }
        for (const auto &c : ext.commands) {
            if (c.path == next) command = &c;
        }
        if (command == nullptr) return error("Unknown command or namespace " + typed);
        ++i;
        break;
    }
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    const bool rest_help = std::find(rest.begin(), rest.end(), "--help") != rest.end();
    if (command == nullptr) {
        if (!rest.empty() && !rest_help) return error("Invalid option " + rest[0]);
        // The top level lists the host's own namespace beside the extensions'.
        if (path.empty()) ext.namespaces.insert(software_namespace());
        if (!write_out(namespace_help(ext, path))) return 1;
        return help || rest_help ? 0 : 1;
    }
    if (help || rest_help) return write_out(command_help(*command)) ? 0 : 1;

    Values values;
    if (!parse_options(*command, rest, values, message)) return error(message);
    std::vector<std::string> exec;
    std::string program;
    std::string ran; // what ran, for the messages
    // What is installed is what runs: the root's own program, else the sim
    // build's.
    ProgramChoice choice;
    if (mode == Execute::shell) {
        std::vector<std::string> words;
        std::string ignored;
        if (split_words(command->execute, words, ignored) && !words.empty() &&
            package_program(words[0]))
            choice = choose_program(root, build_dir(), {words[0]});
        std::string line;
        if (!shell_line(*command, values, choice.installed, line, message)) return error(message);
        program = "/bin/sh";
        exec = {"sh", "-c", line};
        if (choice.installed) {
            // The installed programs' shell runs in the host's view too.
            program = choice.path;
            exec = choice.argv;
            exec.back() = "/bin/sh";
            exec.insert(exec.end(), {"-c", line});
        }
        ran = "/bin/sh -c of its <execute> line";
    } else {
        if (!expand_execute(command->execute, values, exec, message))
            return error(command->path + ": " + message);
        if (!package_program(exec[0]))
            return error(command->path + ": <execute> runs " + exec[0] +
                         ", which is not a program of the package in " + std::string(kPackageBin));
        ran = exec[0];
        choice = choose_program(root, build_dir(), exec);
        program = choice.path;
        exec = choice.argv;
    }
    if (!choice.note.empty()) std::fprintf(stderr, "esxcli_sim: %s\n", choice.note.c_str());
    const Run r = run(program, exec);
    const std::string failure = failure_of(r.program, program, exec[0]);
    std::string_view said = r.err;
    while (said.ends_with('\n'))
        said.remove_suffix(1);
    if (!failure.empty() || r.program.status != 0) {
        if (!said.empty()) return error(std::string(said));
        if (!failure.empty()) return error(command->path + ": " + failure);
        return error(command->path + ": " + ran + " exited with status " +
                     std::to_string(r.program.status));
    }
    if (!r.err.empty() && std::fwrite(r.err.data(), 1, r.err.size(), stderr) != r.err.size())
        return 1;
    Value answer;
    if (!read_answer(r.program.out, command->output, answer, message))
        return error("the answer of " + command->path +
                     " does not match its output-spec: " + message);
    if (formatter.empty()) formatter = command->formatter == "table" ? "table" : "simple";
    std::string text;
    if (formatter == "xml") {
        text = r.program.out;
    } else if (formatter == "json") {
        text = format_json(answer);
    } else if (formatter == "table") {
        text = format_table(answer, command->columns);
    } else {
        text = format_simple(answer);
    }
    return write_out(text) ? 0 : 1;
}
