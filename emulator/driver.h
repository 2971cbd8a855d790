// The management processor's channel driver as the esxi programs meet it,
// carried out for a program under the seccomp filter: the opens of the
// channel devices and the driver request, answered through the listener;
// the replies come from qexo_sim serving the same host root.
#pragma once

#include "base/unique_fd.h"

#include <linux/seccomp.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qexo_host {

class Driver {
  public:
    // root: the host root whose vmfs/devices/char/vmkdriver qexo_sim serves.
    // fake_clock: the program's sleeps are answered here (see answer()).
    Driver(const std::string &root, bool fake_clock);

    // Answers one notification of the listener: an open of a channel device
    // instance gets a descriptor connected to qexo_sim's instance (or fails
    // as on a host: EBUSY while the instance is held, ENOENT without the
    // simulator), the driver request 0x100 on such a descriptor the next
    // reply; every other call goes on untouched. On the fake clock a sleep
    // (nanosleep, clock_nanosleep) returns at once and is recorded as the
    // sim build's fake clock records it: "sleep N" for whole seconds, else
    // "usleep N" in microseconds, one line appended to ROOT/var/run/sleeps;
    // a whole-second sleep returns only once ROOT/var/run/sleeps.hold is gone.
    // Two differences from the sim build remain: a driver request with no
    // packet written waits for a reply (up to five seconds, then the handle
    // answers no more) where the sim seam, counting its writes, fails at
    // once; and the clock reads of a fake-clock run are not moved on by the
    // time slept (they need no system call, so none reaches the listener).
    void answer(int listener, const seccomp_notif &notif);

  private:
    struct Handle {
        int instance = -1;
        zul::base::UniqueFd sock; // the same socket the program holds
        zul::base::UniqueFd lock; // the instance's exclusive hold
        pid_t pid = 0;
        int target_fd = -1;
        ino_t ino = 0;
        dev_t dev = 0;
        // A receive timed out: a late reply would answer the next request.
        bool desynced = false;
    };

    void open_device(int listener, const seccomp_notif &notif, int instance, int flags);
    void driver_request(int listener, const seccomp_notif &notif);
    void fake_sleep(int listener, const seccomp_notif &notif);
    // Drops the handles whose descriptor the program has closed.
    void forget_closed();

    std::string root_;
    bool fake_clock_ = false;
    zul::base::UniqueFd device_dir_;
    std::string canonical_device_dir_;
    std::vector<Handle> handles_;
};

} // namespace qexo_host
