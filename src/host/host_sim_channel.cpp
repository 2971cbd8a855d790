// The simulated host's channel driver: each device instance is a Unix
// SOCK_SEQPACKET socket served by qexo_sim, one packet per message.
//
// qexo_sim answers every packet with exactly one message: the reply packet,
// or an empty message when it has none. The driver request delivers that
// message; with no packet outstanding it fails at once. No receive waits
// longer than five seconds.
//
// Exclusive opens (O_EXCL on the real device) are kept by an abstract Unix
// socket name per instance: binding it fails while another handle, in this
// or any other process, holds the same instance.
#include "base/unique_fd.h"
#include "host/host.h"
#include "host/host_sim.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zul::host {
namespace {

constexpr unsigned long kDriverReadRequest = 0x100;
constexpr std::size_t kDriverBufferSize = 4096;

struct OpenChannel {
    int fd = -1;
    int lock_fd = -1;
    int outstanding = 0;
    // Set when a receive timed out: a late reply would otherwise be taken
    // as the answer to the next packet, so the handle answers no more.
    bool desynced = false;
};

std::array<OpenChannel, 64> &channels() {
    static std::array<OpenChannel, 64> table;
    return table;
}

OpenChannel *find_channel(int fd) {
    if (fd < 0) return nullptr;
    for (auto &c : channels()) {
        if (c.fd == fd) return &c;
    }
    return nullptr;
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

} // namespace

int sim::bind_instance_lock(int sock, int dir_fd, std::string_view name) {
    char canonical[4096];
    const std::string proc_dir = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t clen = ::readlink(proc_dir.c_str(), canonical, sizeof canonical - 1);
    if (clen <= 0) return -1;
    const std::string device =
        std::string(canonical, static_cast<std::size_t>(clen)) + "/" + std::string(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    char lock_name[64];
    const int n = std::snprintf(
        lock_name, sizeof lock_name, "%.*s%016llx", static_cast<int>(kInstanceLockPrefix.size()),
        kInstanceLockPrefix.data(), static_cast<unsigned long long>(fnv1a(device)));
    // Abstract name: a leading NUL, then the text (not NUL-terminated).
    std::memcpy(addr.sun_path + 1, lock_name, static_cast<std::size_t>(n));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (::bind(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        if (errno == EADDRINUSE) errno = EBUSY;
        return -1;
    }
    return 0;
}

int sim::take_instance_lock(int dir_fd, std::string_view name) {
    zul::base::UniqueFd lock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (lock.get() < 0 || bind_instance_lock(lock.get(), dir_fd, name) != 0) return -1;
    return lock.release();
}

int channel_open(const char *device_path) {
    const std::string mapped = sim::map_path(device_path);
    const std::size_t slash = mapped.rfind('/');
    if (slash == std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    const std::string dir = slash == 0 ? "/" : mapped.substr(0, slash);
    const std::string name = mapped.substr(slash + 1);

    // A socket path holds at most 107 bytes; reach the socket through the
    // opened directory so that any host root works.
    zul::base::UniqueFd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s",
                                dirfd.get(), name.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }

    OpenChannel *slot = nullptr;
    for (auto &c : channels()) {
        if (c.fd < 0) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr) {
        errno = EMFILE;
        return -1;
    }

    zul::base::UniqueFd lock(sim::take_instance_lock(dirfd.get(), name));
    if (lock.get() < 0) return -1;

    zul::base::UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return -1;
    if (::connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
    timeval tv{};
    tv.tv_sec = sim::kChannelTimeoutSeconds;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    slot->fd = sock.release();
    slot->lock_fd = lock.release();
    slot->outstanding = 0;
    return slot->fd;
}

long channel_write(int fd, const void *buf, std::size_t len) {
    OpenChannel *c = find_channel(fd);
    if (c == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (c->desynced) {
        errno = EIO;
        return -1;
    }
    // An empty message would look like a closed connection to the peer.
    if (len == 0) return 0;
    const ssize_t sent = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (sent < 0) return -1;
    ++c->outstanding;
    return sent;
}

int channel_request(int fd, unsigned long request, void *buf) {
    OpenChannel *c = find_channel(fd);
    if (c == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (request != kDriverReadRequest) {
        errno = EINVAL;
        return -1;
    }
    if (c->desynced) {
        errno = EIO;
        return -1;
    }
    if (c->outstanding == 0) {
        errno = ENODATA;
        return -1;
    }
    --c->outstanding;
    const ssize_t got = ::recv(fd, buf, kDriverBufferSize, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) c->desynced = true;
    if (got <= 0) {
        // An empty message: no reply. Zero bytes also mean the peer went away.
        if (got == 0) errno = ENODATA;
        return -1;
    }
    return static_cast<int>(got);
}

void channel_close(int fd) {
    OpenChannel *c = find_channel(fd);
    if (c == nullptr) {
        if (fd >= 0) ::close(fd);
        return;
    }
    ::close(c->fd);
    if (c->lock_fd >= 0) ::close(c->lock_fd);
    *c = OpenChannel{};
}

} // namespace zul::host
