// zul_esxcli: shows, sets and turns off the periodic SNMP test trap interval
// and the CPU and memory usage logging interval kept in the management
// processor's NVRAM.
#include "host/host.h"
#include "link/settings.h"
#include "smbios_vmw.h"
#include "utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

// Numbers of the two stored intervals. Both hold seconds, whatever unit was typed, and 0 means
// turned off.
constexpr int kTrapVariable = 8;
constexpr int kUsageLogVariable = 9;
// Limits in seconds, applied after the unit is multiplied in. As 0 lies outside them, -e cannot
// turn the trap off; -d does that.
constexpr long long kMinInterval = 30;
constexpr long long kMaxInterval = 604800; // 7 days

struct Unit {
    char letter;
    int scale;
    const char *word;
};

// Letters match in upper case only, so "m" is an invalid unit.
constexpr Unit kUnits[] = {
    {'S', 1, "second(s)"},
    {'M', 60, "minute(s)"},
    {'H', 3600, "hour(s)"},
    {'D', 86400, "day(s)"},
};

struct UsageChoice {
    int choice;
    int seconds;
};

// Maps the number typed after -n to the seconds that are stored: 2 stands for 600, ten minutes.
constexpr UsageChoice kUsageChoices[] = {{1, 60}, {2, 600}, {3, 3600}};

const Unit *find_unit(char letter) {
    for (const Unit &u : kUnits) {
        if (u.letter == letter) return &u;
    }
    return nullptr;
}

// Gives no value for a number outside the table. That includes the 0 that to_number makes of a
// missing or non-numeric argument, so "-n" alone is refused.
std::optional<int> usage_seconds(int choice) {
    for (const UsageChoice &c : kUsageChoices) {
        if (c.choice == choice) return c.seconds;
    }
    return std::nullopt;
}

// The value arguments sit at fixed places of the argument list; one that
// is not there reads as an empty argument.
const char *argument(int argc, char **argv, int index) {
    return index < argc && argv[index] != nullptr ? argv[index] : "";
}

// Decimal conversion in the manner of atoi (leading blanks, sign, digits up
// to the first other character, no digits give 0), but a number beyond the
// range of int saturates instead of wrapping into an accepted value.
int to_number(const char *text) {
    errno = 0;
    // strtol itself stops at the limits of long on overflow, and the two checks below bring the
    // result into the range of int. With a 64-bit long, 4294967297 becomes INT_MAX, where a plain
    // cast would give 1, a valid choice for -n.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void notSupported() {
    zul_syslog("ZUL Periodic Trap is not supported on this system.\n");
    std::printf("ZUL Periodic Trap is not supported on this system.\n");
}

// Only leaves a marker file; nothing is restarted here. The result is dropped, so the exit status
// speaks of the NVRAM write and not of this step.
void restart_zul() { (void)zul_systemCmd("touch /opt/zuld/tmp/zulesxclirestart.text"); }

void print_restart_notice() { std::printf("ZUL will be restarted within 2 minutes.\n"); }

} // namespace

