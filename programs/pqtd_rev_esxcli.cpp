// pqtd_rev_esxcli: shows, enables and disables the PQT reverse mode kept in
// the management processor's NVRAM and coordinates the reverse proxy
// service through its marker files.
#include "base/owned.h"
#include "host/host.h"
#include "link/settings.h"
#include "smbios_vmw.h"
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

constexpr int kAttempts = 3;
constexpr unsigned kSettleSeconds = 1;
constexpr const char *kHostSnmpConfig = "/etc/vmware/snmp.xml";
constexpr int kSnmpLineSize = 4096;

void notSupported() {
    zul_syslog("PQT is not supported on this system.\n");
    std::printf("PQT is not supported on this system.\n");
}

void restart_zul() { (void)zul_systemCmd("touch /opt/zuld/tmp/pqtesxclirestart.text"); }

// 1 when the host's SNMP agent is enabled in its configuration file.
int hostSnmpEnabled() {
    const zul::base::UniqueFile config{zul::host::fopen_regular(kHostSnmpConfig)};
    if (!config) return 0;
    char line[kSnmpLineSize];
    while (std::fgets(line, kSnmpLineSize, config.get()) != nullptr) {
        if (std::strstr(line, "<enable>true") != nullptr) return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    zul::host::start();

    int exit_value = 0;
    (void)SmBiosInit(1);
    const int supported = system_is_supported(5);
    SmBiosDeinit();
    if (supported == 0) {
        notSupported();
        return 0;
    }

    int opt = 0;
    while ((opt = ::getopt(argc, argv, "DCE")) != -1) {
        switch (opt) {
        case 'C': {
            const int flag = getRevModeConfig();
            std::printf(flag != 0 ? "PQT Reverse Mode is Enabled.\n"
                                  : "PQT Reverse Mode is Disabled.\n");
            std::printf(pqt_rev_running() != 0 ? "PQT Reverse Proxy Service is running.\n"
                                               : "PQT Reverse Proxy Service is not running.\n");
            return flag;
        }
        case 'D': {
            zul_syslog("esxcli: Disable and stop PQT Reverse Proxy Service.\n");
            // A read that gave no value is neither "disabled" nor, in the
            // read-backs below, a disable that took effect.
            const std::optional<int> flag = zul::link::read_rev_mode();
            if (pqt_rev_running() != 0) {
                std::printf("Stopping PQT Reverse Proxy Service...\n");
                stop_pqtrev();
            } else {
                std::printf("PQT Reverse Proxy Service is Not Running.\n");
            }
            del_pqtrev_running();
            if (flag == 0) {
                std::printf("PQT Reverse Mode is already disabled.\n");
                return 0;
            }
            std::printf("Disabling PQT Reverse Mode...\n");
            for (int attempt = 0; attempt < kAttempts; ++attempt) {
                (void)setRevModeConfig(0);
                zul::host::sleep(kSettleSeconds);
                if (zul::link::read_rev_mode() == 0) return 0;
            }
            std::printf("Failed to disable PQT Reverse Mode.  Please try again later.\n");
            return 0;
        }
        case 'E': {
            // Only a flag read set is "already enabled"; after a read that
            // gave no value the mode is enabled as asked, and a read-back
            // without a value is not yet enabled.
            const std::optional<int> flag = zul::link::read_rev_mode();
            const int running = pqt_rev_running();
            if (flag.value_or(0) != 0) {
                std::printf("PQT Reverse Mode is already enabled.\n");
                if (running != 0) {
                    std::printf("PQT Reverse Proxy Service is already running.\n");
                    return 0;
                }
                exit_value = 0;
            } else {
                if (hostSnmpEnabled() == 0) {
                    std::printf(
                        "ESXi Host SNMP disabled. Cannot enable and run PQT Reverse Proxy.\n");
                    zul_syslog(
                        "ESXi Host SNMP disabled. Cannot enable and run PQT Reverse Proxy.\n");
                    return 0;
                }
                bool enabled = false;
                for (int attempt = 0; attempt < kAttempts && !enabled; ++attempt) {
                    const int result = setRevModeConfig(1);
                    zul::host::sleep(kSettleSeconds);
                    if (zul::link::read_rev_mode().value_or(0) != 0) {
                        exit_value = result;
                        enabled = true;
                    }
                }
                if (!enabled) {
                    std::printf("Failed to enable PQT Reverse Mode.  Please try again later.\n");
                    return 0;
                }
            }
            std::printf(
                "ZUL will be restarted within 2 minutes to start PQT Reverse Proxy Service...\n");
            restart_zul();
            break;
        }
        default:
            // '?' after getopt's own diagnostic, or anything else: ignored.
            break;
        }
    }
    return exit_value;
}
