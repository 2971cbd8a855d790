#include "view.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qexo_host {
namespace {

using zul::base::UniqueFd;

constexpr std::string_view kFixedHostPaths[] = {
    "/vmfs/devices/char/mem/smbios",
    "/vmfs/devices/char/vmkdriver",
    "/sbin/localcli",
    "/etc/vmware/snmp.xml",
    "/etc/config/ent_mib",
    "/opt/zuld/tmp",
    // The package's programs, once installed on the simulated host.
    "/opt/zuld/bin",
    "/var/db/esximg",
    "/tmp",
};
constexpr std::string_view kLogSocket = "/dev/log";
// The view is built on a file system mounted over /tmp: the view's /tmp is
// the host root's, so nothing of this machine's /tmp is lost to it.
constexpr std::string_view kStage = "/tmp";
// This machine's whole tree, bound once into the view: the entries of a
// directory the view changes are links into it, which costs no mount each.
constexpr std::string_view kWholeTree = "/.host";

std::string errno_text(std::string_view what, std::string_view path) {
    return std::string(what) + " " + std::string(path) + ": " + std::strerror(errno);
}

std::string parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash));
}
std::string base_of(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }
std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out.append(name);
    return out;
}

// The path with the symbolic links of its directories resolved as far as
// they exist on this machine (/sbin/localcli is /usr/sbin/localcli where
// /sbin is a link); the last part stays as it is.
std::string resolved(std::string_view host_path) {
    if (host_path == "/") return "/";
    std::string dir = parent_of(host_path);
    std::string rest;
    for (;;) {
        char real[PATH_MAX];
        if (::realpath(dir.c_str(), real) != nullptr) {
            std::string out = std::strcmp(real, "/") == 0 ? std::string() : std::string(real);
            out += rest;
            return join(out.empty() ? "/" : out, base_of(host_path));
        }
        rest.insert(0, "/" + base_of(dir));
        dir = parent_of(dir);
    }
}

struct Graft {
    std::string place; // where in the view, as a resolved host path
    UniqueFd source;   // the host root's file or directory; invalid: absent
    bool socket = false;
};

class ViewBuilder {
  public:
    explicit ViewBuilder(std::vector<Graft> grafts) : grafts_(std::move(grafts)) {
        for (const Graft &g : grafts_) {
            for (std::string p = g.place; p != "/";) {
                p = parent_of(p);
                ancestors_.insert(p);
            }
        }
    }

    bool build(std::string *error) {
        const std::string whole = std::string(kStage) + std::string(kWholeTree);
        if (::mkdir(whole.c_str(), 0755) != 0 ||
            ::mount("/", whole.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            *error = errno_text("cannot bind this machine's tree at", whole);
            return false;
        }
        populate("/", true);
        if (!failure_.empty()) *error = failure_;
        return failure_.empty();
    }

  private:
    const Graft *graft_at(std::string_view host) const {
        for (const Graft &g : grafts_) {
            if (g.place == host) return &g;
        }
        return nullptr;
    }

    static std::string view_path(std::string_view host) {
        return host == "/" ? std::string(kStage) : std::string(kStage) + std::string(host);
    }

    // Fills the view's real_dir with this machine's entries of it (when it
    // is a directory here) and the grafts and their directories in it.
    void populate(const std::string &real_dir, bool real_is_dir) {
        std::set<std::string> seen;
        if (real_is_dir) {
            const std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(real_dir.c_str()), ::closedir);
            if (d) {
                while (const dirent *e = ::readdir(d.get())) {
                    const std::string name = e->d_name;
                    if (name == "." || name == "..") continue;
                    seen.insert(name);
                    place(join(real_dir, name), true);
                }
            }
        }
        std::set<std::string> extra;
        for (const Graft &g : grafts_) {
            if (parent_of(g.place) == real_dir && g.place != "/") extra.insert(g.place);
        }
        for (const std::string &a : ancestors_) {
            if (a != "/" && parent_of(a) == real_dir) extra.insert(a);
        }
        for (const std::string &host : extra) {
            if (!seen.contains(base_of(host))) place(host, false);
        }
    }

    void place(const std::string &host, bool exists) {
        const std::string view = view_path(host);
        struct stat st {};
        const bool real = exists && ::lstat(host.c_str(), &st) == 0;
        if (const Graft *g = graft_at(host)) {
            if (g->socket || !g->source.valid()) return;
            graft(*g, view);
            return;
        }
        if (ancestors_.contains(host)) {
            if (::mkdir(view.c_str(), 0755) != 0) fail(errno_text("cannot create", view));
            populate(host, real && S_ISDIR(st.st_mode));
            return;
        }
        if (!real) return;
        if (parent_of(host) == "/") {
            mirror(host, view, st);
        } else if (::symlink((std::string(kWholeTree) + host).c_str(), view.c_str()) != 0) {
            fail(errno_text("cannot create", view));
        }
    }

