// zul_diag: a command line for the library's operations that the two tools
// do not use (record printers, firmware table, address queries, entity-MIB
// file, configuration notice, software inventory).
#include "diag.h"

#include "host/host.h"

#include <cstdio>
#include <cstring>

namespace zul::diag {
namespace {

// One row per command. run gets the arguments with the command name as argv[0] and returns the
// exit status of the program.
struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *args;
    const char *help;
};

constexpr Command kCommands[] = {
    {"smbios", cmd_smbios, "[TYPE...]", "print the decoded SMBIOS records of each type"},
    {"fwtable", cmd_fwtable, "", "print the firmware correlation table"},
    {"fwversion", cmd_fwversion, "BUS DEVICE", "firmware version of the PCI device"},
    {"hdloc", cmd_hdloc, "SERIAL", "location of the drive with that serial number"},
    {"mp-ipv4", cmd_mp_ipv4, "", "the management processor's IPv4 address"},
    {"mp-ipv6", cmd_mp_ipv6, "", "the management processor's IPv6 address and flags"},
    {"ent-mib", cmd_ent_mib, "[-v] [COUNT]",
     "refresh the entity-MIB file COUNT times (-v: each result)"},
    {"notice", cmd_notice, "[--hex] TEXT",
     "write a configuration notice record (--hex: as hex text)"},
    {"software", cmd_software, "[NAME]", "the installed-software inventory"},
    {"vibs", cmd_vibs, "DIR", "parse the package descriptors in DIR"},
    {"records", cmd_records, "KIND",
     "records for esxcli of KIND firmware, address, location or drives"},
};

void print_help() {
    std::printf("usage: zul_diag COMMAND [ARGS]\n\ncommands:\n");
    for (const auto &c : kCommands) {
        // The name and its arguments are joined first so that the pair can be padded as one column
        // of 24; a longer pair pushes its help text to the right.
        char left[64];
        std::snprintf(left, sizeof left, "%s %s", c.name, c.args);
        std::printf("  %-24s %s\n", left, c.help);
    }
}

// Accepts null, which matches no row. The result points into the constant table and stays valid
// for the whole run.
const Command *find_command(const char *name) {
    for (const auto &c : kCommands) {
        if (name != nullptr && std::strcmp(name, c.name) == 0) return &c;
    }
    return nullptr;
}

} // namespace

// Prints the usage of one command, or the general line for a null or unknown name. It returns 2,
// so callers can return its result as their exit status.
int usage_error(const char *command) {
    if (const Command *c = find_command(command)) {
        std::fprintf(stderr, "usage: zul_diag %s%s%s\n", c->name, *c->args != '\0' ? " " : "",
                     c->args);
    } else {
        std::fprintf(stderr,
                     "usage: zul_diag COMMAND [ARGS] (zul_diag --help lists the commands)\n");
    }
    return 2;
}

} // namespace zul::diag

int main(int argc, char **argv) {
    zul::host::start();
    if (argc < 2) return zul::diag::usage_error(nullptr);
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        zul::diag::print_help();
        return 0;
    }
    // Drops the program name: for "zul_diag hdloc X" the command sees argc 2 and argv[0] "hdloc",
    // the name it hands to usage_error.
    if (const auto *c = zul::diag::find_command(argv[1])) return c->run(argc - 1, argv + 1);
    std::fprintf(stderr, "zul_diag: unknown command: %s\n", argv[1]);
    return zul::diag::usage_error(nullptr);
}
