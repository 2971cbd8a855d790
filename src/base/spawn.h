// Running a program without a shell and reading what it prints.
#pragma once

#include "base/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zul::base {

// Owns a posix_spawn file-actions object, destroyed once; move-only. The
// object sits on the heap so that a move never copies it.
class SpawnActions {
  public:
    SpawnActions();
    bool ok() const { return actions_ != nullptr; }
    posix_spawn_file_actions_t *get() { return actions_.get(); }

  private:
    struct Destroy {
        void operator()(posix_spawn_file_actions_t *actions) const;
    };
    std::unique_ptr<posix_spawn_file_actions_t, Destroy> actions_;
};

// The same for a posix_spawn attributes object.
class SpawnAttributes {
  public:
    SpawnAttributes();
    bool ok() const { return attr_ != nullptr; }
    posix_spawnattr_t *get() { return attr_.get(); }

  private:
    struct Destroy {
        void operator()(posix_spawnattr_t *attr) const;
    };
    std::unique_ptr<posix_spawnattr_t, Destroy> attr_;
};

// The steps of a run at which ProgramOptions::at_step is called.
enum class SpawnStep {
    before_spawn, // the pipes are made, nothing is started
    spawned,      // posix_spawn returned: the program (with a guard: the guard) runs
    running,      // with a guard: the guard said that the program runs
    ended,        // the program's end is known; with a guard, its group not ended yet
    reaped,       // nothing of the run is left to end or reap
};

using SpawnStepHook = void (*)(SpawnStep step);

struct ProgramOptions {
    // Standard input from /dev/null instead of this process's.
    bool stdin_null = false;
    // A process group of its own, so that whatever it starts is ended with
    // it: every kill goes to the whole group. Always so with a guard.
    bool own_group = false;
    // The time from the start within which the program must have closed
    // its output and exited; then it is killed (SIGKILL). None: no limit.
    std::optional<std::chrono::milliseconds> deadline;
    // Standard error into the same pipe as standard output, for programs
    // whose complaint is the answer.
    bool stderr_too = false;
    // Bytes of output kept; the rest is still read, so that the program
    // never blocks on a full pipe.
    std::size_t max_output = std::numeric_limits<std::size_t>::max();
    // The path of the guard (zul_spawn_guard, base/guard.h) that starts
    // the program in a group of its own and outlives this process: when
    // this process ends, however it ends (SIGKILL included), or the run is
    // over, the guard ends the program's group, and it keeps the deadline
    // too. The guard has a group of its own as well, so that a kill of
    // this process's group (a tool's, ended by its own caller's guard)
    // leaves it to end the program's. Empty: no guard.
    std::string guard;
    // Called at each step of the spawn (SpawnStep), for tests that stop
    // the caller there; none: no calls.
    SpawnStepHook at_step = nullptr;
};

// How a run ended. Every reader of a run switches over all of these.
enum class Ending {
    not_started, // the pipe, the spawn's set-up or posix_spawn itself failed
    exited,      // it exited: status
    signalled,   // a signal ended it: signal
    timed_out,   // the deadline passed: it was killed (with its group)
    lost,        // waiting for it failed (error): how it ended is unknown
};

struct ProgramRun {
    Ending ending = Ending::not_started;
    int status = 0; // exited: the exit status
    int signal = 0; // signalled: the signal
    // not_started: the error of the call that failed; lost: waitpid's.
    int error = 0;
    // not_started: what failed, "PATH: ERROR" when posix_spawn did.
    std::string start_error;
    // timed_out: the deadline that passed.
    std::chrono::milliseconds deadline{0};
    std::string out; // its standard output, up to max_output bytes

    bool started() const { return ending != Ending::not_started; }
};

// A started program whose standard output is read through a pipe, within
// the options' deadline. Move-only; the destructor ends a program that is
// still there: SIGKILL to it (to its group with own_group) before the wait,
// so that nothing it started outlives its reader; under a guard, the
// guard is told to end the group and then reaped (a guard that does not
// end is killed, after the program's group).
class Child {
  public:
    // Runs the program at path with argv (argv[0] included; no shell, the
    // environment of this process). started() says whether it runs;
    // otherwise finish() gives why not.
    Child(const std::string &path, std::span<const std::string> argv,
          const ProgramOptions &options);
    ~Child();
    Child(Child &&other) noexcept;
    Child &operator=(Child &&) = delete;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return started_; }
    // Whether the deadline passed (the ending stays once finish() gave
    // the run away).
    bool expired() const { return run_.ending == Ending::timed_out; }

    // Up to n bytes of output: their count, 0 at the end of the output or
    // once the deadline passed (the program is ended then), -1 on a read
    // error. An end of the output found past the deadline is the deadline
    // passing: expired() says so.
    long read(char *buf, std::size_t n);

    // Stops reading, waits for the end within the deadline (killing the
    // program when it passes) and says how it ended; out stays empty.
    ProgramRun finish();

  private:
    void kill_and_reap();
    // The guard's first word: whether the program runs.
    void await_start(const std::string &path, const std::string &guard);
    // finish() under a guard: the guard's word on the program's end.
    void await_guarded_end();
    void step(SpawnStep s) const {
        if (at_step_ != nullptr) at_step_(s);
    }

    UniqueFd out_;
    // Under a guard: the write end of the pipe it watches (closed: the run
    // is over), and the read end of its reports.
    UniqueFd life_;
    UniqueFd reports_;
    pid_t pid_ = -1;     // the program, or its guard
    pid_t program_ = -1; // under a guard: the program, as the guard said
    bool own_group_ = false;
    bool guarded_ = false;
    SpawnStepHook at_step_ = nullptr;
    bool started_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    ProgramRun run_; // the failure to start, or the ending once known
};

// Runs the program with a Child, keeps up to max_output bytes of what it
// prints and gives how it ended.
ProgramRun run_program(const std::string &path, std::span<const std::string> argv,
                       const ProgramOptions &options = {});

// A program that waits for its children must not have inherited an
// ignored SIGCHLD: the kernel would reap them itself and every wait would
// fail. Restores the default disposition.
void restore_child_signal();

// The folder of the running program, where the programs it starts (its
// tools, the guard) sit beside it: from /proc/self/exe, else from argv0
// when that names a path. No trailing slash ("/" for the root); "" when
// unknown.
std::string own_directory(const char *argv0 = nullptr);
// The path of the program name in the folder dir, as own_directory gives it.
std::string path_in(const std::string &dir, std::string_view name);

} // namespace zul::base
