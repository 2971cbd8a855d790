// The management processor's channel driver as the esxi programs meet it,
// carried out for a program under the seccomp filter: the opens of the
// channel devices and the driver request, answered through the listener;
// the replies come from qexo_sim serving the same host root.
#pragma once

#include "base/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <linux/seccomp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qexo_host {

class Driver {
  public:
    // root: the host root whose vmfs/devices/char/vmkdriver qexo_sim serves.
    // fake_clock: the program's sleeps are answered here (see answer()).
    // timeout: how long a send to or a receive from qexo_sim may wait (the
    // sim build's five seconds unless a test asks for less).
    Driver(const std::string &root, bool fake_clock, std::chrono::milliseconds timeout);

    // Answers one notification of the listener, at once or by leaving work
    // that progress() finishes; it never waits. An open of a channel device
    // instance gets a descriptor connected to qexo_sim's instance (or fails
    // as on a host: EBUSY while the instance is held, ENOENT without the
    // simulator); the descriptor itself holds the instance, so the
    // program's last close of it frees the instance at once, as a host's
    // driver does. The driver request 0x100 on such a descriptor gets the
    // next reply; it waits for it as long as timeout, then fails with EAGAIN
    // and the handle answers no more (EIO), as in the sim build. Every other
    // call goes on untouched.
    // A request whose caller is gone when its reply comes (interrupted by a
    // signal, or stopped and restarted) writes nothing into the program: the
    // reply is kept for the next request on the same descriptor. (With
    // SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV only a fatal signal ends such a
    // wait; the check covers kernels without it.)
    // On the fake clock a sleep (nanosleep, clock_nanosleep) returns at once
    // and is recorded as the sim build's fake clock records it: "sleep N"
    // for whole seconds, else "usleep N" in microseconds (at most the
    // largest long long), one line appended to ROOT/var/run/sleeps; a
    // whole-second sleep returns only once ROOT/var/run/sleeps.hold is gone.
    //
    // Differences from a host that remain, and why:
    // - A driver request with no packet written waits for a reply where the
    //   sim seam, counting its writes, fails at once (ENODATA): the program's
    //   writes go to the socket without a notification, so none is counted.
    // - The clock reads of a fake-clock run are not moved on by the time
    //   slept: they need no system call, so none reaches the listener.
    // - An open finds qexo_sim's queue of connections full (a stalled
    //   simulator) fails at once with EAGAIN where the sim seam waits.
    // - The view's directories that lead to the host paths (/, /etc, /opt,
    //   /var, /vmfs, /dev and so on, see view.h) hold symbolic links into
    //   /.host, this machine's tree, where a host has the entries
    //   themselves: lstat of /etc/passwd shows a link. The programs open
    //   and stat what they use, which follows the links. An overlay of
    //   this machine's / would keep real entries, but not the file systems
    //   mounted inside it (/dev, /proc, /run and what else a machine has),
    //   each of which would need its own bind or, where a host path lies
    //   in it (/dev/log), its own overlay, which a user namespace makes
    //   lose its device files; the links serve every directory alike.
    void answer(int listener, const seccomp_notif &notif);

    // The descriptors the pending work waits on (appended to fds) and how
    // long the loop may wait before progress() must run (-1: until one of
    // them or another descriptor is ready).
    int add_waits(std::vector<pollfd> &fds) const;

    // Carries the pending work on; run after every poll pass.
    void progress(int listener);

  private:
    using Clock = std::chrono::steady_clock;

    // What the driver keeps of a channel descriptor between requests.
    struct Handle {
        pid_t pid = 0; // where it was placed: dropped once that is closed
        int target_fd = -1;
        // A receive timed out: a late reply would answer the next request.
        bool desynced = false;
        // A reply received for a caller that was gone: the next request's.
        std::optional<std::vector<unsigned char>> unclaimed;
    };
    struct Request {
        std::uint64_t id = 0;
        pid_t pid = 0;
        std::uint64_t buffer = 0;
        ino_t key = 0;
        zul::base::UniqueFd sock; // the program's descriptor, fetched
        Clock::time_point deadline;
    };

    void open_device(int listener, const seccomp_notif &notif, int instance, int flags);
    void driver_request(int listener, const seccomp_notif &notif);
    void fake_sleep(int listener, const seccomp_notif &notif);
    // Serves the first waiting request on its socket; false: nothing came.
    bool receive(int listener, Request &r);
    // Writes reply into the caller's buffer and answers it; a caller gone
    // leaves the reply to the handle's next request.
    void deliver(int listener, const Request &r, std::vector<unsigned char> reply);
    bool held() const;
    // Drops the handles whose descriptor the program has closed.
    void forget_closed();

    std::string root_;
    bool fake_clock_ = false;
    std::chrono::milliseconds timeout_;
    std::map<ino_t, Handle> handles_;
    std::vector<Request> requests_;     // in the order they came
    std::vector<std::uint64_t> sleeps_; // held whole-second sleeps
};

} // namespace qexo_host