    void graft(const Graft &g, const std::string &view) {
        struct stat st {};
        if (::fstat(g.source.get(), &st) != 0) {
            fail(errno_text("cannot stat the host root's", g.place));
            return;
        }
        if (!make_mount_point(view, S_ISDIR(st.st_mode))) return;
        const std::string from = "/proc/self/fd/" + std::to_string(g.source.get());
        if (::mount(from.c_str(), view.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail(errno_text("cannot bind the host root's", g.place));
    }

    bool make_mount_point(const std::string &view, bool directory) {
        if (directory) {
            if (::mkdir(view.c_str(), 0755) == 0) return true;
        } else {
            const int fd = ::open(view.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
        }
        fail(errno_text("cannot create", view));
        return false;
    }

    // An entry of this machine's root as it is: a link copied, anything
    // else bound. An entry that cannot be bound is left out of the view.
    static void mirror(const std::string &host, const std::string &view, const struct stat &st) {
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
            if (n < 0) return;
            target[n] = '\0';
            (void)::symlink(target, view.c_str());
            return;
        }
        const bool dir = S_ISDIR(st.st_mode);
        if (dir) {
            if (::mkdir(view.c_str(), 0755) != 0) return;
        } else {
            const int fd = ::open(view.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return;
            ::close(fd);
        }
        if (::mount(host.c_str(), view.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            if (dir) {
                ::rmdir(view.c_str());
            } else {
                ::unlink(view.c_str());
            }
        }
    }

    void fail(std::string text) {
        if (failure_.empty()) failure_ = std::move(text);
    }

    std::vector<Graft> grafts_;
    std::set<std::string> ancestors_;
    std::string failure_;
};

bool write_file(const char *path, std::string_view text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd.valid() &&
           ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool enter_namespace(std::string *error) {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    if (errno != EPERM) {
        *error = std::string("cannot enter a mount namespace: ") + std::strerror(errno);
        return false;
    }
    // Not allowed to mount here: a user namespace of our own allows it, the
    // caller being root inside it.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        *error = std::string("neither a mount namespace nor a user namespace may be entered "
                             "(needs root, CAP_SYS_ADMIN or user namespaces): ") +
                 std::strerror(errno);
        return false;
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        *error = std::string("cannot map the user into its namespace: ") + std::strerror(errno);
        return false;
    }
    return true;
}

UniqueFd bind_log_socket(std::string *error) {
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        *error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = std::string(kStage) + std::string(kLogSocket);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = errno_text("cannot bind", kLogSocket);
        return {};
    }
    return sock;
}

} // namespace

bool can_enter_namespace(std::string *error) {
    if (!enter_namespace(error)) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *error = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

UniqueFd enter_view(const std::string &root, std::string *error) {
    char cwd[PATH_MAX];
    const bool have_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;

    if (!can_enter_namespace(error)) return {};
    // The host root's parts are opened before the view is built: the root
    // may lie under /tmp, which the view covers. (Opened in the new
    // namespace: a bind takes its source from the caller's own mounts.)
    std::vector<Graft> grafts;
    for (const std::string_view p : kFixedHostPaths) {
        Graft g;
        g.place = resolved(p);
        g.source.reset(::open((root + std::string(p)).c_str(), O_PATH | O_CLOEXEC));
        grafts.push_back(std::move(g));
    }
    Graft log;
    log.place = resolved(kLogSocket);
    log.socket = true;
    grafts.push_back(std::move(log));

    if (::mount("tmpfs", std::string(kStage).c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        *error = errno_text("cannot mount a tmpfs on", kStage);
        return {};
    }
    ViewBuilder builder(std::move(grafts));
    if (!builder.build(error)) return {};
    UniqueFd sock = bind_log_socket(error);
    if (!sock.valid()) return {};
    if (::chroot(std::string(kStage).c_str()) != 0) {
        *error = errno_text("cannot change the root directory to", kStage);
        return {};
    }
    if (!have_cwd || ::chdir(cwd) != 0) {
        if (::chdir("/") != 0) {
            *error = errno_text("cannot change directory to", "/");
            return {};
        }
    }
    return sock;
}

} // namespace qexo_host
