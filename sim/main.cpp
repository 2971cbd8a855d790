// qexo_sim: serves the management processor's channel devices under a host
// root. This file owns every socket, signal and file of the process; the
// requests themselves are answered by Device, which does no I/O.
#include "base/files.h"
#include "base/owned.h"
#include "base/unique_fd.h"
#include "device.h"
#include "nvram.h"
#include "options.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using zul::base::UniqueFd;

constexpr std::string_view kDeviceDir = "/vmfs/devices/char/vmkdriver";
constexpr std::string_view kDevicePrefix = "mpchan-d0ccb";
constexpr int kListenBacklog = 64;
// Larger than any packet (PktLen is 16 bits), so that an oversized message
// arrives truncated to a length no header can claim.
constexpr std::size_t kReceiveBuffer = 65536 + 1;

void complain(const std::string &text) { std::fprintf(stderr, "qexo_sim: %s\n", text.c_str()); }

std::string errno_text(std::string_view what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Identity of a file this process created, so that it removes that file
// and not one that has taken its name since.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

FileId file_id(int dir_fd, const char *name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {st.st_dev, st.st_ino, true};
}

bool same_file(const FileId &a, const FileId &b) {
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}

// Removes name from the directory when it is still the file created.
void remove_created(int dir_fd, const char *name, const FileId &created) {
    if (same_file(file_id(dir_fd, name), created)) ::unlinkat(dir_fd, name, 0);
}

// A temporary name that replace_file makes for base: base.XXXXXX.
bool is_temporary_of(std::string_view name, std::string_view base) {
    constexpr std::size_t kSuffix = 6;
    if (name.size() != base.size() + 1 + kSuffix || !name.starts_with(base) ||
        name[base.size()] != '.') {
        return false;
    }
    for (const char c : name.substr(base.size() + 1)) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

// The process id that the file's first line holds, when that process is
// alive; 0 otherwise.
long live_pid_in(int dir_fd, const char *name) {
    const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    char text[32] = {};
    if (::read(fd.get(), text, sizeof text - 1) <= 0) return 0;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (pid <= 0 || (*end != '\n' && *end != '\0')) return 0;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? pid : 0;
}

// An accepted connection of a client, and the reply the chaos mode holds
// back to answer its next packet.
struct Connection {
    UniqueFd fd;
    std::optional<qexo::Bytes> held;
};

struct Instance {
    std::string name; // mpchan-d0ccbI
    UniqueFd sock;
    bool held = false;
    FileId created; // the socket file bound, once bound
};

class Server {
  public:
    explicit Server(qexo::Config config) : config_(std::move(config)) {}
    ~Server() { remove_files(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Exit status: 0 after a stop signal, 1 when the simulator could not
    // start, 2 for an unusable NVRAM file.
    int run();

  private:
    int set_up();
    // False when the parent has already ended.
    bool watch_parent() const;
    // Takes the root's lock; false (and told) when another simulator has it.
    bool lock_root();
    void remove_stale_temporaries() const;
    bool make_address(const std::string &name, sockaddr_un &addr) const;
    bool served_elsewhere(const std::string &name) const;
    // Removes a socket file left at the name; false when something else is there.
    bool remove_stale(const std::string &name) const;
    bool bind_instance(Instance &inst);
    std::string socket_address(const std::string &name) const;
    void serve();
    // False when the process is out of descriptors.
    bool accept_connections(int listener);
    // False when the connection is to be dropped. hung_up: poll saw the
    // peer's end closed.
    bool serve_message(Connection &c, bool hung_up);
    void log_packet(char direction, std::span<const std::uint8_t> bytes);
    void log_line(const std::string &line);
    void remove_files();

    qexo::Config config_;
    std::string root_;
    std::string qexo_dir_;
    std::string device_dir_;
    std::string pid_path_;
    std::string lock_path_;
    UniqueFd lock_fd_;
    UniqueFd qexo_fd_; // ROOT/qexo, opened
    FileId pid_file_;
    UniqueFd dir_fd_;
    UniqueFd signal_fd_;
    UniqueFd log_fd_;
    bool log_failed_ = false;
    std::vector<Instance> instances_;
    std::vector<Connection> connections_;
    std::optional<qexo::Device> device_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kReceiveBuffer);
};

int Server::run() {
    if (const int status = set_up(); status != 0) return status;
    serve();
    return 0;
}

int Server::set_up() {
    root_ = config_.root;
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
    if (root_ == "/") root_.clear();
    device_dir_ = root_ + std::string(kDeviceDir);
    qexo_dir_ = root_ + "/qexo";
    pid_path_ = qexo_dir_ + "/qexo_sim.pid";
    lock_path_ = qexo_dir_ + "/qexo_sim.lock";

    if (config_.exit_with_parent && !watch_parent()) return 1;

    // Signals are taken through a descriptor in the poll loop; blocking them
    // now keeps one that arrives during set-up (the parent's end among them)
    // until the loop reads it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        complain(std::string("cannot block signals: ") + std::strerror(errno));
        return 1;
    }
    signal_fd_.reset(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signal_fd_.valid()) {
        complain(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    // The lock comes before any other file of the root is touched.
    std::error_code ec;
    std::filesystem::create_directories(qexo_dir_, ec);
    if (ec) {
        complain("cannot create " + qexo_dir_ + ": " + ec.message());
        return 1;
    }
    if (!lock_root()) return 1;
    remove_stale_temporaries();
    std::filesystem::create_directories(device_dir_, ec);
    if (ec) {
        complain("cannot create " + device_dir_ + ": " + ec.message());
        return 1;
    }

    const std::string nvram_path = qexo_dir_ + "/nvram";
    qexo::NvramLoad loaded = qexo::load_nvram_file(nvram_path);
    if (!loaded.ok) {
        complain(loaded.error);
        return 2;
    }
    device_.emplace(config_, std::move(loaded.vars), [nvram_path](const qexo::Nvram &vars) {
        std::string error;
        if (qexo::store_nvram_file(nvram_path, vars, &error)) return true;
        complain(error);
        return false;
    });

    const std::string log_path = qexo_dir_ + "/packets.log";
    log_fd_.reset(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log_fd_.valid()) {
        complain(errno_text("cannot open", log_path));
        return 1;
    }

    // The socket paths may be longer than a Unix socket address holds; bind
    // through the opened directory instead.
    dir_fd_.reset(::open(device_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_.valid()) {
        complain(errno_text("cannot open", device_dir_));
        return 1;
    }
    // Sockets that still accept connections belong to a live simulator;
    // check them all before removing any stale one.
    for (int i = 0; i < qexo::kInstanceCount; ++i) {
        const std::string name = std::string(kDevicePrefix) + std::to_string(i);
        if (served_elsewhere(name)) {
            // One that takes no lock, such as a simulator of an older build:
            // its pid file may still name it.
            std::string text = device_dir_ + "/" + name + " is served by another process";
            if (const long pid = live_pid_in(qexo_fd_.get(), "qexo_sim.pid"); pid > 0) {
                text += " (" + pid_path_ + " names process " + std::to_string(pid) +
                        "; stop it with: kill " + std::to_string(pid) + ")";
            }
            complain(text);
            return 1;
        }
    }
    // No live simulator serves this root: a pid file left by one that was
    // killed would tell a waiter that this one is ready before it listens.
    ::unlink(pid_path_.c_str());
    for (int i = 0; i < qexo::kInstanceCount; ++i) {
        Instance inst;
        inst.name = std::string(kDevicePrefix) + std::to_string(i);
        inst.held = config_.hold.test(static_cast<std::size_t>(i));
        instances_.push_back(std::move(inst));
        if (!bind_instance(instances_.back())) return 1;
    }

    std::string error;
    if (!zul::base::replace_file(pid_path_, std::to_string(::getpid()) + "\n", &error)) {
        complain(error);
        return 1;
    }
    pid_file_ = file_id(qexo_fd_.get(), "qexo_sim.pid");
    return 0;
}

bool Server::watch_parent() const {
    const pid_t expected =
        config_.parent_pid != 0 ? static_cast<pid_t>(config_.parent_pid) : ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        complain(std::string("cannot watch the parent process: ") + std::strerror(errno));
        return false;
    }
    // A parent that ended before the signal was asked for sends none: the
    // simulator has been handed to another process by then.
    if (::getppid() != expected) {
        complain("the parent process " + std::to_string(expected) + " has already ended");
        return false;
    }
    return true;
}

bool Server::lock_root() {
    lock_fd_.reset(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_fd_.valid()) {
        complain(errno_text("cannot open", lock_path_));
        return false;
    }
    if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            complain(errno_text("cannot lock", lock_path_));
            return false;
        }
        // The holder writes its process id into the lock file once it has it.
        const long holder = live_pid_in(AT_FDCWD, lock_path_.c_str());
        const std::string shown = root_.empty() ? "/" : root_;
        if (holder > 0) {
            const std::string pid = std::to_string(holder);
            complain(shown + " is served by qexo_sim process " + pid + " (it holds " + lock_path_ +
                     "); stop it with: kill " + pid);
        } else {
            complain(shown + " is served by another qexo_sim (it holds " + lock_path_ + ")");
        }
        // Not held: closed now, so that the end of this process leaves the
        // holder's process id alone.
        lock_fd_.reset();
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_fd_.get(), 0) != 0 ||
        ::pwrite(lock_fd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        complain(errno_text("cannot write", lock_path_));
        return false;
    }
    qexo_fd_.reset(::open(qexo_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!qexo_fd_.valid()) {
        complain(errno_text("cannot open", qexo_dir_));
        return false;
    }
    return true;
}

// scandir's filter: the temporaries of the NVRAM and pid files.
int is_stale_temporary(const struct dirent *entry) {
    const std::string_view name = entry->d_name;
    return is_temporary_of(name, "nvram") || is_temporary_of(name, "qexo_sim.pid") ? 1 : 0;
}

void Server::remove_stale_temporaries() const {
    // Holding the lock, no other simulator of this root can be writing one.
    struct dirent **list = nullptr;
    const int count = ::scandir(qexo_dir_.c_str(), &list, is_stale_temporary, nullptr);
    const zul::base::UniqueDirents stale = zul::base::adopt_dirents(list, count);
    for (int i = 0; i < zul::base::dirent_count(stale); ++i) {
        const char *name = stale[i]->d_name;
        struct stat st {};
        if (::fstatat(qexo_fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(qexo_fd_.get(), name, 0);
        }
    }
}

std::string Server::socket_address(const std::string &name) const {
    return "/proc/self/fd/" + std::to_string(dir_fd_.get()) + "/" + name;
}

bool Server::make_address(const std::string &name, sockaddr_un &addr) const {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_address(name);
    if (path.size() >= sizeof addr.sun_path) {
        complain("socket address too long: " + path);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool Server::served_elsewhere(const std::string &name) const {
    struct stat st {};
    if (::fstatat(dir_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISSOCK(st.st_mode)) return false;
    sockaddr_un addr{};
    if (!make_address(name, addr)) return false;
    UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    return probe.valid() &&
           ::connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool Server::remove_stale(const std::string &name) const {
    const std::string shown = device_dir_ + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISSOCK(st.st_mode)) {
        complain(shown + " exists and is not a socket");
        return false;
    }
    if (::unlinkat(dir_fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        complain(errno_text("cannot remove stale", shown));
        return false;
    }
    return true;
}

bool Server::bind_instance(Instance &inst) {
    const std::string shown = device_dir_ + "/" + inst.name;
    sockaddr_un addr{};
    if (!make_address(inst.name, addr)) return false;

    if (!remove_stale(inst.name)) return false;

    inst.sock.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!inst.sock.valid()) {
        complain(std::string("socket: ") + std::strerror(errno));
        return false;
    }
    if (::bind(inst.sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        complain(errno_text("cannot bind", shown));
        return false;
    }
    inst.created = file_id(dir_fd_.get(), inst.name.c_str());
    // A held instance keeps its socket file but never listens: connect is refused.
    if (!inst.held && ::listen(inst.sock.get(), kListenBacklog) != 0) {
        complain(errno_text("cannot listen on", shown));
        return false;
    }
    return true;
}

void Server::serve() {
    // Accepting stops while the process is out of descriptors, until a
    // connection closes, so that a full table does not spin the loop.
    bool accepting = true;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({signal_fd_.get(), POLLIN, 0});
        const std::size_t first_listener = fds.size();
        if (accepting) {
            for (const Instance &inst : instances_) {
                if (!inst.held) fds.push_back({inst.sock.get(), POLLIN, 0});
            }
        }
        const std::size_t first_connection = fds.size();
        // POLLRDHUP: a peer that only shut down its sending side has closed
        // as far as requests go.
        for (const Connection &c : connections_)
            fds.push_back({c.fd.get(), POLLIN | POLLRDHUP, 0});

        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            complain(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signal_fd_.get(), &info, sizeof info) == sizeof info) return;
        }

        // Serve connections before accepting, since accepting grows the list.
        std::vector<bool> drop(connections_.size(), false);
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            const short ev = fds[first_connection + i].revents;
            if ((ev & POLLIN) != 0) {
                drop[i] = !serve_message(connections_[i], (ev & (POLLHUP | POLLRDHUP)) != 0);
            } else if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                drop[i] = true;
            }
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            // Not onto itself: a self-move would empty the held reply.
            if (drop[i]) continue;
            if (kept != i) connections_[kept] = std::move(connections_[i]);
            ++kept;
        }
        if (kept < connections_.size()) accepting = true;
        connections_.resize(kept);

        for (std::size_t i = first_listener; i < first_connection; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            if (!accept_connections(fds[i].fd)) accepting = false;
        }
    }
}

bool Server::accept_connections(int listener) {
    for (;;) {
        UniqueFd c(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!c.valid()) {
            if (errno != EMFILE && errno != ENFILE) return true;
            complain("out of descriptors, not accepting until a connection closes");
            return false;
        }
        connections_.push_back(Connection{std::move(c), std::nullopt});
    }
}

bool Server::serve_message(Connection &c, bool hung_up) {
    const ssize_t n = ::recv(c.fd.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // A zero-length receive is the peer's close only when poll saw it hang
    // up; otherwise it is an empty message, a packet too short for a header,
    // answered like any other with an empty message.
    if (n == 0 && hung_up) return false;
    const std::span<const std::uint8_t> packet(buffer_.data(), static_cast<std::size_t>(n));
    log_packet('>', packet);
    qexo::Outcome out = device_->serve(packet);
    if (!out.drawn.empty()) log_line("! " + out.drawn);
    // A reply held back answers this packet instead of its own.
    std::optional<qexo::Bytes> reply = std::move(out.reply);
    if (c.held) {
        log_line("! held reply sent instead");
        reply = std::move(c.held);
    }
    c.held = std::move(out.later);
    // Logged before it is sent, so that a client that has its reply also
    // finds it in the log.
    if (reply) log_packet('<', *reply);
    const void *data = reply ? reply->data() : buffer_.data();
    const std::size_t len = reply ? reply->size() : 0;
    // A client that does not read its replies is dropped rather than waited for.
    return ::send(c.fd.get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

void Server::log_packet(char direction, std::span<const std::uint8_t> bytes) {
    std::string line;
    line.reserve(bytes.size() * 2 + 2);
    line += direction;
    line += ' ';
    line += qexo::to_hex(bytes);
    log_line(line);
}

void Server::log_line(const std::string &text) {
    const std::string line = text + '\n';
    if (!zul::base::write_all(log_fd_.get(), line) && !log_failed_) {
        log_failed_ = true;
        complain(std::string("cannot write the packet log: ") + std::strerror(errno));
    }
}

void Server::remove_files() {
    for (Instance &inst : instances_) {
        inst.sock.reset();
        remove_created(dir_fd_.get(), inst.name.c_str(), inst.created);
        inst.created = {};
    }
    if (qexo_fd_.valid()) remove_created(qexo_fd_.get(), "qexo_sim.pid", pid_file_);
    pid_file_ = {};
    // The lock file stays (removing it would let a waiter lock a file that
    // is gone); its process id goes, since the lock is released now.
    if (lock_fd_.valid()) (void)!::ftruncate(lock_fd_.get(), 0);
    lock_fd_.reset();
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const qexo::ParseResult parsed = qexo::parse_args(args);
    if (parsed.kind == qexo::ParseResult::Kind::help) {
        std::fputs(qexo::usage_text().c_str(), stdout);
        return 0;
    }
    if (parsed.kind == qexo::ParseResult::Kind::error) {
        complain(parsed.error);
        return 2;
    }
    Server server(parsed.config);
    return server.run();
}
