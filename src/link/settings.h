// The stored settings as the tools decide on them: a read that gave no
// value is told apart from a stored 0. getIntervalEV and getRevModeConfig
// of utils.h are these with 0 for "no value".
#pragma once

#include <optional>

namespace zul::link {

// The interval of variable number 8 or 9 in seconds. Nothing when no value
// was read: no valid answer after the attempts (the failure line of
// utils.h printed), a failing NVRAM status (its status line printed), or a
// variable number that names no setting. A variable the management
// processor does not have reads as 0 once 0 has been stored for it.
std::optional<unsigned long> read_interval(int evnum);

// The reverse mode flag byte, with the same rules (its failing status
// prints " Get PQT Reverse Mode Failed! return status [0x%x]").
std::optional<int> read_rev_mode();

} // namespace zul::link
