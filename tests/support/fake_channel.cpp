// Scripted channel functions of the host seam for in-process tests.
#include "fake_channel.h"

#include "host/host.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace zul::testing {
namespace {

struct Handle {
    std::deque<std::optional<Bytes>> replies;
    int instance = -1;
};

std::map<int, Handle> &handles() {
    static std::map<int, Handle> table;
    return table;
}

int instance_of(const std::string &path) {
    const auto pos = path.rfind("mpchan-d0ccb");
    if (pos == std::string::npos) return -1;
    return std::atoi(path.c_str() + pos + std::strlen("mpchan-d0ccb"));
}

} // namespace

FakeChannel &fake_channel() {
    static FakeChannel channel;
    return channel;
}

void reset_fake_channel() {
    for (auto &[fd, h] : handles())
        ::close(fd);
    handles().clear();
    fake_channel() = FakeChannel{};
}

} // namespace zul::testing

namespace zul::host {

using zul::testing::fake_channel;

int channel_open(const char *device_path) {
    auto &fc = fake_channel();
    fc.open_attempts.emplace_back(device_path);
    const int instance = zul::testing::instance_of(device_path);
    if (fc.held.count(instance) != 0) {
        errno = EBUSY;
        return -1;
    }
    for (auto &[fd, h] : zul::testing::handles()) {
        if (h.instance == instance) {
            errno = EBUSY;
            return -1;
        }
    }
    // A real descriptor so that handles are distinct and closable.
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    zul::testing::handles()[fd].instance = instance;
    ++fc.open_count;
    return fd;
}

long channel_write(int fd, const void *buf, std::size_t len) {
    auto &fc = fake_channel();
    auto it = zul::testing::handles().find(fd);
    if (it == zul::testing::handles().end()) {
        errno = EBADF;
        return -1;
    }
    if (fc.fail_writes) {
        errno = EIO;
        return -1;
    }
    const auto *p = static_cast<const std::uint8_t *>(buf);
    zul::testing::Bytes packet(p, p + len);
    fc.written.push_back(packet);
    it->second.replies.push_back(fc.responder ? fc.responder(packet) : std::nullopt);
    return static_cast<long>(len);
}

int channel_request(int fd, unsigned long request, void *buf) {
    auto &fc = fake_channel();
    ++fc.reads;
    auto it = zul::testing::handles().find(fd);
    if (it == zul::testing::handles().end() || request != 0x100 || it->second.replies.empty()) {
        errno = ENODATA;
        return -1;
    }
    auto reply = std::move(it->second.replies.front());
    it->second.replies.pop_front();
    if (!reply) {
        errno = ENODATA;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(reply->size(), 4096);
    if (n != 0) std::memcpy(buf, reply->data(), n);
    return static_cast<int>(n);
}

void channel_close(int fd) {
    auto it = zul::testing::handles().find(fd);
    if (it != zul::testing::handles().end()) {
        zul::testing::handles().erase(it);
        --fake_channel().open_count;
    }
    ::close(fd);
}

} // namespace zul::host
