// Commands of zul_diag, one function per command; argv[0] is the command.
#pragma once

namespace zul::diag {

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
