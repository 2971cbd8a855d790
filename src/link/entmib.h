// Internals of the entity-MIB registration file, shared with its tests.
#pragma once

#include <cstdint>

namespace zul::entmib {

// True when text is a community the registration file can carry as it is:
// six lower-case letters.
bool community_is_valid(const char *text);

// The time (seconds since the epoch) before which update_ent_mib_xml does
// nothing; tests read it and move it back.
std::int32_t refresh_stamp();
void set_refresh_stamp(std::int32_t stamp);

} // namespace zul::entmib
