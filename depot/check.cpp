#include "bundle.h"

namespace zul::depot {
std::string check_bundle(const Archive &, Bundle &) { return "not yet implemented"; }
std::string read_bundle(const std::string &, Bundle &) { return "not yet implemented"; }
const Vib *Bundle::vib(std::string_view id) const {
    for (const auto &v : vibs)
        if (v.id == id) return &v;
    return nullptr;
}
const Component *Bundle::component(std::string_view name) const {
    for (const auto &c : components)
        if (c.name == name) return &c;
    return nullptr;
}
std::optional<Acceptance> acceptance_from_descriptor(std::string_view) { return std::nullopt; }
const char *descriptor_word(Acceptance) { return ""; }
std::optional<Acceptance> acceptance_from_host_level(std::string_view) { return std::nullopt; }
const char *host_level(Acceptance) { return ""; }
} // namespace zul::depot
