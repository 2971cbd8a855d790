// The qexo_sim process: its sockets, packet log, NVRAM file, options and
// signals, driven over raw SOCK_SEQPACKET connections.
#include "base/unique_fd.h"
#include "host/host.h"
#include "host/host_sim.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

using zul::base::UniqueFd;
using zul::testing::SimProcess;
using zul::testing::TempRoot;
using Bytes = std::vector<std::uint8_t>;

// Runs the real qexo_sim program under a temporary host root and checks what a client and the file
// system see of it. Tests start a SimProcess, wait for started(), then open a Connection to an
// instance socket and compare each answer byte for byte with a packet written in hex. State that
// outlives a connection is checked in the NVRAM file, the packet log and the pid file below the
// root. Tests of a failing start call run() instead and look at exit status and standard error.
// The last driver test sends the same packets through the host channel functions.
constexpr const char *kDeviceDir = "/vmfs/devices/char/vmkdriver";

// Spaces are dropped before the digits are paired, so grouping in the literals is free: "0f00
// 0100" and "0f 00 01 00" both give the four bytes 0f 00 01 00. A single digit left at the end is
// ignored, and text that is not hex makes std::stoul throw.
Bytes from_hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (const char c : text) {
        if (c != ' ') digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string hex(const Bytes &b) { return zul::testing::hex(b.data(), b.size()); }

// The full path includes the root and can be longer than a socket address holds, so it serves
// lstat and length checks, while connecting goes through Connection.
std::string instance_path(const TempRoot &root, int instance) {
    return root.at(std::string(kDeviceDir) + "/mpchan-d0ccb" + std::to_string(instance));
}

// A raw connection to one instance socket, made through the opened device
// directory so that any root length works.
class Connection {
  public:
    Connection(const TempRoot &root, int instance) {
        // O_PATH gives a handle that serves only to name the directory. It has to stay open until
        // connect has resolved the /proc/self/fd path, and may close when the constructor ends.
        const UniqueFd dir(::open(root.at(kDeviceDir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) {
            error_ = errno;
            return;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address stays short whatever the root is: with descriptor 5 and instance 3 it reads
        // /proc/self/fd/5/mpchan-d0ccb3, well inside the 108 bytes of sun_path.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/mpchan-d0ccb%d",
                      dir.get(), instance);
        fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            // errno is saved before the descriptor is closed, because closing may overwrite it.
            // The reset is what makes connected() false, and tests read error() to tell a refusal
            // from a missing socket.
            error_ = errno;
            fd_.reset();
        }
        if (fd_.valid()) {
            // The receive timeout bounds each exchange, so a simulator that never answers fails
            // the test instead of hanging it.
            timeval tv{};
            tv.tv_sec = 5;
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }

    bool connected() const { return fd_.valid(); }
    int error() const { return error_; }
    void close() { fd_.reset(); }

    // Sends one message and receives the one that answers it (possibly
    // empty); nullopt when nothing came within five seconds.
    std::optional<Bytes> exchange(const Bytes &packet) {
        // SOCK_SEQPACKET keeps message boundaries, so one send is one packet and a short count is
        // a failure. MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would end
        // the test program.
        if (::send(fd_.get(), packet.data(), packet.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(packet.size())) {
            return std::nullopt;
        }
        Bytes buf(8192);
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        // Only a negative count becomes nullopt. Zero bytes yield an empty vector, which compares
        // unequal to nullopt, so tests can tell an empty answer from a timeout. A closed peer also
        // reads as zero bytes, which is why tests send another request after an empty answer.
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

  private:
    UniqueFd fd_;
    int error_ = 0;
};

// The descriptor has one owner; a copy would close it a second time.
static_assert(!std::is_copy_constructible_v<Connection>);

// The first two bytes hold the packet length, low byte first: 14 00 is 20, the size of this
// literal. Change a literal's size and they must change too. The name VQHVM8 ends with a zero
// byte, and the 04 00 before it is the number of value bytes asked for.
const Bytes kReadVqhvm8 = from_hex("14 00 01 00 00 00 01 00 d8 02 04 04 00 56 51 48 56 4d 38 00");
// Replies repeat bytes 2 to 7 of the request, and d8 comes back as dc. With no stored value the
// byte after 04 is 88 and the value length is 0.
const Bytes kReadVqhvm8Missing = from_hex("0f00 0100 0000 0100 dc 02 00 04 88 0000");
const Bytes kWriteVqhvm8 = from_hex("1800 0200 0000 0100 d8 02 05 0400 565148564d3800 2c010000");
const Bytes kWriteReply = from_hex("0f00 0200 0000 0100 dc 02 00 05 00 0000");
// The value length 04 00 is followed by the same four bytes, 2c 01 00 00, that kWriteVqhvm8
// stores, so this answer is right only after that write.
const Bytes kReadVqhvm8Stored = from_hex("1300 0100 0000 0100 dc 02 00 04 00 0400 2c010000");
const Bytes kIpv4Query = from_hex("0800 adde 3200 0000");

// The parameter picks the root: false for a short one, true for one long enough that instance
// paths no longer fit a socket address.
class QexoSimRoots : public ::testing::TestWithParam<bool> {};

TEST_P(QexoSimRoots, ReadWriteAndPacketLog) {
    TempRoot root(GetParam());
    if (GetParam()) {
        // sun_path has 108 bytes, so at most 107 characters fit before the terminating zero.
        // Without this check the long case could silently test a short path.
        ASSERT_GT(instance_path(root, 15).size(), 107u);
    }
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();

    Connection c(root, 0);
    ASSERT_TRUE(c.connected()) << std::strerror(c.error());
    EXPECT_EQ(c.exchange(kReadVqhvm8), kReadVqhvm8Missing);
    EXPECT_EQ(c.exchange(kWriteVqhvm8), kWriteReply);
    // The file is read while the simulator still runs, so the write has to reach it by the time of
    // the reply and not only at exit. The value is kept as hex in packet byte order.
    EXPECT_EQ(zul::testing::nvram_lines(root), std::vector<std::string>{"VQHVM8=2c010000"});
    EXPECT_EQ(c.exchange(kReadVqhvm8), kReadVqhvm8Stored);

    // The log is compared before more connections are opened, and in full: ">" marks a request,
    // "<" its reply, in the order they passed.
    EXPECT_EQ(zul::testing::packet_log(root),
              (std::vector<std::string>{"> " + hex(kReadVqhvm8), "< " + hex(kReadVqhvm8Missing),
                                        "> " + hex(kWriteVqhvm8), "< " + hex(kWriteReply),
                                        "> " + hex(kReadVqhvm8), "< " + hex(kReadVqhvm8Stored)}));
    // c is still open here, so instance 0 has to accept a second client beside it.
    for (int i = 0; i < 16; ++i) {
        Connection other(root, i);
        EXPECT_TRUE(other.connected()) << "instance " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(ShortAndLongRoot, QexoSimRoots, ::testing::Bool());

TEST(QexoSimProcess, NvramSurvivesARestart) {
    TempRoot root;
    {
        SimProcess sim(root);
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        Connection c(root, 0);
        ASSERT_EQ(c.exchange(kWriteVqhvm8), kWriteReply);
        c.close();
        // Stopping explicitly checks for a clean exit, and it ends the first process before a
        // second one starts on the same root.
        EXPECT_EQ(sim.stop(), 0);
    }
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    // Written through instance 0 and read through instance 3: the stored variables belong to the
    // simulator, not to one socket.
    Connection c(root, 3);
    EXPECT_EQ(c.exchange(kReadVqhvm8), kReadVqhvm8Stored);
}

TEST(QexoSimProcess, LoadsAnExistingNvramFile) {
    TempRoot root;
    // The comment line and the blank line must both be accepted; only VQHVM6 defines a variable.
    root.write("/qexo/nvram", "# kept\nVQHVM6=01\n\n");
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    Connection c(root, 0);
    // One byte is asked for (01 00) and one comes back, 01. The 05 in byte 2 differs from the
    // other packets and must be repeated in the reply.
    const Bytes read6 = from_hex("1400 0500 0000 0100 d8 02 04 0100 565148564d3600");
    EXPECT_EQ(c.exchange(read6), from_hex("1000 0500 0000 0100 dc 02 00 04 00 0100 01"));
}

TEST(QexoSimProcess, HeldInstancesRefuseToOpen) {
    TempRoot root;
    SimProcess sim(root, {"--hold", "0,3"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    for (int i : {0, 3}) {
        struct stat st {};
        // A held instance still has its socket file. That separates a refused connection from a
        // missing path, which would give ENOENT instead of ECONNREFUSED.
        ASSERT_EQ(::lstat(instance_path(root, i).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        Connection c(root, i);
        EXPECT_FALSE(c.connected()) << "instance " << i;
        EXPECT_EQ(c.error(), ECONNREFUSED);
    }
    Connection c(root, 1);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.exchange(kReadVqhvm8), kReadVqhvm8Missing);
}

TEST(QexoSimProcess, StopSignalsRemoveSocketsAndPidFile) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempRoot root;
        SimProcess sim(root);
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        // The pid file holds the decimal process id and a newline, nothing else.
        EXPECT_EQ(root.read("/qexo/qexo_sim.pid"), std::to_string(sim.pid()) + "\n");
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE(root.exists(instance_path(root, i).substr(root.path().size())));
        // The signal is sent directly so that SIGINT is tested as well as SIGTERM; stop() then
        // supplies the exit status, which must be 0 for both.
        ASSERT_EQ(::kill(sim.pid(), sig), 0);
        EXPECT_EQ(sim.stop(), 0);
        for (int i = 0; i < 16; ++i) {
            struct stat st {};
            // lstat has to fail for each of the 16 paths, so even a socket file nobody listens on
            // counts as left behind.
            EXPECT_NE(::lstat(instance_path(root, i).c_str(), &st), 0) << "instance " << i;
        }
        EXPECT_FALSE(root.exists("/qexo/qexo_sim.pid"));
    }
}

TEST(QexoSimProcess, NoReplyAnswersAnEmptyMessage) {
    TempRoot root;
    SimProcess sim(root, {"--no-reply=ipmi", "--ipv4", "192.168.1.10"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    Connection c(root, 0);
    // The ipmi scope silences this write but leaves the address query below answered.
    EXPECT_EQ(c.exchange(kWriteVqhvm8), Bytes{});
    // The connection stays open: the empty message was not a close.
    const auto answer = c.exchange(kIpv4Query);
    ASSERT_TRUE(answer);
    // 276 is 0x0114, which is the 14 01 that opens the reply.
    ASSERT_EQ(answer->size(), 276u);
    EXPECT_EQ(hex(Bytes(answer->begin(), answer->begin() + 8)), "1401adde32000000");
    EXPECT_EQ(hex(Bytes(answer->begin() + 32, answer->begin() + 36)), "0a01a8c0");
    // A write that gets no reply is not carried out either.
    EXPECT_TRUE(zul::testing::nvram_lines(root).empty());
    const auto log = zul::testing::packet_log(root);
    // Three lines for two exchanges: the silenced request is logged, its empty answer is not.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "> " + hex(kWriteVqhvm8));
    EXPECT_EQ(log[1], "> " + hex(kIpv4Query));
    EXPECT_EQ(log[2], "< " + hex(*answer));
}

TEST(QexoSimProcess, MalformedAndUnknownRequestsDoNotStopIt) {
    TempRoot root;
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    Connection c(root, 0);
    Bytes bad_len = kReadVqhvm8;
    // The header now claims 48 bytes while 20 are sent. The reply still repeats the request's
    // header bytes, but ends at the error byte c7.
    bad_len[0] = 0x30;
    EXPECT_EQ(c.exchange(bad_len), from_hex("0b00 0100 0000 0100 dc 02 c7"));
    // A well-formed packet with a command that is not served gets an error reply, c1. Unknown
    // queries and packets without a full header, below, get an empty message instead.
    EXPECT_EQ(c.exchange(from_hex("0a00 0900 0000 0100 18 01")),
              from_hex("0b00 0900 0000 0100 1c 01 c1"));
    EXPECT_EQ(c.exchange(from_hex("0800 adde 9900 0000")), Bytes{});
    EXPECT_EQ(c.exchange(from_hex("01")), Bytes{});
    // An empty message is a packet too short for a header, not a close.
    EXPECT_EQ(c.exchange(Bytes{}), Bytes{});
    // A normal request on the same connection shows that none of the bad ones closed it or left an
    // answer queued, which would shift later replies by one.
    EXPECT_EQ(c.exchange(kReadVqhvm8), kReadVqhvm8Missing);
}

TEST(QexoSimProcess, ServesSeveralConnectionsAndDropsClosedOnes) {
    TempRoot root;
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    Connection a(root, 0);
    Connection b(root, 0);
    Connection d(root, 5);
    {
        // This client leaves without sending anything, so the simulator has to cope with a close
        // on an idle connection.
        Connection gone(root, 7);
        ASSERT_TRUE(gone.connected());
    }
    ASSERT_TRUE(a.connected() && b.connected() && d.connected());
    EXPECT_EQ(b.exchange(kWriteVqhvm8), kWriteReply);
    EXPECT_EQ(a.exchange(kReadVqhvm8), kReadVqhvm8Stored);
    EXPECT_EQ(d.exchange(kReadVqhvm8), kReadVqhvm8Stored);
    b.close();
    // Closing b must not disturb a, although both use instance 0.
    EXPECT_EQ(a.exchange(kReadVqhvm8), kReadVqhvm8Stored);
    // Clients coming and going is normal operation and must not be reported as an error.
    EXPECT_EQ(sim.stderr_text(), "");
}

TEST(QexoSimProcess, StaleSocketFileIsReplaced) {
    TempRoot root;
    // The simulator has not run yet, so the directory has to be made before a socket can be bound
    // in it.
    root.mkdirs(kDeviceDir);
    {
        // A socket file left behind by a simulator that was killed.
        const UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        const UniqueFd dir(::open(root.at(kDeviceDir).c_str(), O_PATH | O_DIRECTORY));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/mpchan-d0ccb2",
                      dir.get());
        // bind creates the file, and closing the socket at the end of the block does not remove
        // it. What remains is a path with no listener, on which a plain bind would fail with
        // EADDRINUSE.
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    Connection c(root, 2);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.exchange(kReadVqhvm8), kReadVqhvm8Missing);
}

TEST(QexoSimProcess, OtherFileAtAnInstancePathIsKept) {
    TempRoot root;
    root.write(std::string(kDeviceDir) + "/mpchan-d0ccb4", "not a socket");
    const auto r = zul::testing::run(zul::testing::build_dir() + "/qexo_sim",
                                     {"--root", root.path()}, {}, std::chrono::seconds(20));
    // Status 1 is a start that fails on the state of the host; bad options and a bad NVRAM file
    // give 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mpchan-d0ccb4 exists and is not a socket"), std::string::npos) << r.err;
    EXPECT_EQ(root.read(std::string(kDeviceDir) + "/mpchan-d0ccb4"), "not a socket");
    // Instances 0 to 3 must leave no socket behind when the start fails at 4, whose own file is
    // kept.
    for (int i = 0; i < 4; ++i) {
        struct stat st {};
        EXPECT_NE(::lstat(instance_path(root, i).c_str(), &st), 0) << "cleaned up: " << i;
    }
}

TEST(QexoSimProcess, StalePidFileIsRemovedBeforeTheSocketsListen) {
    TempRoot root;
    root.write("/qexo/qexo_sim.pid", "999999\n");
    // The start fails at an instance path that is no socket, after the pid
    // file of the killed simulator had to go.
    root.write(std::string(kDeviceDir) + "/mpchan-d0ccb4", "not a socket");
    const auto r = zul::testing::run(zul::testing::build_dir() + "/qexo_sim",
                                     {"--root", root.path()}, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(root.exists("/qexo/qexo_sim.pid"));
}

TEST(QexoSimProcess, BadOptionOrNvramLineExitsTwoWithOneLine) {
    // nvram is the file's content, or nullptr for no file; named is text the error must contain so
    // that the user can find the cause.
    struct Case {
        std::vector<std::string> args;
        const char *nvram;
        const char *named;
    };
    const std::vector<Case> cases = {
        {{"--hold", "16"}, nullptr, "--hold"},
        {{"--frobnicate"}, nullptr, "--frobnicate"},
        {{"--completion-code", "zz"}, nullptr, "--completion-code"},
        {{}, "VQHVM8=2c01\nnot a line\n", "line 2"},
    };
    for (const auto &c : cases) {
        TempRoot root;
        if (c.nvram != nullptr) root.write("/qexo/nvram", c.nvram);
        std::vector<std::string> args = {"--root", root.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = zul::testing::run(zul::testing::build_dir() + "/qexo_sim", args, {},
                                         std::chrono::seconds(20));
        EXPECT_EQ(r.status, 2) << c.named;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        // Needed for the next check: with empty text, find gives npos and size() - 1 wraps round
        // to the same value, so the comparison would pass.
        ASSERT_FALSE(r.err.empty());
        // The first newline is also the last character, which means exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_FALSE(root.exists("/qexo/qexo_sim.pid"));
    }
}

// The sim build's channel driver speaks the same protocol: one reply per
// packet through the driver request, and a failed request for no reply.
TEST(QexoSimProcess, ChannelDriverOfTheSimBuild) {
    TempRoot root(true);
    SimProcess sim(root, {"--no-reply=0x0120", "--hold", "0"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    zul::host::sim::set_root(root.path());
    // Paths are given as on the host, without the root, which set_root supplies. Instance 0 is
    // held, so the open fails.
    EXPECT_LT(zul::host::channel_open("/vmfs/devices/char/vmkdriver/mpchan-d0ccb0"), 0);
    const int fd = zul::host::channel_open("/vmfs/devices/char/vmkdriver/mpchan-d0ccb1");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<std::uint8_t> buf(4096);
    ASSERT_EQ(zul::host::channel_write(fd, kReadVqhvm8.data(), kReadVqhvm8.size()),
              static_cast<long>(kReadVqhvm8.size()));
    // The request returns the number of bytes in the reply, and the buffer is cut to that size
    // before the comparison.
    ASSERT_EQ(zul::host::channel_request(fd, 0x100, buf.data()),
              static_cast<int>(kReadVqhvm8Missing.size()));
    buf.resize(kReadVqhvm8Missing.size());
    EXPECT_EQ(buf, kReadVqhvm8Missing);

    // Bytes 4 and 5, 20 01, are 0x0120 low byte first, the scope that --no-reply names.
    const Bytes ipv6_query = from_hex("0800 adde 2001 0000");
    // The buffer was cut to 15 bytes above and must be full size again before the 276-byte reply
    // arrives.
    buf.assign(4096, 0);
    ASSERT_EQ(zul::host::channel_write(fd, ipv6_query.data(), ipv6_query.size()), 8);
    EXPECT_LT(zul::host::channel_request(fd, 0x100, buf.data()), 0);
    // The next exchange on the same handle is answered again.
    ASSERT_EQ(zul::host::channel_write(fd, kIpv4Query.data(), kIpv4Query.size()), 8);
    EXPECT_EQ(zul::host::channel_request(fd, 0x100, buf.data()), 276);
    zul::host::channel_close(fd);
}

TEST(QexoSimProcess, HelpListsTheOptions) {
    const auto r = zul::testing::run(zul::testing::build_dir() + "/qexo_sim", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--no-reply[=SCOPE]"), std::string::npos);
    EXPECT_NE(r.out.find("--ipv6-errcode"), std::string::npos);
}

} // namespace
