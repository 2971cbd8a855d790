// The simulated host: files, commands and the system log under a host root.
#include "base/unique_fd.h"
#include "host/host.h"
#include "host/host_sim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace zul::host::sim {
namespace {

// Redirects file calls, shell commands and log messages into a directory that stands for the
// host's root. Absolute paths get the root put in front by map_path, and map_command does the same
// for the words of a command line; the seam functions then make the ordinary library call. The
// root is settled once, from ZUL_SIM_ROOT or by set_root, and start forces that early. Log
// messages pass the mask, are formatted by log_line and are appended to a file under the same
// root.
std::string &root_storage() {
    static std::string value;
    return value;
}
// A flag of its own is needed because an empty root is a valid value: it stands for "/".
bool &root_ready() {
    static bool ready = false;
    return ready;
}

// Gives a form to which an absolute path can be appended directly: "/tmp/h//" becomes "/tmp/h",
// and "/" becomes empty, so that "/var" does not turn into "//var".
std::string normalised(std::string_view dir) {
    std::string out(dir);
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    if (out == "/") out.clear();
    return out;
}

// The programs of the sim build run on a host root only; the message says
// where one comes from.
[[noreturn]] void refuse_root() {
    const char *self = program_invocation_short_name;
    std::fprintf(stderr,
                 "%s: ZUL_SIM_ROOT must be set to the absolute path of an existing directory, a "
                 "host root: run the program through ./simhost (./simhost %s ARGS...), or set "
                 "ZUL_SIM_ROOT to a host root such as ./simhost --root prints\n",
                 self, self);
    std::exit(2);
}

} // namespace

const std::string &root() {
    if (!root_ready()) {
        const char *env = std::getenv("ZUL_SIM_ROOT");
        struct stat st {};
        // The global stat is called on purpose: the seam's own stat maps its path through root()
        // and would come back here. It follows symbolic links, so a link to a directory is
        // accepted.
        if (env == nullptr || env[0] != '/' || ::stat(env, &st) != 0 || !S_ISDIR(st.st_mode)) {
            refuse_root();
        }
        root_storage() = normalised(env);
        root_ready() = true;
    }
    return root_storage();
}

// Takes effect for paths mapped from now on; files already open stay where they are.
void set_root(std::string_view dir) {
    root_storage() = normalised(dir);
    root_ready() = true;
}

std::string map_path(std::string_view host_path) {
    // Relative paths return before root() is called, so they need no host root and still depend on
    // the working directory.
    if (host_path.empty() || host_path.front() != '/') return std::string(host_path);
    std::string out = root();
    out.append(host_path);
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and the quoting reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// Splits at blanks and tabs only and keeps the spacing. With root /tmp/h, "cat /etc/hosts" becomes
// "cat '/tmp/h/etc/hosts'". A word is mapped only if its first character is a slash; others, such
// as options and operators, pass through as they are.
std::string map_command(std::string_view command) {
    std::string out;
    std::size_t i = 0;
    while (i < command.size()) {
        const char c = command[i];
        if (c == ' ' || c == '\t') {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < command.size() && command[end] != ' ' && command[end] != '\t')
            ++end;
        const std::string_view word = command.substr(i, end - i);
        if (word.front() == '/') {
            out += shell_quote(map_path(word));
        } else {
            out.append(word);
        }
        i = end;
    }
    return out;
}

} // namespace zul::host::sim

