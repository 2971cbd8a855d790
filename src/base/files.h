// Writing whole files and replacing them atomically.
#pragma once

#include <string>
#include <string_view>

namespace zul::base {

// Writes all of data to fd, going on after interrupted or short writes.
bool write_all(int fd, std::string_view data);

// Replaces the file at path with content: written whole under a temporary
// name in the same directory, then renamed into place, so that a reader
// never sees it half written. On failure nothing is left behind and, when
// error is given, it says what failed.
bool replace_file(const std::string &path, std::string_view content, std::string *error);

} // namespace zul::base
