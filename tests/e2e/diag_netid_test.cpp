// zul_diag's network identity commands, run against qexo_sim.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using zul::testing::hex;
using zul::testing::run_sim;
using zul::testing::SimProcess;
using zul::testing::TempRoot;

TEST(DiagNetid, AddressCommands) {
    TempRoot root;
    // The simulator has to be running before zul_diag starts, and it stays up until the end of the
    // test because it is a local object. Both commands query this one instance.
    SimProcess sim(root, {"--ipv4", "192.168.1.10", "--ipv6", "fe80::211:22ff:fe33:4455"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    auto r = run_sim(root, "zul_diag", {"mp-ipv4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "192.168.1.10\n");
    r = run_sim(root, "zul_diag", {"mp-ipv6"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The address is not printed as it was given: the group "211" comes back padded to four digits
    // as "0211", while the run of zero groups stays shortened to "::".
    EXPECT_EQ(r.out, "ipv6: 1\nipv4: 1\naddress: fe80::0211:22ff:fe33:4455\n");
}

TEST(DiagNetid, Ipv6ErrcodeKeepsTheStartValues) {
    TempRoot root;
    SimProcess sim(root, {"--ipv6-errcode", "7"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const auto r = run_sim(root, "zul_diag", {"mp-ipv6"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An error code inside the reply is not a failed query: the status is still 0, and the output
    // shows -1 for both flags and an empty address.
    EXPECT_EQ(r.out, "ipv6: -1\nipv4: -1\naddress: \n");
}

TEST(DiagNetid, FailedQueries) {
    struct Case {
        std::vector<std::string> sim_args; // empty: no simulator
        const char *command;
        const char *err;
    };
    // The number in the message tells two failures apart: 1 when no simulator is running, and -1
    // when one is running but leaves the request unanswered.
    const Case cases[] = {
        {{}, "mp-ipv4", "zul_diag: IPv4 query failed (1)\n"},
        {{}, "mp-ipv6", "zul_diag: IPv6 query failed (1)\n"},
        {{"--no-reply=all"}, "mp-ipv4", "zul_diag: IPv4 query failed (-1)\n"},
        {{"--no-reply=0x0120"}, "mp-ipv6", "zul_diag: IPv6 query failed (-1)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        TempRoot root;
        // Optional because half of the rows run without a simulator. It is declared after root so
        // that it is destroyed first, while the directory it was given still exists.
        std::optional<SimProcess> sim;
        if (!c.sim_args.empty()) {
            sim.emplace(root, c.sim_args);
            ASSERT_TRUE(sim->started()) << sim->stderr_text();
        }
        const auto r = run_sim(root, "zul_diag", {c.command});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(DiagNetid, EntMibRefreshesOncePerProcess) {
    TempRoot root;
    // The refresh does not create this directory itself. Without it the file cannot be created,
    // which is the case EntMibFailureIsPrinted relies on.
    root.mkdirs("/etc/config/ent_mib");
    SimProcess sim(root, {"--ipv4", "10.9.8.7"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const auto r = run_sim(root, "zul_diag", {"ent-mib", "-v", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With -v each refresh prints its result on a line of its own, so a count of 3 gives three
    // zeros before the summary.
    EXPECT_EQ(r.out, "0\n0\n0\n3 refreshes, 0 failed\n");
    const auto file = root.read("/etc/config/ent_mib/zul.xml");
    ASSERT_TRUE(file.has_value());
    EXPECT_NE(file->find("<TAddress>10.9.8.7</TAddress>\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/etc/config/ent_mib/zul.xml").c_str(), &st), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permission bits together
    // with setuid, setgid and sticky. The file must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int requests = 0;
    for (const auto &line : zul::testing::packet_log(root))
        requests += line[0] == '>' ? 1 : 0;
    // Three refreshes cause only two requests, fewer than one per refresh, so later refreshes in
    // the same process must reuse what the first one fetched.
    EXPECT_EQ(requests, 2);
}

TEST(DiagNetid, EntMibFailureIsPrinted) {
    TempRoot root; // no registration directory
    SimProcess sim(root, {"--ipv4", "10.9.8.7"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const auto r = run_sim(root, "zul_diag", {"ent-mib"});
    EXPECT_EQ(r.status, 1);
    // A failed refresh still counts as a refresh, so the total is 1 and not 0. A single failure is
    // enough for status 1.
    EXPECT_EQ(r.out, "1 refresh, 1 failed\n");
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Failed to create file /etc/config/ent_mib/zul.xml"),
              std::string::npos);
}

TEST(DiagNetid, EntMibCountsWithoutALineACall) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string many = "100000 refreshes, 0 failed\n";
    // The rows cover the default count of 1, with its singular "refresh", and show that -v works
    // with and without a count. The 100000 row would produce a huge output if a line were printed
    // per refresh without -v.
    const std::vector<Case> cases = {
        {{"ent-mib"}, "1 refresh, 0 failed\n"},
        {{"ent-mib", "100000"}, many},
        {{"ent-mib", "-v"}, "0\n1 refresh, 0 failed\n"},
        {{"ent-mib", "-v", "2"}, "0\n0\n2 refreshes, 0 failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        TempRoot root;
        root.mkdirs("/etc/config/ent_mib");
        SimProcess sim(root, {"--ipv4", "10.9.8.7"});
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        const auto r = run_sim(root, "zul_diag", c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(DiagNetid, NoticeOnStandardOutput) {
    TempRoot root;
    auto r = run_sim(root, "zul_diag", {"notice", "vmk0 changed"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The record has a fixed size whatever the text: 8 bytes of header and 256 bytes for the text,
    // 264 in all.
    ASSERT_EQ(r.out.size(), 264u);
    EXPECT_EQ(hex(r.out.substr(0, 8)), "0801adde96000d00");
    // The explicit length 13 keeps the terminating zero byte in the string: 12 characters of text
    // plus 1. Without the length, the constructor would stop at the zero and the terminator would
    // go unchecked.
    EXPECT_EQ(r.out.substr(8, 13), std::string("vmk0 changed\0", 13));
    // The text ends at 8 + 13 = 21, so the remaining 264 - 21 = 243 bytes must be zero and carry
    // no leftover memory.
    EXPECT_EQ(r.out.substr(21), std::string(243, '\0'));

    // 255 characters is the longest text that fits, since the terminating zero takes the last of
    // the 256 bytes. The loop below uses one more and expects an error instead of a shortened
    // notice, in both output forms.
    r = run_sim(root, "zul_diag", {"notice", std::string(255, 'n')});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 264u);
    for (const bool as_hex : {false, true}) {
        std::vector<std::string> args = {"notice", std::string(256, 'n')};
        // Inserted at index 1, so that the option stands after the command name and before the
        // text.
        if (as_hex) args.insert(args.begin() + 1, "--hex");
        r = run_sim(root, "zul_diag", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zul_diag: no notice written: TEXT must be shorter than 256 bytes\n");
    }
}

TEST(DiagNetid, NoticeAsHex) {
    TempRoot root;
    const auto r = run_sim(root, "zul_diag", {"notice", "--hex", "vmk0 changed"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 264 bytes, 16 a line.
    std::string expected = "08 01 ad de 96 00 0d 00 76 6d 6b 30 20 63 68 61\n"
                           "6e 67 65 64 00 00 00 00 00 00 00 00 00 00 00 00\n";
    for (int line = 2; line < 16; ++line)
        expected += "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n";
    expected += "00 00 00 00 00 00 00 00\n";
    EXPECT_EQ(r.out, expected);
}

// Runs zul_diag with its standard output on a terminal (a pseudo-terminal
// of the test), and gives its standard error and exit status.
std::pair<std::string, int> on_terminal(const TempRoot &root, std::vector<std::string> args) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after grantpt and unlockpt have succeeded. The status -1
    // cannot be mistaken for an exit status, which lies between 0 and 255.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {"no pty", -1};
    // Copied at once, because ptsname returns a pointer to storage that a later call may
    // overwrite.
    const std::string slave = ::ptsname(master);
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) return {"no pipe", -1};
    args.insert(args.begin(), zul::testing::sim_program("zul_diag"));
    // The pointers refer to the strings inside args, so args must not change from here until
    // execv. The program path was inserted at the front beforehand, and execv needs the closing
    // null pointer.
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork, since putenv keeps the pointer it is given instead of copying the
    // text. The string therefore has to stay alive until execv.
    const std::string env = "ZUL_SIM_ROOT=" + root.path();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the child opens the slave side. It becomes standard output, while standard error
        // goes to the pipe so that messages can be told apart from terminal output.
        const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        ::dup2(tty, 1);
        ::dup2(err_pipe[1], 2);
        ::close(err_pipe[0]);
        ::putenv(const_cast<char *>(env.c_str()));
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    // Read to the end before waitpid, so that the child cannot block on a full pipe. The end comes
    // only once all write ends are closed, which is why the parent has just closed its own copy.
    std::string err;
    char buf[512];
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // What reached the terminal.
    std::string shown;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // The child has exited and the descriptor is non-blocking, so the loop ends with an error or a
    // zero result once the buffered output is used up, and cannot hang.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
        shown.append(buf, static_cast<std::size_t>(n));
    ::close(master);
    // Anything that reached the terminal is added in brackets, so a test that compares the error
    // text exactly also proves that the terminal stayed empty.
    if (!shown.empty()) err += "[terminal: " + shown + "]";
    // A child killed by a signal gives -1, and one whose execv failed gives 127, so neither passes
    // for one of the statuses expected below.
    return {err, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(DiagNetid, NoticeRefusesATerminal) {
    TempRoot root;
    const auto [err, status] = on_terminal(root, {"notice", "hi"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "zul_diag: a notice is a binary record of 264 bytes: redirect standard output "
                   "to a file or a pipe, or print it with notice --hex TEXT\n");
    const auto [hex_err, hex_status] = on_terminal(root, {"notice", "--hex", "hi"});
    EXPECT_EQ(hex_status, 0);
    // Only the start of the dump is searched for: the header, "hi" and its terminating zero. The
    // line ends are left out because a terminal normally turns a newline into a carriage return
    // and a newline.
    EXPECT_NE(hex_err.find("[terminal: 08 01 ad de 96 00 0d 00 68 69 00"), std::string::npos)
        << hex_err;
}

TEST(DiagNetid, WrongArguments) {
    TempRoot root;
    // A count must be a whole positive number: "0", "-1", "2x" and "abc" all fail. The -v option
    // has to come before the count, so "2 -v" is refused, and --hex does not stand in for the
    // missing text.
    const std::vector<std::vector<std::string>> cases = {
        {"mp-ipv4", "x"},   {"mp-ipv6", "x"},       {"ent-mib", "0"},    {"ent-mib", "-1"},
        {"ent-mib", "2x"},  {"ent-mib", "1", "2"},  {"notice"},          {"notice", "a", "b"},
        {"ent-mib", "abc"}, {"ent-mib", "2", "-v"}, {"notice", "--hex"}, {"notice", "-x", "b"},
    };
    for (const auto &args : cases) {
        const auto r = run_sim(root, "zul_diag", args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "");
        // The usage line belongs to the command that was called. The address commands take no
        // arguments, so theirs ends right after the name.
        const std::string usage = args[0] == "mp-ipv4"   ? ""
                                  : args[0] == "mp-ipv6" ? ""
                                  : args[0] == "ent-mib" ? " [-v] [COUNT]"
                                                         : " [--hex] TEXT";
        EXPECT_EQ(r.err, "usage: zul_diag " + args[0] + usage + "\n");
    }
}

} // namespace
