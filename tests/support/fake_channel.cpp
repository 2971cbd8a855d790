// Scripted channel functions of the host seam for in-process tests.
#include "fake_channel.h"

#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace zul::testing {
namespace {

// The reply waiting for the next driver read of one open handle.
struct Handle {
    // Set by a write whose step has a reply, taken by the next read and dropped by the next write,
    // so one reply is delivered at most once.
    std::optional<Bytes> pending;
    int instance = -1;
};

// Keyed by descriptor and shared by the four channel functions below, which treat a descriptor
// missing from the table as not open.
std::map<int, Handle> &handles() {
    static std::map<int, Handle> table;
    return table;
}

// The number is read after the last match in the path: a path ending in "mpchan-d0ccb3" gives 3,
// one without the text gives -1, and one with no digits after it gives 0.
int instance_of(const std::string &path) {
    const auto pos = path.rfind("mpchan-d0ccb");
    if (pos == std::string::npos) return -1;
    return std::atoi(path.c_str() + pos + std::strlen("mpchan-d0ccb"));
}

std::string hex_of(const Bytes &b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

ChannelStep reply_to(Bytes request, Bytes reply) {
    return ChannelStep{std::move(request), ChannelStep::Then::reply, std::move(reply)};
}
ChannelStep no_reply_to(Bytes request) {
    return ChannelStep{std::move(request), ChannelStep::Then::no_reply, {}};
}
ChannelStep write_fails(Bytes request) {
    return ChannelStep{std::move(request), ChannelStep::Then::write_fails, {}};
}

void FakeChannel::expect(std::initializer_list<ChannelStep> steps) {
    // New steps go behind those not yet used, so a test can extend the script between calls.
    script.insert(script.end(), steps.begin(), steps.end());
}

FakeChannel &fake_channel() {
    static FakeChannel channel;
    return channel;
}

void reset_fake_channel() {
    // Descriptors a test left open are closed before the table forgets them. The loop closes them
    // directly because channel_close() would erase entries from the map being walked.
    for (auto &[fd, h] : handles())
        ::close(fd);
    handles().clear();
    fake_channel() = FakeChannel{};
}

Bytes unhex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        const int d = digit(c);
        // Whatever is not a hexadecimal digit is skipped, even between the two halves of a byte:
        // "0 b" still gives 0b. An unpaired last digit adds no byte.
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return out;
}

} // namespace zul::testing

namespace zul::host {

using zul::testing::Bytes;
using zul::testing::ChannelStep;
using zul::testing::fake_channel;

int channel_open(const char *device_path) {
    auto &fc = fake_channel();
    // Recorded before the checks, so refused opens are listed here although open_count stays as it
    // was.
    fc.open_attempts.emplace_back(device_path);
    const int instance = zul::testing::instance_of(device_path);
    if (fc.held.count(instance) != 0) {
        errno = EBUSY;
        return -1;
    }
    // An instance has one handle at a time; a second open is refused with EBUSY until the first
    // handle is closed.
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
    // This return comes before the recording below, so such a write shows up in problems but not
    // in written.
    if (it == zul::testing::handles().end()) {
        fc.problems.push_back("write to a handle that is not open");
        errno = EBADF;
        return -1;
    }
    const auto *p = static_cast<const std::uint8_t *>(buf);
    Bytes packet(p, p + len);
    fc.written.push_back(packet);
    // Pushed together with the packet, so the same index in written and open_at_write belongs to
    // the same write.
    fc.open_at_write.push_back(fc.open_count);
    // An unread reply is discarded here, even if this write then fails; otherwise a later read
    // could return the answer to an earlier packet.
    it->second.pending.reset();
    if (fc.script.empty()) {
        fc.problems.push_back("unexpected write " + zul::testing::hex_of(packet) +
                              ": no step left");
        errno = EIO;
        return -1;
    }
    // The step is used up before the comparison, so a mismatch consumes it too and the next write
    // is held against the step after it.
    ChannelStep step = std::move(fc.script.front());
    fc.script.pop_front();
    if (step.request && *step.request != packet) {
        fc.problems.push_back("write " + zul::testing::hex_of(packet) + ", expected " +
                              zul::testing::hex_of(*step.request));
        errno = EIO;
        return -1;
    }
    switch (step.then) {
    // The failure is scripted, so nothing is added to problems.
    case ChannelStep::Then::write_fails: errno = EIO; return -1;
    case ChannelStep::Then::no_reply: break;
    case ChannelStep::Then::reply:
        // The number is copied only when both packets reach byte 3; a shorter reply goes out as
        // scripted.
        if (step.echo_seqno && step.reply.size() >= 4 && packet.size() >= 4) {
            step.reply[2] = packet[2];
            step.reply[3] = packet[3];
        }
        it->second.pending = std::move(step.reply);
        break;
    }
    return static_cast<long>(len);
}

int channel_request(int fd, unsigned long request, void *buf) {
    auto &fc = fake_channel();
    // Counted before the checks, so requests that fail are included.
    ++fc.reads;
    auto it = zul::testing::handles().find(fd);
    // The lookup result is tested first because the last condition dereferences it. A step without
    // a reply ends here as well, with ENODATA on the read after a successful write.
    if (it == zul::testing::handles().end() || request != 0x100 || !it->second.pending) {
        errno = ENODATA;
        return -1;
    }
    Bytes reply = std::move(*it->second.pending);
    it->second.pending.reset();
    // The caller's buffer must have room for up to 4096 bytes. The rest of a longer reply is lost,
    // since the pending reply has already been cleared.
    const std::size_t n = std::min<std::size_t>(reply.size(), 4096);
    // An empty reply returns 0 and is no failure. The copy is skipped for it because an empty
    // vector may have a null data pointer, which memcpy must not be given.
    if (n != 0) std::memcpy(buf, reply.data(), n);
    return static_cast<int>(n);
}

void channel_close(int fd) {
    auto it = zul::testing::handles().find(fd);
    // The count goes down only for a handle in the table, so closing the same one twice does not
    // lower it again.
    if (it != zul::testing::handles().end()) {
        zul::testing::handles().erase(it);
        --fake_channel().open_count;
    }
    ::close(fd);
}

} // namespace zul::host
