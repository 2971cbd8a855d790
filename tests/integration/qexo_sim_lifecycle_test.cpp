// The qexo_sim process's life on a host root: one simulator a root (its
// lock), what it removes at start and at the end, the NVRAM file's size
// limit, and ending with its parent.
#include "base/unique_fd.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using zul::testing::run;
using zul::testing::SimProcess;
using zul::testing::Spawned;
using zul::testing::TempRoot;
using zul::testing::wait_for;

// Runs real qexo_sim processes on temporary roots and judges them from outside, by exit status,
// error text, pid and lock files and the sockets of instances 0 to 15. The pid file is the signal
// the tests wait on: its appearance means that a simulator is serving, its removal that the
// sockets are already gone. SimProcess covers a simulator meant to come up, run one meant to
// refuse, Spawned several at once, and Parent one whose parent is to be killed. Each test uses its
// own root, since a root admits one simulator.
constexpr const char *kDeviceDir = "/vmfs/devices/char/vmkdriver";
constexpr std::size_t kMaxNvramFileSize = 1048576; // as qexo_sim --help says

std::string qexo_sim() { return zul::testing::build_dir() + "/qexo_sim"; }

std::string instance(int i) {
    return std::string(kDeviceDir) + "/mpchan-d0ccb" + std::to_string(i);
}

