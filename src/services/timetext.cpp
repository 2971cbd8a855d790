// Time stamps, the kernel uptime and two string trims.
#include "services/timetext.h"

#include "host/host.h"
#include "utils.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kTimeTextSize = 128;
constexpr std::size_t kDateTimeSize = 64;

// The text of the last _getTime call.
char timeSS[kTimeTextSize];

// uptime_from takes its query as a parameter, so another function can take the place of the host
// call.
int query_sysinfo(struct sysinfo *info) { return zul::host::sysinfo(info); }

// Leaves out the space (0x20) and also '~' (0x7E), so cleanStr cuts both from the end of a string.
bool in_kept_range(unsigned char c) { return c >= 0x21 && c <= 0x7D; }

} // namespace

namespace zul::timetext {

void format_time(std::time_t seconds, suseconds_t micros, char *out, std::size_t out_size) {
    // Starts empty, so a failed conversion to local time still gives a defined text: the colon and
    // the microseconds alone.
    char date_time[kDateTimeSize] = "";
    struct tm local {};
    if (::localtime_r(&seconds, &local) != nullptr)
        std::strftime(date_time, sizeof date_time, "%F %T", &local);
    std::memset(out, 0, out_size);
    // The microseconds are not padded: 5 of them print as ":5", not ":000005".
    std::snprintf(out, out_size, "%s:%d", date_time, static_cast<int>(micros));
}

long uptime_from(int (*query)(struct sysinfo *)) {
    struct sysinfo info {};
    if (query(&info) != 0) return 0;
    return info.uptime;
}

} // namespace zul::timetext

extern "C" {

void init_etime(struct timeval *the_time) {
    if (the_time == nullptr) return;
    // The remembered previous time is the second of the caller's two values.
    (void)zul::host::gettimeofday(&the_time[1]);
}

char *_getTime(void) {
    const std::time_t seconds = zul::host::time();
    struct timeval now {};
    (void)zul::host::gettimeofday(&now);
    zul::timetext::format_time(seconds, now.tv_usec, timeSS, sizeof timeSS);
    // The caller gets the shared buffer itself: the next call overwrites it, and it must not be
    // freed.
    return timeSS;
}

int64_t _get_kern_uptime(void) { return zul::timetext::uptime_from(query_sysinfo); }

// Cuts str at the first character that is not a letter or digit: "AB-12" with len 5 becomes "AB".
// When all len characters pass, no terminator is written.
void getStr(char *str, int32_t len) {
    if (str == nullptr || len <= 0) return;
    for (int32_t i = 0; i < len; ++i) {
        if (std::isalnum(static_cast<unsigned char>(str[i])) == 0) {
            str[i] = '\0';
            return;
        }
    }
}

void cleanStr(char *str) {
    if (str == nullptr) return;
    const std::size_t n = std::strlen(str);
    if (n <= 1) return;
    // Walks back from the end and stops before index 0, so the first character is never tested.
    // For "ab" and two spaces, i goes 3, 2, 1 and the NUL lands at index 2.
    for (std::size_t i = n - 1; i >= 1; --i) {
        if (in_kept_range(static_cast<unsigned char>(str[i]))) {
            if (i < n - 1) str[i + 1] = '\0';
            return;
        }
    }
    str[1] = '\0';
}

} // extern "C"
