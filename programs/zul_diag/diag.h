// Commands of zul_diag, one function per command; argv[0] is the command.
#pragma once

#include "smbios_vmw.h"

namespace zul::diag {

// The SMBIOS table loaded for one command (SmBiosInit with its argument)
// and released when the command ends.
struct LoadedTable {
    bool ok;
    explicit LoadedTable(int smbiosOnly) : ok(SmBiosInit(smbiosOnly) == 0) {}
    ~LoadedTable() { SmBiosDeinit(); }
    LoadedTable(const LoadedTable &) = delete;
    LoadedTable &operator=(const LoadedTable &) = delete;
};

// SMBIOS module
int cmd_smbios(int argc, char **argv);
int cmd_fwtable(int argc, char **argv);
int cmd_fwversion(int argc, char **argv);
int cmd_hdloc(int argc, char **argv);

// Network identity, entity-MIB file and configuration notice
int cmd_mp_ipv4(int argc, char **argv);
int cmd_mp_ipv6(int argc, char **argv);
int cmd_ent_mib(int argc, char **argv);
int cmd_notice(int argc, char **argv);

// What esxcli's firmware, address and location commands answer, as records
int cmd_records(int argc, char **argv);

// Installed-software inventory
int cmd_software(int argc, char **argv);
int cmd_vibs(int argc, char **argv);

// Prints the command's usage line on standard error (the general one when
// command is no command's name) and returns 2.
int usage_error(const char *command);

} // namespace zul::diag
