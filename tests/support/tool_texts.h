// The texts the two tools print, once for every test that runs them.
#pragma once

#include <string>
#include <string_view>

namespace zul::testing::texts {

// zul_esxcli -s and -z.
inline std::string trap_report(int seconds) {
    return "Current Periodic Test Trap Interval is [" + std::to_string(seconds) +
           "] seconds.\nPeriodic Test Trap is " + (seconds != 0 ? "Enabled" : "Disabled") + ".\n";
}
inline std::string usage_report(int seconds) {
    return "Current CPU and Memory Usage periodic logging interval to YRN is [" +
           std::to_string(seconds / 60) + "] minute(s).\nCPU and Memory Usage periodic logging " +
           "to YRN is " + (seconds != 0 ? "Enabled" : "Disabled") + ".\n";
}
inline const std::string kTrapNotSupported = "ZUL Periodic Trap is not supported on this system.\n";
inline const std::string kTrapRestart = "ZUL will be restarted within 2 minutes.\n";

// The library's lines for an access that got no valid answer.
inline const std::string kGetTrapNoAnswer =
    " Get Periodic Trap Interval Failed! no answer from the management processor\n";
inline const std::string kGetUsageNoAnswer =
    " Get Usage Log Interval Failed! no answer from the management processor\n";
inline const std::string kGetRevNoAnswer =
    " Get PQT Reverse Mode Failed! no answer from the management processor\n";
inline const std::string kSetTrapNoAnswer =
    "Set Periodic Trap Interval Failed! no answer from the management processor\n";
inline const std::string kSetUsageNoAnswer =
    "Set Usage Log Interval Failed! no answer from the management processor\n";
inline const std::string kSetRevNoAnswer =
    "Set PQT Reverse Mode Failed! no answer from the management processor\n";
// The flag's read answered with a failing NVRAM status, as "0x%x" shows it.
inline std::string get_rev_status(std::string_view hex) {
    return " Get PQT Reverse Mode Failed! return status [0x" + std::string(hex) + "]\n";
}

// pqtd_rev_esxcli.
inline const std::string kRevNotSupported = "PQT is not supported on this system.\n";
inline const std::string kRevOn =
    "PQT Reverse Mode is Enabled.\nPQT Reverse Proxy Service is not running.\n";
inline const std::string kRevOff =
    "PQT Reverse Mode is Disabled.\nPQT Reverse Proxy Service is not running.\n";
inline const std::string kSnmpOff =
    "ESXi Host SNMP disabled. Cannot enable and run PQT Reverse Proxy.\n";
inline const std::string kRevRestart =
    "ZUL will be restarted within 2 minutes to start PQT Reverse Proxy Service...\n";
inline const std::string kRevEnableFailed =
    "Failed to enable PQT Reverse Mode.  Please try again later.\n";

// A printed line as the system log keeps it: without its line end.
inline std::string logged(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::string(line);
}

} // namespace zul::testing::texts
