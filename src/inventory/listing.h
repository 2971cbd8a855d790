// The sorted directory listing the inventory reads its documents from, for
// the library and for zul_diag, which lists a folder of descriptors.
#pragma once

#include "base/owned.h"

namespace zul::inventory {

// Lists dir (a host path) in alphabetical order with scandir through the
// host seam. Returns the number of entries, owned by out, or -1 (out
// empty) when the folder cannot be listed.
int list_directory(const char *dir, base::UniqueDirents &out);

} // namespace zul::inventory
