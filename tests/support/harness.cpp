#include "harness.h"

#include "host/host_sim.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared by hand because unistd.h declares it only under some feature macros; build_env() walks
// it.
extern char **environ;

namespace fs = std::filesystem;

namespace zul::testing {

std::string build_dir() { return ZUL_BUILD_DIR; }
std::string source_dir() { return ZUL_SOURCE_DIR; }
std::string sim_program(std::string_view name) { return build_dir() + "/sim/" + std::string(name); }
std::string esxi_program(std::string_view name) { return build_dir() + "/" + std::string(name); }

TempRoot::TempRoot(bool long_name) {
    std::string base = fs::temp_directory_path().string() + "/zul-test-";
    if (long_name) base += std::string(90, 'r') + "-";
    base += "XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends in a
    // zero.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempRoot::~TempRoot() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Joined as text because the path operator of std::filesystem would drop the root in front of an
// absolute path. Both "/var/log" and "var/log" end up as the root followed by "/var/log".
std::string TempRoot::at(std::string_view host_path) const {
    std::string out = path_;
    if (host_path.empty() || host_path.front() != '/') out += '/';
    out.append(host_path);
    return out;
}

void TempRoot::mkdirs(std::string_view host_path) const { fs::create_directories(at(host_path)); }

// Creates missing parent directories and replaces earlier content. The mode is set by a separate
// chmod, which the process's umask does not reduce.
void TempRoot::write(std::string_view host_path, std::string_view content, int mode) const {
    const fs::path p = at(host_path);
    fs::create_directories(p.parent_path());
    {
        // The inner block closes the stream, so the content is flushed before the mode changes.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

// An empty file gives an empty string; nullopt means that it could not be opened.
std::optional<std::string> TempRoot::read(std::string_view host_path) const {
    std::ifstream f(at(host_path), std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool TempRoot::exists(std::string_view host_path) const {
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link whose target is missing still counts
    // as existing.
    return ::lstat(at(host_path).c_str(), &st) == 0;
}

void TempRoot::remove(std::string_view host_path) const {
    std::error_code ec;
    fs::remove_all(at(host_path), ec);
}

// A final newline adds no empty line: "a\nb\n" gives two entries. Blank lines in between are kept,
// and empty text gives none.
static std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> TempRoot::log_lines() const {
    return split_lines(read("/var/log/syslog.log").value_or(""));
}

std::vector<std::string> TempRoot::log_messages() const {
    std::vector<std::string> out;
    for (const auto &line : log_lines()) {
        // Cuts at the first "]: ", so "name[12]: ready" becomes "ready". A line without that mark
        // is kept whole.
        const auto pos = line.find("]: ");
        out.push_back(pos == std::string::npos ? line : line.substr(pos + 3));
    }
    return out;
}

namespace {

// Inherited variables named in the changes are left out first, then those with a value are
// appended. A change to nullopt therefore removes the variable, and a replaced one does not appear
// twice with its old value.
std::vector<std::string>
build_env(const std::vector<std::pair<std::string, std::optional<std::string>>> &changes) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &[k, v] : changes) {
            if (k == key) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    for (const auto &[k, v] : changes) {
        if (v) env.push_back(k + "=" + *v);
    }
    return env;
}

constexpr unsigned char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};

// True for a 64-bit ELF executable with a program interpreter, that is one
// linked dynamically: valgrind cannot follow the allocator of a static one.
bool dynamic_elf(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    unsigned char header[64] = {};
    // 64 bytes is the full size of a 64-bit ELF header, so a shorter file, or one that cannot be
    // opened, is rejected here.
    if (!f.read(reinterpret_cast<char *>(header), sizeof header)) return false;
    // Byte 4 holds the file class, where 2 stands for 64-bit. The offsets used below are valid for
    // that class only.
    if (std::memcmp(header, kElfMagic, sizeof kElfMagic) != 0 || header[4] != 2) return false;
    // Builds a little-endian number from its highest byte down: the bytes 38 00 give 0x0038, which
    // is 56.
    const auto le = [](const unsigned char *p, int n) {
        std::uint64_t v = 0;
        for (int k = n - 1; k >= 0; --k)
            v = (v << 8) | p[k];
        return v;
    };
    // Where the program header table starts, then the size of one entry and the number of entries.
    const std::uint64_t phoff = le(header + 0x20, 8);
    const std::uint64_t phentsize = le(header + 0x36, 2);
    const std::uint64_t phnum = le(header + 0x38, 2);
    // The type is the first four bytes of an entry, so a smaller entry could not hold it.
    if (phentsize < 4) return false;
    for (std::uint64_t k = 0; k < phnum; ++k) {
        unsigned char type[4] = {};
        f.seekg(static_cast<std::streamoff>(phoff + k * phentsize));
        if (!f.read(reinterpret_cast<char *>(type), sizeof type)) return false;
        if (le(type, 4) == 3) return true; // PT_INTERP
    }
    return false;
}

// ZUL_TEST_WRAPPER (e.g. "valgrind --error-exitcode=99 -q") goes in front of
// the dynamically linked programs of the build tree, split at blanks.
// Scripts, system programs and static programs run as they are.
std::vector<std::string> wrapper_for(const std::string &program,
                                     const std::vector<std::string> &args) {
    std::vector<std::string> words;
    const char *wrapper = std::getenv("ZUL_TEST_WRAPPER");
    if (wrapper == nullptr || program.rfind(build_dir() + "/", 0) != 0) return words;
    // The emulator runs its program under a seccomp filter of its own.
    if (program == host_emulator()) return words;
    // esxcli software resolves every host path with openat2, which valgrind
    // 3.19 answers with ENOSYS; AddressSanitizer checks those runs instead.
    if (program == build_dir() + "/esxcli_sim" &&
        std::find(args.begin(), args.end(), "software") != args.end())
        return words;
    if (!dynamic_elf(program)) return words;
    std::istringstream in(wrapper);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

} // namespace

RunResult run(const std::string &program, const std::vector<std::string> &args,
              const std::vector<std::pair<std::string, std::optional<std::string>>> &env,
              std::chrono::seconds timeout) {
    RunResult result;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;

    std::vector<std::string> argv_s = wrapper_for(program, args);
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = build_env(env);
    std::vector<char *> envp;
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        // The wrapper is looked up on PATH; the program path is absolute.
        ::execvpe(argv[0], argv.data(), envp.data());
        std::fprintf(stderr, "exec %s: %s\n", program.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // Read both pipes until they close, bounded by the timeout.
    std::string out;
    std::string err;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    const auto deadline = t0 + timeout;
    bool killed = false;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (auto &p : fds) {
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buf[4096];
                const ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(p.fd);
                    p.fd = -1;
                    --open_fds;
                } else {
                    (p.fd == out_pipe[0] ? out : err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
    }
    for (auto &p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    result.out = std::move(out);
    result.err = std::move(err);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    if (killed) result.err += "\n[harness: killed after timeout]\n";
    return result;
}

std::vector<std::pair<std::string, std::optional<std::string>>> sim_env(const TempRoot &root,
                                                                        SimClock clock) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"ZUL_SIM_ROOT", root.path()}};
    if (clock == SimClock::fake) {
        env.emplace_back("ZUL_SIM_CLOCK", "fake");
    } else {
        // nullopt removes the variable, so a fake clock set in the environment of the test process
        // does not reach the program.
        env.emplace_back("ZUL_SIM_CLOCK", std::nullopt);
    }
    return env;
}

RunResult run_sim(const TempRoot &root, std::string_view name, const std::vector<std::string> &args,
                  SimClock clock) {
    return run(sim_program(name), args, sim_env(root, clock));
}

std::vector<std::string> recorded_waits(const TempRoot &root) {
    return split_lines(root.read(zul::host::sim::kSleepsFile).value_or(""));
}

std::vector<unsigned> seconds_slept(const TempRoot &root) {
    std::vector<unsigned> out;
    for (const auto &w : recorded_waits(root)) {
        // Entries such as "usleep 20" do not start with this prefix and are skipped.
        if (w.rfind("sleep ", 0) == 0)
            out.push_back(static_cast<unsigned>(std::strtoul(w.c_str() + 6, nullptr, 10)));
    }
    return out;
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero,
// and once more after the last pause. The result can be late by one pause of 10 ms plus the time
// the condition takes.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

Spawned::Spawned(const std::string &dir, const std::string &program,
                 const std::vector<std::string> &args,
                 const std::vector<std::pair<std::string, std::optional<std::string>>> &env) {
    static int serial = 0;
    const std::string base =
        dir + "/.spawned-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    std::vector<std::string> argv_s = wrapper_for(program, args);
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(argv_s.size() + 1);
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = build_env(env);
    std::vector<char *> envp;
    envp.reserve(env_s.size() + 1);
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || devnull < 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::dup2(devnull, 0);
        ::execvpe(argv[0], argv.data(), envp.data());
        std::fprintf(stderr, "exec %s: %s\n", program.c_str(), std::strerror(errno));
        ::_exit(127);
    }
}

Spawned::~Spawned() {
    // A limit of zero kills a child that is still running at once. It has to be reaped before its
    // output files are unlinked.
    if (pid_ > 0) (void)wait(std::chrono::seconds(0));
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

void Spawned::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

// Gives the full result once; afterwards pid_ is -1 and a further call returns a default result.
RunResult Spawned::wait(std::chrono::seconds timeout) {
    RunResult result;
    if (pid_ <= 0) return result;
    int status = 0;
    const pid_t pid = pid_;
    // WNOHANG makes waitpid return at once, 0 while the child still runs, so that wait_for() can
    // enforce the limit.
    const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid_ = -1;
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // With a zero timeout the kill is what the caller asked for, so no note is added.
    if (!ended && timeout.count() > 0) result.err += "\n[harness: killed after timeout]\n";
    return result;
}

std::string Spawned::err_text() const { return read_file(err_path_); }

std::string host_emulator() { return build_dir() + "/qexo_host"; }

RunResult run_shipped(const TempRoot &root, const std::string &program,
                      const std::vector<std::string> &args) {
    // Words before "--" are options of the emulator; the program and its own arguments follow it.
    std::vector<std::string> words = {"--root", root.path(), "--fake-clock", "--", program};
    words.insert(words.end(), args.begin(), args.end());
    return run(host_emulator(), words);
}

RunResult run_built(Build build, const TempRoot &root, std::string_view name,
                    const std::vector<std::string> &args) {
    if (build == Build::sim) return run_sim(root, name, args);
    return run_shipped(root, esxi_program(name), args);
}

// Empty text means that the programs can run; otherwise it is the reason why not. The probe runs
// once per test process and later calls reuse the answer.
const std::string &shipped_unavailable() {
    static const std::string why = [] {
        if (::access(host_emulator().c_str(), X_OK) != 0) return host_emulator() + " is not built";
        const RunResult r = run(host_emulator(), {"--probe"});
        if (r.status == 0) return std::string();
        std::string text = r.err.empty() ? "qexo_host --probe failed" : r.err;
        // Trailing newlines are cut so that the reason reads as one piece of text.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return "shipped programs cannot run here: " + text;
    }();
    return why;
}

// Removes a leftover pid file before the fork, because the wait below would take an old one as
// proof that the new process is up.
SimProcess::SimProcess(const TempRoot &root, const std::vector<std::string> &args)
    : root_(root), err_path_(root.path() + "/.qexo_sim.stderr") {
    ::unlink(root_.at("/qexo/qexo_sim.pid").c_str());
    std::vector<std::string> argv_s = {build_dir() + "/qexo_sim", "--root", root.path()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Error output goes to a file that stderr_text() can read while the process runs as well
        // as after it.
        if (err >= 0) ::dup2(err, 2);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Wait up to 10 seconds for the pid file (written once all sockets listen).
    for (int i = 0; i < 1000; ++i) {
        if (root_.exists("/qexo/qexo_sim.pid")) {
            started_ = true;
            return;
        }
        int status = 0;
        // The process ended before it wrote its pid file, and this call has already reaped it. If
        // the wait runs out instead, pid_ is kept so that the destructor still stops the child.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SimProcess::~SimProcess() {
    if (pid_ > 0) stop();
}

// Asks the process to end and blocks until it has. Returns its exit status, or -1 when there was
// no child left or a signal ended it.
int SimProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGKILL cannot be caught, so the process ends without any cleanup of its own, unlike with
// stop().
void SimProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string SimProcess::stderr_text() const {
    std::ifstream f(err_path_);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> packet_log(const TempRoot &root) {
    return split_lines(root.read("/qexo/packets.log").value_or(""));
}

std::vector<std::string> nvram_lines(const TempRoot &root) {
    std::vector<std::string> out;
    for (auto &l : split_lines(root.read("/qexo/nvram").value_or(""))) {
        // Blank lines and lines that start with '#' are not variables and are left out.
        if (!l.empty() && l[0] != '#') out.push_back(l);
    }
    return out;
}

std::string hex(const void *data, std::size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    // Read as unsigned so that bytes from 0x80 up give table indexes from 0 to 15; 0xdc gives 'd'
    // from the upper half, then 'c'.
    const auto *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string hex(std::string_view bytes) { return hex(bytes.data(), bytes.size()); }
std::string hex(const std::vector<unsigned char> &bytes) { return hex(bytes.data(), bytes.size()); }

} // namespace zul::testing
