// The host configuration change notice, written to a pipe.
#include "harness.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

using zul::testing::hex;

namespace {

class NoticeTest : public ::testing::Test {
  protected:
    int fds[2] = {-1, -1};
    void SetUp() override { ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    void TearDown() override {
        zul_sockfd = -1;
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string drain() {
        std::string out;
        char buf[1024];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

TEST_F(NoticeTest, UnsetDescriptorRefusesTheNotice) {
    ASSERT_EQ(zul_sockfd, -1);
    char text[] = "hello";
    EXPECT_EQ(send_host_config_chg_to_Qexo(text), 1);
}

TEST_F(NoticeTest, PacketCarriesHeaderTextAndZeroPadding) {
    zul_sockfd = fds[1];
    char text[] = "cfg";
    ASSERT_EQ(send_host_config_chg_to_Qexo(text), 0);
    const std::string got = drain();
    ASSERT_EQ(got.size(), 264u);
    EXPECT_EQ(hex(got.substr(0, 12)), "0801adde96000d0063666700");
    EXPECT_EQ(got.substr(11), std::string(253, '\0'));
}

TEST_F(NoticeTest, TextLengthsAtAndBeyondTheLimit) {
    struct Case {
        std::size_t length;
        int result;
        std::size_t written;
    };
    const Case cases[] = {{0, 0, 264}, {255, 0, 264}, {256, 1, 0}, {4000, 1, 0}};
    zul_sockfd = fds[1];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'm');
        EXPECT_EQ(send_host_config_chg_to_Qexo(text.data()), c.result);
        const std::string got = drain();
        ASSERT_EQ(got.size(), c.written);
        if (c.written != 0) {
            EXPECT_EQ(got.substr(8, c.length), text);
            // The NUL of a 255-character text is the packet's last byte.
            EXPECT_EQ(got[8 + c.length], '\0');
        }
    }
    EXPECT_EQ(send_host_config_chg_to_Qexo(nullptr), 1);
    EXPECT_EQ(drain().size(), 0u);
}

TEST_F(NoticeTest, FailedWriteIsNotReported) {
    zul_sockfd = fds[0]; // the read end: the write fails
    char text[] = "x";
    EXPECT_EQ(send_host_config_chg_to_Qexo(text), 0);
    // Only -1 means "no descriptor"; any other value is written to, and a
    // descriptor that is not open fails the write unnoticed.
    zul_sockfd = -2;
    EXPECT_EQ(send_host_config_chg_to_Qexo(text), 0);
}

} // namespace
