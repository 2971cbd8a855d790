// The program's view of the file system: this machine's own tree, with the
// fixed paths of an ESXi host taken from the simulated host root and
// /dev/log a socket of the emulator. Built in a private mount namespace of
// the child that goes on to execute the program; nothing of it is seen
// outside that namespace.
#pragma once

#include "base/unique_fd.h"

#include <span>
#include <string>
#include <string_view>

namespace qexo_host {

// The host paths the programs use, each bound from the same path under the
// host root; one the root lacks is absent from the view as well.
std::span<const std::string_view> fixed_host_paths();

// Enters a private mount namespace (with a user namespace of its own when
// the caller may not mount), builds the view over root, changes the root
// directory to it and returns the datagram socket bound at /dev/log. The
// working directory stays where it was when the view has it, else "/".
// On failure: an invalid descriptor and the reason in *error.
zul::base::UniqueFd enter_view(const std::string &root, std::string *error);

// Whether a private mount namespace can be entered here; the reason when
// not. Meant for a child process that exits afterwards.
bool can_enter_namespace(std::string *error);

} // namespace qexo_host