namespace zul::host {

using sim::map_path;

// Settles the root at startup, so that an unusable one ends the program here and not at its first
// file access.
void start() { (void)sim::root(); }

int open(const char *path, int flags, mode_t mode) {
    return ::open(map_path(path).c_str(), flags, mode);
}
std::FILE *fopen(const char *path, const char *mode) {
    return std::fopen(map_path(path).c_str(), mode);
}
int stat(const char *path, struct stat *st) { return ::stat(map_path(path).c_str(), st); }
int lstat(const char *path, struct stat *st) { return ::lstat(map_path(path).c_str(), st); }
int unlink(const char *path) { return ::unlink(map_path(path).c_str()); }
int rename(const char *from, const char *to) {
    return std::rename(map_path(from).c_str(), map_path(to).c_str());
}
int mkdir(const char *path, mode_t mode) { return ::mkdir(map_path(path).c_str(), mode); }
int scandir(const char *dir, struct dirent ***namelist, int (*filter)(const struct dirent *),
            int (*compar)(const struct dirent **, const struct dirent **)) {
    return ::scandir(map_path(dir).c_str(), namelist, filter, compar);
}

// The caller's buffer is changed only on success; its length stays the same, so its terminating
// NUL remains in place.
int mkstemp(char *path_template) {
    std::string mapped = map_path(path_template);
    const int fd = ::mkstemp(mapped.data());
    // The root's length is what mapping added: with root "/tmp/h" and "/tmp/aXXXXXX", 18 minus 12
    // gives 6, and the 12 characters from there on are the host path. For a relative template the
    // prefix is 0.
    if (fd >= 0) {
        // Hand back the host path of the file that was created.
        const std::size_t prefix = mapped.size() - std::strlen(path_template);
        std::memcpy(path_template, mapped.c_str() + prefix, std::strlen(path_template));
    }
    return fd;
}

int system(const char *command) { return std::system(sim::map_command(command).c_str()); }
std::FILE *popen(const char *command, const char *mode) {
    return ::popen(sim::map_command(command).c_str(), mode);
}
int pclose(std::FILE *pipe) { return ::pclose(pipe); }
std::string shell_command_line(const char *command) { return sim::map_command(command); }
namespace {

// wanted, or the shorter number of milliseconds that variable holds.
std::chrono::milliseconds shortened(const char *variable, std::chrono::milliseconds wanted) {
    const char *env = std::getenv(variable);
    // strtoull would also accept leading blanks and a sign, and would turn "-1" into a huge
    // number, so the first character must be a digit.
    if (env == nullptr || *env < '0' || *env > '9') return wanted;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would be
    // taken for a failure.
    errno = 0;
    const unsigned long long ms = std::strtoull(env, &end, 10);
    if (errno != 0 || *end != '\0') return wanted;
    // The variable can only shorten: with 5000 wanted, "200" gives 200 and "9000" leaves 5000.
    // Text after the digits, as in "200ms", was refused above.
    return ms < static_cast<unsigned long long>(wanted.count()) ? std::chrono::milliseconds(ms)
                                                                : wanted;
}

} // namespace

std::chrono::milliseconds command_deadline(std::chrono::milliseconds wanted) {
    return shortened("ZUL_SIM_COMMAND_DEADLINE_MS", wanted);
}
std::chrono::milliseconds tool_deadline(std::chrono::milliseconds wanted) {
    return shortened("ZUL_SIM_TOOL_DEADLINE_MS", wanted);
}

namespace {

constexpr std::pair<base::SpawnStep, std::string_view> kSpawnSteps[] = {
    {base::SpawnStep::before_spawn, "before-spawn"},
    {base::SpawnStep::spawned, "spawned"},
    {base::SpawnStep::running, "running"},
    {base::SpawnStep::ended, "ended"},
    {base::SpawnStep::reaped, "reaped"},
};
constexpr std::pair<std::string_view, int> kStopSignals[] = {
    {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
};

// Sends this process the signal of ZUL_SIM_STOP_AT when it names step.
void stop_if_asked(base::SpawnStep step) {
    const char *env = std::getenv("ZUL_SIM_STOP_AT");
    if (env == nullptr) return;
    const std::string_view asked(env);
    const auto colon = asked.find(':');
    const std::string_view name = asked.substr(0, colon);
    const std::string_view signal_name =
        colon == std::string_view::npos ? "TERM" : asked.substr(colon + 1);
    bool here = false;
    for (const auto &[s, n] : kSpawnSteps)
        here = here || (s == step && n == name);
    if (!here) return;
    for (const auto &[n, sig] : kStopSignals) {
        if (n == signal_name) (void)::kill(::getpid(), sig);
    }
}

} // namespace

base::SpawnStepHook spawn_step_hook() {
    return std::getenv("ZUL_SIM_STOP_AT") != nullptr ? stop_if_asked : nullptr;
}

namespace {

int &log_mask() {
    // One bit per priority, as LOG_MASK builds them; 0xff lets all eight through.
    static int mask = 0xff;
    return mask;
}

const char *facility_name(int facility) {
    // The low three bits of a syslog value hold the priority, so the facility number starts above
    // them: LOG_DAEMON is 24, and 24 >> 3 is 3.
    switch (facility >> 3) {
    case 0: return "kern";
    case 1: return "user";
    case 2: return "mail";
    case 3: return "daemon";
    case 4: return "auth";
    case 5: return "syslog";
    case 6: return "lpr";
    case 7: return "news";
    case 8: return "uucp";
    case 9: return "cron";
    case 10: return "authpriv";
    case 11: return "ftp";
    case 16: return "local0";
    case 17: return "local1";
    case 18: return "local2";
    case 19: return "local3";
    case 20: return "local4";
    case 21: return "local5";
    case 22: return "local6";
    case 23: return "local7";
    default: return "user";
    }
}

const char *priority_name(int priority) {
    static constexpr const char *names[] = {"emerg",   "alert",  "crit", "err",
                                            "warning", "notice", "info", "debug"};
    // Masking drops the facility bits and keeps the index within the eight names: 30 & 7 is 6,
    // "info".
    return names[priority & 7];
}

} // namespace

// Keeps one message on one line: priority 30 with "x[7]: up\n" gives "daemon.info x[7]: up\n".
std::string sim::log_line(int priority, std::string_view tagged_message) {
    std::string line = facility_name(priority & LOG_FACMASK);
    line += '.';
    line += priority_name(priority);
    line += ' ';
    std::string_view text = tagged_message;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    for (const char c : text)
        line += c == '\n' ? ' ' : c;
    line += '\n';
    return line;
}

void log_message(const char *ident, int option, int facility, int priority, const char *msg) {
    // Filtered messages leave before any directory or file is created.
    if ((LOG_MASK(LOG_PRI(priority)) & log_mask()) == 0) return;
    // A facility given in priority wins over the facility argument. LOG_KERN is 0 and so counts as
    // none given.
    const int fac = (priority & LOG_FACMASK) != 0 ? (priority & LOG_FACMASK) : facility;
    std::string tagged = ident != nullptr ? ident : "";
    if ((option & LOG_PID) != 0) {
        tagged += '[';
        tagged += std::to_string(::getpid());
        tagged += ']';
    }
    tagged += ": ";
    tagged += msg != nullptr ? msg : "";
    const std::string line = sim::log_line(fac | LOG_PRI(priority), tagged);

    // The mkdir results are not needed: existing directories are the normal case, and a real
    // failure shows when the open fails, which drops the message.
    const std::string dir = map_path("/var/log");
    ::mkdir(map_path("/var").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    const zul::base::UniqueFd fd(
        ::open((dir + "/syslog.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return;
    // One write per line keeps lines of concurrent writers whole.
    (void)!::write(fd.get(), line.data(), line.size());
}

// As with the library's setlogmask, a mask of 0 only asks for the current one.
int setlogmask(int mask) {
    const int old = log_mask();
    if (mask != 0) log_mask() = mask;
    return old;
}

} // namespace zul::host
