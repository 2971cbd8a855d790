// Internals of the channel transport, shared with its tests.
#pragma once

namespace zul::channel {

// The sequence number of the last IPMI request (0 before the first; the
// next request carries 1 after 64). Tests set it to script exact packets.
int last_seqno();
void set_last_seqno(int seqno);

} // namespace zul::channel