int main(int argc, char **argv) {
    zul::host::start();

    // Exit status: the result of the last setIntervalEV call, or 0 when nothing was written.
    int rc = 0;
    (void)SmBiosInit(1);
    // Asked once, between loading and releasing the SMBIOS table, and kept for the loop. Only -s,
    // -e and -d depend on it; the usage logging options work on any system.
    const int supported = system_is_supported(5);
    SmBiosDeinit();

    int opt = 0;
    // No letter is followed by a colon, so getopt treats the values as plain arguments and the
    // cases read them from argv[2] and argv[3]. The option therefore has to come first, as in "-e
    // 5 M".
    while ((opt = ::getopt(argc, argv, "edsnxz")) != -1) {
        switch (opt) {
        case 's': {
            if (supported == 0) {
                notSupported();
                return 0;
            }
            const unsigned long value = getIntervalEV(kTrapVariable);
            std::printf("Current Periodic Test Trap Interval is [%d] seconds.\n",
                        static_cast<int>(value));
            std::printf(value != 0 ? "Periodic Test Trap is Enabled.\n"
                                   : "Periodic Test Trap is Disabled.\n");
            break;
        }
        case 'e': {
            if (supported == 0) {
                notSupported();
                return 0;
            }
            const int number = to_number(argument(argc, argv, 2));
            // A missing unit reads as the NUL of the empty argument, which matches no unit and is
            // refused below.
            const char unit_letter = argument(argc, argv, 3)[0];
            char tstr[128];
            std::memset(tstr, 0, sizeof tstr);
            const Unit *unit = find_unit(unit_letter);
            if (unit == nullptr) {
                std::printf("Invalid units.\n");
                // The shell sees -1 as exit status 255.
                return -1;
            }
            std::snprintf(tstr, sizeof tstr, "%s", unit->word);
            // Widened before the multiplication, because INT_MAX days would overflow an int. "5 M"
            // gives 300; "7 D" gives 604800, just allowed; "8 D" gives 691200 and is refused.
            const long long interval = static_cast<long long>(number) * unit->scale;
            if (interval < kMinInterval || interval > kMaxInterval) {
                std::printf("Invalid interval value.  Valid range is from 30 seconds to 7 days.");
                return -1;
            }
            // A read that gave no value is never taken for the same interval.
            const std::optional<unsigned long> current = zul::link::read_interval(kTrapVariable);
            if (current && static_cast<long long>(*current) == interval) {
                std::printf("Periodic Test Trap is already Enabled with the same Interval [%d "
                            "second(s)].\n",
                            static_cast<int>(interval));
                return 0;
            }
            rc = setIntervalEV(kTrapVariable, static_cast<unsigned long>(interval));
            // Leaves the switch, not the loop: no success text and no restart marker, and rc
            // becomes the exit status unless a later option writes again.
            if (rc != 0) break;
            std::printf("Periodic Test Trap has been Enabled with interval of [%d %s] ", number,
                        tstr);
            // With seconds as the unit the typed number already is the interval, so the second
            // form would only repeat it.
            if (unit->letter != 'S') std::printf("or [%d second(s)]", static_cast<int>(interval));
            std::printf("\n");
            print_restart_notice();
            restart_zul();
            break;
        }
        case 'd': {
            if (supported == 0) {
                notSupported();
                return 0;
            }
            // Only a read 0 is "already off"; after a read that gave no
            // value the trap is turned off as asked.
            if (zul::link::read_interval(kTrapVariable) == 0UL) {
                std::printf("Periodic Test Trap is already Disabled.\n");
                return 0;
            }
            // Storing 0 is what turns the trap off.
            rc = setIntervalEV(kTrapVariable, 0);
            if (rc != 0) break;
            std::printf("Periodic Test Trap has been Disabled.\n");
            print_restart_notice();
            restart_zul();
            break;
        }
        case 'z': {
            const unsigned long value = getIntervalEV(kUsageLogVariable);
            // The stored value is in seconds, so 600 shows as 10 minutes.
            std::printf("Current CPU and Memory Usage periodic logging interval to YRN is [%d] "
                        "minute(s).\n",
                        static_cast<int>(value / 60));
            std::printf(value != 0 ? "CPU and Memory Usage periodic logging to YRN is Enabled.\n"
                                   : "CPU and Memory Usage periodic logging to YRN is Disabled.\n");
            break;
        }
        case 'n': {
            const std::optional<int> seconds = usage_seconds(to_number(argument(argc, argv, 2)));
            if (!seconds) {
                std::printf("Invalid interval value. Valid values are 1 ( 1 minute ), 2 ( 10 "
                            "minutes ) and 3 ( 1 hour ).\n");
                return -1;
            }
            // An empty result compares unequal to any number, so when the current value is unknown
            // the interval is written instead of being reported as already set.
            if (zul::link::read_interval(kUsageLogVariable) ==
                static_cast<unsigned long>(*seconds)) {
                std::printf("CPU and Memory Usage periodic logging to YRN is already Enabled with "
                            "the same Interval [%d second(s)].\n",
                            *seconds);
                return 0;
            }
            rc = setIntervalEV(kUsageLogVariable, static_cast<unsigned long>(*seconds));
            if (rc != 0) break;
            std::printf("CPU and Memory Usage periodic logging to YRN has been Enabled with "
                        "interval of [%d ] seconds.\n",
                        *seconds);
            print_restart_notice();
            restart_zul();
            break;
        }
        case 'x': {
            // As with -d, only a value that was really read as 0 ends here; an unknown one goes on
            // to the write.
            if (zul::link::read_interval(kUsageLogVariable) == 0UL) {
                std::printf("CPU and Memory Usage periodic logging to YRN is already Disabled.\n");
                return 0;
            }
            rc = setIntervalEV(kUsageLogVariable, 0);
            // The one write whose failure is also printed; the code goes out as the exit status as
            // well.
            if (rc != 0) {
                std::printf("Disable Logging failed [%d].  Please try again after sometime.\n", rc);
                break;
            }
            std::printf("CPU and Memory Usage periodic logging to YRN has been Disabled.\n");
            print_restart_notice();
            restart_zul();
            break;
        }
        default:
            // '?' after getopt's own diagnostic, or anything else: ignored.
            break;
        }
    }
    return rc;
}
