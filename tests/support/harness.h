// Test harness: temporary host roots, a qexo_sim process, and running the
// built programs with their output captured.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zul::testing {

// Directory of the build tree ("build"), holding qexo_sim, the esxi
// programs and sim/ with the sim programs.
std::string build_dir();
std::string source_dir();
// The whole content of the file at path (empty when it cannot be read).
std::string read_file(const std::string &path);
// The program of the sim build (build/sim/NAME) or of the esxi build.
std::string sim_program(std::string_view name);
std::string esxi_program(std::string_view name);

// A fresh directory under the temporary directory, removed with its
// contents at the end. With a long name the path is longer than a Unix
// socket path can hold.
class TempRoot {
  public:
    explicit TempRoot(bool long_name = false);
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    // host path ("/etc/vmware/snmp.xml") to its place under the root.
    std::string at(std::string_view host_path) const;

    void mkdirs(std::string_view host_path) const;
    void write(std::string_view host_path, std::string_view content, int mode = 0644) const;
    std::optional<std::string> read(std::string_view host_path) const;
    bool exists(std::string_view host_path) const;
    void remove(std::string_view host_path) const;
    // The lines of /var/log/syslog.log (without line ends).
    std::vector<std::string> log_lines() const;
    // The messages of those lines, without "facility.priority ident[pid]: ".
    std::vector<std::string> log_messages() const;

  private:
    std::string path_;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;      // exit status, or -1 when killed by a signal
    int signal = 0;       // the signal that ended it
    double seconds = 0.0; // wall time
};

// Runs program with args; env entries are added to (or override) the
// environment; an entry with an empty value of nullopt removes the variable.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const std::vector<std::pair<std::string, std::optional<std::string>>> &env = {},
              std::chrono::seconds timeout = std::chrono::seconds(60));

// Expects exactly out and status on the run, and err as a part of its
// standard error (an empty err: nothing at all on standard error).
void expect_output(const RunResult &r, std::string_view out, int status, std::string_view err);

// The clock a sim program runs on. Fake: its waits return at once and are
// recorded under the root (ROOT/var/run/sleeps), so that a test asserts the
// waits instead of waiting for them.
enum class SimClock { fake, real };

// The environment of a sim program on root: ZUL_SIM_ROOT, and ZUL_SIM_CLOCK
// for the fake clock.
std::vector<std::pair<std::string, std::optional<std::string>>>
sim_env(const TempRoot &root, SimClock clock = SimClock::fake);

// Runs a sim program with sim_env(root, clock).
RunResult run_sim(const TempRoot &root, std::string_view name, const std::vector<std::string> &args,
                  SimClock clock = SimClock::fake);

// The waits of the fake-clock runs on root so far ("sleep 1", "usleep 100"),
// and the whole-second ones alone, in seconds.
std::vector<std::string> recorded_waits(const TempRoot &root);
std::vector<unsigned> seconds_slept(const TempRoot &root);

// Polls cond every 10 ms until it holds or limit has passed; whether it held.
// For waiting on another process, not for timing it.
bool wait_for(const std::function<bool()> &cond,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// A program started in the background, its output going to files in dir (so
// that processes it leaves behind hold no pipe of the test open).
class Spawned {
  public:
    Spawned(const std::string &dir, const std::string &program,
            const std::vector<std::string> &args,
            const std::vector<std::pair<std::string, std::optional<std::string>>> &env = {});
    ~Spawned();
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;

    pid_t pid() const { return pid_; }
    // Sends sig (the process is still reaped by wait or the destructor).
    void signal(int sig) const;
    // Waits for the end (at most timeout, then SIGKILL) and gives what it
    // wrote and its status.
    RunResult wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    // What it wrote on standard error so far.
    std::string err_text() const;

  private:
    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
};

// The two builds of the programs a run can use on a host root: the sim
// build, or the esxi build (the programs as shipped) run through the host
// emulator qexo_host, which gives them the same host root and qexo_sim.
enum class Build { sim, shipped };

std::string host_emulator(); // build/qexo_host

// Runs program (a path) through qexo_host on the host root, on the fake
// clock: its sleeps return at once and are recorded in ROOT/var/run/sleeps.
RunResult run_shipped(const TempRoot &root, const std::string &program,
                      const std::vector<std::string> &args);
// Runs the program NAME of that build on the host root.
RunResult run_built(Build build, const TempRoot &root, std::string_view name,
                    const std::vector<std::string> &args);
// Why shipped programs cannot run on this machine (one line), or "" when
// they can: qexo_host needs mount namespaces and seccomp user notification.
const std::string &shipped_unavailable();

// A running qexo_sim serving a host root.
class SimProcess {
  public:
    // Starts build/qexo_sim --root ROOT ARGS and waits until its pid file
    // appears. started() tells whether that happened.
    SimProcess(const TempRoot &root, const std::vector<std::string> &args = {});
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    // SIGTERM and wait; the exit status (or -1).
    int stop();
    // SIGKILL and wait.
    void kill();
    // What the simulator printed on standard error so far.
    std::string stderr_text() const;

  private:
    const TempRoot &root_;
    pid_t pid_ = -1;
    bool started_ = false;
    std::string err_path_;
};

// Lines of DIR/qexo/packets.log, and the NVRAM file's NAME=HEX lines.
std::vector<std::string> packet_log(const TempRoot &root);
std::vector<std::string> nvram_lines(const TempRoot &root);

// Hex text of bytes, lower case, no blanks.
std::string hex(const void *data, std::size_t len);
std::string hex(std::string_view bytes);
std::string hex(const std::vector<unsigned char> &bytes);

} // namespace zul::testing
