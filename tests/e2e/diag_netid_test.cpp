// zul_diag's network identity commands, run against qexo_sim.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

using zul::testing::hex;
using zul::testing::run_sim;
using zul::testing::SimProcess;
using zul::testing::TempRoot;

TEST(DiagNetid, AddressCommands) {
    TempRoot root;
    SimProcess sim(root, {"--ipv4", "192.168.1.10", "--ipv6", "fe80::211:22ff:fe33:4455"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    auto r = run_sim(root, "zul_diag", {"mp-ipv4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "192.168.1.10\n");
    r = run_sim(root, "zul_diag", {"mp-ipv6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ipv6: 1\nipv4: 1\naddress: fe80::0211:22ff:fe33:4455\n");
}

TEST(DiagNetid, Ipv6ErrcodeKeepsTheStartValues) {
    TempRoot root;
    SimProcess sim(root, {"--ipv6-errcode", "7"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const auto r = run_sim(root, "zul_diag", {"mp-ipv6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ipv6: -1\nipv4: -1\naddress: \n");
}

TEST(DiagNetid, FailedQueries) {
    struct Case {
        std::vector<std::string> sim_args; // empty: no simulator
        const char *command;
        const char *err;
    };
    const Case cases[] = {
        {{}, "mp-ipv4", "zul_diag: IPv4 query failed (1)\n"},
        {{}, "mp-ipv6", "zul_diag: IPv6 query failed (1)\n"},
        {{"--no-reply=all"}, "mp-ipv4", "zul_diag: IPv4 query failed (-1)\n"},
        {{"--no-reply=0x0120"}, "mp-ipv6", "zul_diag: IPv6 query failed (-1)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        TempRoot root;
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
    root.mkdirs("/etc/config/ent_mib");
    SimProcess sim(root, {"--ipv4", "10.9.8.7"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const auto r = run_sim(root, "zul_diag", {"ent-mib", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n0\n0\n");
    const auto file = root.read("/etc/config/ent_mib/zul.xml");
    ASSERT_TRUE(file.has_value());
    EXPECT_NE(file->find("<TAddress>10.9.8.7</TAddress>\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/etc/config/ent_mib/zul.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int requests = 0;
    for (const auto &line : zul::testing::packet_log(root))
        requests += line[0] == '>' ? 1 : 0;
    EXPECT_EQ(requests, 2);
}

TEST(DiagNetid, EntMibFailureIsPrinted) {
    TempRoot root; // no registration directory
    SimProcess sim(root, {"--ipv4", "10.9.8.7"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const auto r = run_sim(root, "zul_diag", {"ent-mib"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "1\n");
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Failed to create file /etc/config/ent_mib/zul.xml"),
              std::string::npos);
}

TEST(DiagNetid, NoticeOnStandardOutput) {
    TempRoot root;
    auto r = run_sim(root, "zul_diag", {"notice", "vmk0 changed"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 264u);
    EXPECT_EQ(hex(r.out.substr(0, 8)), "0801adde96000d00");
    EXPECT_EQ(r.out.substr(8, 13), std::string("vmk0 changed\0", 13));
    EXPECT_EQ(r.out.substr(21), std::string(243, '\0'));

    r = run_sim(root, "zul_diag", {"notice", std::string(256, 'n')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(DiagNetid, WrongArguments) {
    TempRoot root;
    const std::vector<std::vector<std::string>> cases = {
        {"mp-ipv4", "x"},  {"mp-ipv6", "x"},      {"ent-mib", "0"}, {"ent-mib", "-1"},
        {"ent-mib", "2x"}, {"ent-mib", "1", "2"}, {"notice"},       {"notice", "a", "b"},
    };
    for (const auto &args : cases) {
        const auto r = run_sim(root, "zul_diag", args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: zul_diag"), std::string::npos);
    }
}

} // namespace