// Tells only that a socket file exists, which also holds for an instance that is held or has no
// listener; listens below needs a process behind it. lstat does not follow a link.
bool is_socket(const TempRoot &root, int i) {
    struct stat st {};
    return ::lstat(root.at(instance(i)).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Signal 0 delivers nothing and only asks whether the process exists.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether nobody holds the lock on the root: qexo_sim empties the lock file
// just before it lets the lock go, so an empty file alone does not say so.
bool lock_is_free(const TempRoot &root) {
    const zul::base::UniqueFd fd(
        ::open(root.at("/qexo/qexo_sim.lock").c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Whether a connection to the instance socket is accepted.
bool listens(const TempRoot &root, int i) {
    // The address goes through this descriptor as /proc/self/fd/N/..., which keeps it short enough
    // for sun_path however long the root is. The descriptor must therefore stay open until connect
    // has returned.
    const int dir = ::open(root.at(kDeviceDir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/mpchan-d0ccb%d", dir, i);
    // The type has to match the listener's, or connect fails although the socket is served.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    ::close(dir);
    return ok;
}

TEST(QexoSimLock, SecondSimulatorIsRefusedNamingTheHolder) {
    TempRoot root;
    // Instance 0 is held by the simulator itself, so below it is checked only as a socket file,
    // and the connection is tried on instance 1.
    SimProcess first(root, {"--hold", "0"});
    ASSERT_TRUE(first.started()) << first.stderr_text();
    const std::string pid = std::to_string(first.pid());
    EXPECT_EQ(root.read("/qexo/qexo_sim.lock"), pid + "\n");

    const auto r = run(qexo_sim(), {"--root", root.path()}, {}, std::chrono::seconds(20));
    // A root already in use gives status 1; an oversized NVRAM file, further down, gives 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qexo_sim: " + root.path() + " is served by qexo_sim process " + pid +
                         " (it holds " + root.path() + "/qexo/qexo_sim.lock); stop it with: kill " +
                         pid + "\n");
    // The refused one touched nothing of the first's: its sockets (the held
    // one included), pid file and lock file stay.
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(is_socket(root, i)) << i;
    EXPECT_TRUE(listens(root, 1));
    EXPECT_EQ(root.read("/qexo/qexo_sim.pid"), pid + "\n");
    EXPECT_EQ(root.read("/qexo/qexo_sim.lock"), pid + "\n");

    EXPECT_EQ(first.stop(), 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_FALSE(is_socket(root, i)) << i;
    EXPECT_FALSE(root.exists("/qexo/qexo_sim.pid"));
    // An empty text is not the same as a missing file, for which read gives an empty optional.
    EXPECT_EQ(root.read("/qexo/qexo_sim.lock"), "") << "the lock file stays, without a holder";
}

TEST(QexoSimLock, SimultaneousStartsBringUpOne) {
    TempRoot root;
    constexpr int kStarts = 12;
    // Enough processes to make their starts overlap; which one wins is left open, and the pid file
    // decides it.
    std::vector<std::unique_ptr<Spawned>> sims;
    sims.reserve(kStarts);
    for (int i = 0; i < kStarts; ++i) {
        sims.push_back(std::make_unique<Spawned>(root.path(), qexo_sim(),
                                                 std::vector<std::string>{"--root", root.path()}));
    }
    // One comes up; every other one ends, refused.
    ASSERT_TRUE(wait_for([&] { return root.exists("/qexo/qexo_sim.pid"); }));
    const std::string serving = *root.read("/qexo/qexo_sim.pid");
    Spawned *server = nullptr;
    for (auto &s : sims) {
        // The pid file ends with a line end, so it is added before comparing.
        if (std::to_string(s->pid()) + "\n" == serving) {
            server = s.get();
            continue;
        }
        // Waiting for every loser here means that the checks after the loop see what they left
        // behind.
        const auto r = s->wait(std::chrono::seconds(20));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(" is served by "), std::string::npos) << r.err;
    }
    ASSERT_NE(server, nullptr) << "the pid file names none of them: " << serving;
    // The losers have all ended by now, so an unchanged pid file shows that none of them replaced
    // or removed it.
    EXPECT_EQ(root.read("/qexo/qexo_sim.pid"), serving);
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(listens(root, i)) << i;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait().status, 0);
}

TEST(QexoSimLock, SocketServedWithoutTheLockIsLeftAlone) {
    TempRoot root;
    root.mkdirs(kDeviceDir);
    // Another program listening at instance 3 (the path is short enough
    // for a socket address under the temporary directory).
    const std::string path = root.at(instance(3));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes the NUL as well.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int other = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Nothing here accepts. A connect succeeds once it is queued, so the backlog has to have room
    // for every probe made in this test, or a blocking connect would wait.
    ASSERT_EQ(::listen(other, 4), 0);

    const auto r = run(qexo_sim(), {"--root", root.path()}, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    // Without a pid file there is no process to name, so the message stops here.
    EXPECT_EQ(r.err, "qexo_sim: " + root.at(instance(3)) + " is served by another process\n");
    EXPECT_TRUE(listens(root, 3));

    // With a pid file that names a live process, that process is named.
    root.write("/qexo/qexo_sim.pid", std::to_string(::getpid()) + "\n");
    // The pid file now names this test process, which is alive and does own the socket.
    const auto named = run(qexo_sim(), {"--root", root.path()}, {}, std::chrono::seconds(20));
    EXPECT_EQ(named.status, 1);
    const std::string me = std::to_string(::getpid());
    EXPECT_EQ(named.err, "qexo_sim: " + root.at(instance(3)) + " is served by another process (" +
                             root.path() + "/qexo/qexo_sim.pid names process " + me +
                             "; stop it with: kill " + me + ")\n");
    EXPECT_TRUE(listens(root, 3));
    ::close(other);
}

TEST(QexoSimStart, StaleTemporariesAreRemovedOthersKept) {
    TempRoot root;
    // A temporary is the file's name, a dot and exactly six letters or digits, the form mkstemp
    // gives.
    const std::vector<std::string> stale = {"/qexo/nvram.Ab3dE9", "/qexo/nvram.000000",
                                            "/qexo/qexo_sim.pid.zZ9aQ1"};
    // Each name misses that form in one way: a suffix of four, seven or three characters, a '-'
    // among the six, or another base name.
    const std::vector<std::string> kept = {"/qexo/nvram.keep", "/qexo/nvram.Ab3dE9x",
                                           "/qexo/nvram.Ab-dE9", "/qexo/other.Ab3dE9",
                                           "/qexo/nvram.bak"};
    for (const auto &p : stale)
        root.write(p, "VQHVM8=2c01\n");
    for (const auto &p : kept)
        root.write(p, "x");
    root.write("/qexo/nvram", "VQHVM6=01\n");
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    for (const auto &p : stale)
        EXPECT_FALSE(root.exists(p)) << p;
    for (const auto &p : kept)
        EXPECT_EQ(root.read(p), "x") << p;
    // The stale files held VQHVM8, so finding only VQHVM6 shows that none of them was taken for
    // the settings.
    EXPECT_EQ(zul::testing::nvram_lines(root), std::vector<std::string>{"VQHVM6=01"});
}

TEST(QexoSimStart, NvramFileBeyondTheLimitIsRefused) {
    struct Case {
        std::size_t size;
        int status;
    };
    // The limit itself is still accepted and one byte more is refused.
    for (const Case c : {Case{kMaxNvramFileSize, 0}, Case{kMaxNvramFileSize + 1, 2},
                         Case{8 * kMaxNvramFileSize, 2}}) {
        TempRoot root;
        // Comment lines of 64 bytes, then a variable, filling the size.
        const std::string variable = "VQHVM8=2c010000\n";
        std::string text;
        // Adds a line only while the variable still fits after it. For 1048576 bytes that gives
        // 16383 lines, or 1048512 bytes.
        while (text.size() + 64 + variable.size() <= c.size)
            text += "#" + std::string(62, 'c') + "\n";
        // Empty lines fill the gap exactly: 1048576 - 1048512 - 16 leaves 48, and the case one
        // byte larger gets 49.
        text += std::string(c.size - text.size() - variable.size(), '\n');
        text += variable;
        ASSERT_EQ(text.size(), c.size);
        root.write("/qexo/nvram", text);
        if (c.status == 0) {
            SimProcess sim(root);
            EXPECT_TRUE(sim.started()) << c.size << ": " << sim.stderr_text();
            EXPECT_EQ(sim.stop(), 0);
            continue;
        }
        const auto r = run(qexo_sim(), {"--root", root.path()}, {}, std::chrono::seconds(20));
        EXPECT_EQ(r.status, 2) << c.size;
        EXPECT_EQ(r.err, "qexo_sim: " + root.path() + "/qexo/nvram is larger than 1048576 bytes\n");
        // A refused start must neither cut nor rewrite the file, and it ends before any socket is
        // made.
        EXPECT_EQ(root.read("/qexo/nvram")->size(), c.size) << "left as it was";
        EXPECT_FALSE(is_socket(root, 0));
    }
}

// A parent process that starts the simulator and waits to be killed.
class Parent {
  public:
    // Forks twice: the test process starts the parent, whose id is kept in pid_, and the parent
    // starts the simulator. The simulator is thus no child of the test, which can learn its id
    // only from the pid file.
    explicit Parent(const TempRoot &root, const std::vector<std::string> &extra) {
        std::vector<std::string> argv_s = {qexo_sim(), "--root", root.path()};
        argv_s.insert(argv_s.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            // The simulator inherits these descriptors, so its output does not mix with the
            // test's.
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            // Taken after the fork, since before it this would be the test's own id.
            const pid_t me = ::getpid();
            // PARENT in an argument stands for this process's id.
            for (auto &a : argv_s) {
                // The search is case-sensitive, so plain --exit-with-parent stays as it is, while
                // --exit-with-parent=PARENT ends in a number such as 4711. The 6 is the length of
                // PARENT.
                if (const auto at = a.find("PARENT"); at != std::string::npos) {
                    a.replace(at, 6, std::to_string(me));
                }
            }
            if (::fork() == 0) {
                // These pointers lead into argv_s, which must not change before execv; the list
                // has to end with a null pointer.
                std::vector<char *> argv;
                argv.reserve(argv_s.size() + 1);
                for (auto &a : argv_s)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            // pause returns after a handled signal, hence the loop. The forked copy must never
            // leave the constructor, or it would go on running the tests.
            for (;;)
                ::pause();
        }
    }
    ~Parent() { kill(); }
    // Two owners of one pid_ would both kill and reap it.
    Parent(const Parent &) = delete;
    Parent &operator=(const Parent &) = delete;

    void kill() {
        // After a failed fork pid_ is -1, and kill(-1, SIGKILL) would reach every process the user
        // may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Makes the destructor do nothing after an explicit kill, when the id may already belong
        // to another process.
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

TEST(QexoSimParent, EndsWhenItsParentIsKilled) {
    for (const char *form : {"--exit-with-parent", "--exit-with-parent=PARENT"}) {
        TempRoot root;
        Parent parent(root, {form});
        ASSERT_TRUE(wait_for([&] { return root.exists("/qexo/qexo_sim.pid"); })) << form;
        const pid_t sim = std::stoi(*root.read("/qexo/qexo_sim.pid"));
        EXPECT_TRUE(alive(sim));
        parent.kill();
        // It ends as on SIGTERM: sockets and pid file removed, lock released.
        EXPECT_TRUE(wait_for([&] { return !root.exists("/qexo/qexo_sim.pid"); })) << form;
        for (int i = 0; i < 16; ++i)
            EXPECT_FALSE(is_socket(root, i)) << form << " " << i;
        EXPECT_TRUE(wait_for([&] { return lock_is_free(root); })) << form;
        EXPECT_EQ(root.read("/qexo/qexo_sim.lock"), "") << form;
        SimProcess next(root);
        EXPECT_TRUE(next.started()) << next.stderr_text();
    }
}

TEST(QexoSimParent, WithoutTheOptionItOutlivesItsParent) {
    TempRoot root;
    Parent parent(root, {});
    ASSERT_TRUE(wait_for([&] { return root.exists("/qexo/qexo_sim.pid"); }));
    const pid_t sim = std::stoi(*root.read("/qexo/qexo_sim.pid"));
    parent.kill();
    // kill has already reaped the parent, so this connection is answered by a simulator that has
    // outlived it.
    EXPECT_TRUE(listens(root, 0));
    ::kill(sim, SIGTERM);
    // Nothing else ends this simulator, so the test stops it and waits before the root goes away.
    EXPECT_TRUE(wait_for([&] { return !root.exists("/qexo/qexo_sim.pid"); }));
}

TEST(QexoSimParent, AParentThatHasEndedIsRefused) {
    // A process that is certainly not qexo_sim's parent: one that has ended.
    const pid_t gone = ::fork();
    // _exit skips the exit handlers and buffers copied from the test process. Once waitpid has
    // reaped the child, its id names no process of this test.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    TempRoot root;
    const auto r =
        run(qexo_sim(), {"--root", root.path(), "--exit-with-parent=" + std::to_string(gone)}, {},
            std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qexo_sim: the parent process " + std::to_string(gone) + " has already ended\n");
    // The parent is checked before anything is set up, so neither a pid file nor a socket appears.
    EXPECT_FALSE(root.exists("/qexo/qexo_sim.pid"));
    EXPECT_FALSE(is_socket(root, 0));
}

} // namespace
