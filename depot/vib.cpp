#include "bundle.h"

namespace zul::depot {
std::string read_vib(std::span<const unsigned char>, Vib &) { return "not yet implemented"; }
std::string extract_payload(const Vib &, const std::string &) { return "not yet implemented"; }
} // namespace zul::depot
