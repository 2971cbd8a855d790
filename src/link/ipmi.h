// Internals of the IPMI framing and the NVRAM access command that report
// how many response bytes a reply really carried, for the record parsers
// above them. The C interface in utils.h is built on these.
#pragma once

#include "utils.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zul::link {

// OsKcsExecCmd_QLNK with the same results; on 0, *copied (when not null)
// is the number of response data bytes the reply carried into the caller's
// buffer: the reply's data, at most the caller's capacity. The bytes of the
// buffer past that count are zeros, not reply data.
int exec_ipmi(int fd, KCS_REQPKT &request, std::size_t *copied);

// OsExecuteOEMNVRAMAccessCommand: the number of response record bytes the
// accepted reply carried into `response` (at most its size), or nothing
// when the exchange failed, the reply was rejected or its completion code
// is not 0.
std::optional<std::size_t> nvram_exchange(int fd, std::span<const std::uint8_t> request,
                                          std::span<std::uint8_t> response);

} // namespace zul::link
