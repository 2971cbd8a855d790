// Running a program without a shell and reading what it prints.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <spawn.h>
#include <string>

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

struct ProgramOptions {
    // Standard input from /dev/null instead of this process's.
    bool stdin_null = false;
    // Bytes of output kept; the rest is still read, so that the program
    // never blocks on a full pipe.
    std::size_t max_output = std::numeric_limits<std::size_t>::max();
};

struct ProgramRun {
    bool started = false;
    // Why it did not start: "no pipe: ERROR", "no spawn actions", or
    // "PATH: ERROR" when posix_spawn failed (spawn_errno then says why).
    std::string start_error;
    int spawn_errno = 0;
    bool lost = false;   // started, but waitpid failed
    bool exited = false; // false: ended by a signal (or lost)
    int status = -1;     // exit status when exited
    int signal = 0;      // the signal that ended it otherwise
    std::string out;     // its standard output, up to max_output bytes
};

// Runs the program at path with argv (argv[0] included; no shell, the
// environment of this process), its standard output read through a pipe
// until it closes, then waits for it.
ProgramRun run_program(const std::string &path, std::span<const std::string> argv,
                       const ProgramOptions &options = {});

} // namespace zul::base
