// System log writers and the debug trace filter.
#include "utils.h"

#include "host/host.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>

extern "C" {
int zulDebugMode = 0;
const char *zulDebugtext = "/tmp/zuldebug.text";
}

namespace {

constexpr const char *kLogIdent = "SYSLOG_NAME";
constexpr std::size_t kLineSize = 512;

struct DebugTopic {
    const char *control_file;
    const char *text; // the line must contain it; nullptr: every line passes
};

// Rows 2 to 13; the all-topics file and the yrn row are tested apart.
constexpr std::array<DebugTopic, 12> kTopics = {{
    {"/tmp/zuld.text", "zuld"},
    {"/tmp/entity.text", "entity"},
    {"/tmp/qvrnic.text", "qvrNic"},
    {"/tmp/qvride.text", "ide"},
    {"/tmp/qvrsas.text", "sas"},
    {"/tmp/qvrfca.text", "fca"},
    {"/tmp/qvrseusb.text", "usb"},
    {"/tmp/qvrsepci.text", "pci"},
    {"/tmp/pciedisk.text", "pcie"},
    {"/tmp/iscsi.text", "iscsi"},
    {"/tmp/qvrhost.text", "qvrHost"},
    {"/tmp/qvrhoswver.text", "qvrHoSwVer"},
}};
constexpr const char *kAllTopicsFile = "/tmp/zulAll.text";
constexpr const char *kYrnFile = "/tmp/yrn.text";

using Line = std::array<char, kLineSize>;

void format_line(Line &line, const char *format, va_list args) {
    line[0] = '\0';
    // The analyzer does not follow va_start in the caller.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    if (format != nullptr) std::vsnprintf(line.data(), line.size(), format, args);
}

// The finished line is the message; it is never taken as a format again.
void write_line(const Line &line) {
    zul::host::log_message(kLogIdent, LOG_PID, LOG_DAEMON, LOG_INFO, line.data());
}

bool exists(const char *path) {
    struct stat st {};
    return zul::host::stat(path, &st) == 0;
}

} // namespace

extern "C" {

void zul_syslog(const char *format, ...) {
    Line line;
    va_list args;
    va_start(args, format);
    format_line(line, format, args);
    va_end(args);
    write_line(line);
}

void yrn_syslog(const char *format, ...) {
    Line line;
    va_list args;
    va_start(args, format);
    format_line(line, format, args);
    va_end(args);
    zul::host::setlogmask(LOG_UPTO(LOG_DEBUG));
    write_line(line);
}

void debugMsg(const char *format, ...) {
    if (zulDebugMode == 0) return;
    Line line;
    va_list args;
    va_start(args, format);
    format_line(line, format, args);
    va_end(args);
    if (getDebugPrint(line.data()) == 0) return;
    write_line(line);
}

int getDebugPrint(const char *pLine) {
    if (exists(kAllTopicsFile)) return 1;
    if (pLine == nullptr) return 0;
    for (const auto &topic : kTopics) {
        if (exists(topic.control_file) && std::strstr(pLine, topic.text) != nullptr) return 1;
    }
    if (!exists(kYrnFile)) return 0;
    return std::strstr(pLine, "bb") != nullptr || std::strstr(pLine, "yrn") != nullptr ? 1 : 0;
}

void check_zul_debug_mode(void) {
    // Anyone can place a link in /tmp that points at a root-owned file, so
    // the control file itself must be a regular file owned by the superuser;
    // a link is not followed.
    struct stat st {};
    zulDebugMode =
        zul::host::lstat(zulDebugtext, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 ? 1 : 0;
}

} // extern "C"
