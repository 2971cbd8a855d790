// What a host checks in a VIB's payload before it installs it, in one
// place for every writer and reader of VIBs here: the VIB build's check
// step (zul_vib_check), the bundle writer and the esxcli stand-in.
//
// Extensibility rules: a VIB at acceptance level community may write only
// some trees of the host. The lists seen differ by release: opt/ and
// usr/lib/vmware/ are in every one (the ESXi 5 community packaging notes,
// community VIBs that install on ESXi 8, a 9.1 host's extensibility
// schema); the 9.1 schema adds usr/lib64/vmware/, etc/init.d/ and two
// secpolicy plugin folders, and the 5.x notes some etc/vmware/ folders.
// The rule here is the set every list has, so that a VIB it passes
// installs on each of those releases.
//
// Folder entries: a host's live install mounts the payload tar as it is,
// so each folder above a file needs an entry of its own in the tar; a tar
// without them fails the live install ("Boot image is corrupted").
#pragma once

#include "bundle.h"

#include <array>
#include <string>
#include <string_view>

namespace zul::depot {

// The trees a community VIB may write, each ending in '/'.
inline constexpr std::array<std::string_view, 2> kCommunityTrees = {"opt/", "usr/lib/vmware/"};

// "" when vib is above community level or every payload path of it lies
// in kCommunityTrees (a folder may also be one above a tree, such as usr/
// or usr/lib/). Else "VIB ID violates extensibility rule checks: ..."
// naming the first path outside.
std::string check_extensibility(const Vib &vib);

// "" when every folder above each payload entry has an entry of its own
// before it; else a message naming the first folder without one.
std::string check_folder_entries(const Vib &vib);

// Both checks, the folder entries first; "" or the first message.
std::string check_host_rules(const Vib &vib);

} // namespace zul::depot
