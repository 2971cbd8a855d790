// zul_esxcli_answer: the program that the esxcli commands of the ZUL
// extension run ("zul_esxcli_answer trap-set 5 M"). It checks the typed
// values, runs the tool that sits in its own directory with the tool's own
// arguments (no shell), and prints one esxcli document built from what the
// tool printed. It exits 0 once the document is written: what the tool
// reported is in the document, not in the exit status.
#include "base/unique_fd.h"
#include "esxcli/answer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using zul::base::UniqueFd;
using zul::esxcli::ToolRun;

// The tools print a few lines; more than this is kept out of the document
// (and still read, so that the tool never blocks on a full pipe).
constexpr std::size_t kMaxOutput = std::size_t{64} * 1024;

// The directory this program was started from: the tools sit beside it.
std::string own_directory(const char *argv0) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self;
    if (n > 0) {
        self.assign(path, static_cast<std::size_t>(n));
    } else if (argv0 != nullptr && std::strchr(argv0, '/') != nullptr) {
        self = argv0;
    }
    const auto slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    return self.substr(0, slash == 0 ? 1 : slash);
}

class SpawnActions {
  public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t *get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

ToolRun run_tool(const std::string &path, const std::vector<std::string> &args) {
    ToolRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.start_error = std::string("no pipe: ") + std::strerror(errno);
        return run;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    std::string name = path.substr(path.rfind('/') + 1);
    argv.push_back(name.data());
    std::vector<std::string> copies(args);
    for (auto &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnActions actions;
    if (!actions.ok() ||
        ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1) != 0) {
        run.start_error = "no spawn actions";
        return run;
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
    write_end.reset();
    if (rc != 0) {
        run.start_error = path + ": " + std::strerror(rc);
        return run;
    }
    run.started = true;

    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = kMaxOutput - run.out.size();
        run.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            run.exited = true;
            run.status = -1;
            return run;
        }
    }
    if (WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    } else {
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return run;
}

void usage() {
    std::fprintf(stderr, "usage: zul_esxcli_answer COMMAND [VALUE...]\ncommands:");
    for (const auto &c : zul::esxcli::commands())
        std::fprintf(stderr, " %.*s", static_cast<int>(c.name.size()), c.name.data());
    std::fprintf(stderr, "\n");
}

} // namespace

int main(int argc, char **argv) {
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
        const std::string dir = own_directory(argv[0]);
        ToolRun run;
        if (dir.empty()) {
            run.start_error = "the directory of zul_esxcli_answer is unknown";
        } else {
            run = run_tool(dir + (dir == "/" ? "" : "/") + std::string(command->tool),
                           arguments.args);
        }
        doc = zul::esxcli::document(*command, run);
    }
    if (std::fwrite(doc.data(), 1, doc.size(), stdout) != doc.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zul_esxcli_answer: cannot write the answer: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
