// The program's view of the file system: this machine's own tree, with the
// fixed paths of an ESXi host taken from the simulated host root and
// /dev/log a socket of the emulator. Built in a private mount namespace of
// the child that goes on to execute the program; nothing of it is seen
// outside that namespace.
#pragma once

#include "base/unique_fd.h"

#include <string>
#include <string_view>

namespace qexo_host {

// Enters a private mount namespace (with a user namespace of its own when
// the caller may not mount) and builds the view over root: the host paths
// the programs use (/vmfs/devices/char/mem/smbios,
// /vmfs/devices/char/vmkdriver, /sbin/localcli, /etc/vmware/snmp.xml,
// /etc/config/ent_mib, /opt/zuld/tmp, /opt/zuld/bin, /var/db/esximg, /tmp) are bound from
// the same paths under root, and one root lacks is absent from the view.
// Then it changes the root directory to the view and returns the datagram
// socket bound at /dev/log. The working directory stays where it was when
// the view has it, else "/".
// On failure: an invalid descriptor and the reason in *error.
zul::base::UniqueFd enter_view(const std::string &root, std::string *error);

// Whether a private mount namespace can be entered here; the reason when
// not. Meant for a child process that exits afterwards.
bool can_enter_namespace(std::string *error);

} // namespace qexo_host
