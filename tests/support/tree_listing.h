// A folder's whole tree as one comparable text: every entry's path, kind,
// mode and, for files, content; for showing that a run changed nothing.
#pragma once

#include <map>
#include <string>

namespace zul::testing {

// One line per entry, sorted by path: "d 0755 opt/zuld", "f 0644
// etc/x.xml 12:<content>" (a short text in full, so that a difference
// shows; a long or binary content as its length and a 64-bit FNV-1a hash),
// "l link -> target".
std::string tree_listing(const std::string &dir);
// The same lines by path, for leaving some out.
std::map<std::string, std::string> tree_entries(const std::string &dir);

} // namespace zul::testing
