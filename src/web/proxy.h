#pragma once
// The PROXY protocol's binary header (version 2), which a load balancer in
// TCP mode sends ahead of a connection's own bytes to tell the server whom
// it is relaying: the server then counts, limits and logs the client's
// address, not the balancer's. Only peers listed in the configuration may
// send it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/error.h"

namespace duvaza::web::proxy {

// The fixed part: the 12-byte signature, version and command, family, and
// the length of the rest.
inline constexpr size_t fixedBytes = 16;
// The most a header's rest may hold here: the addresses and some TLVs.
inline constexpr size_t maxRestBytes = 512;

// Whether a connection's first byte may begin a header (a TLS record never
// does).
inline bool MayStart(uint8_t first) { return first == 0x0D; }

// The length of the rest that the fixed part announces; an error when the
// fixed part is no header of version 2 or announces more than maxRestBytes.
Res<size_t> RestLength(std::string_view fixed);

// The client's address from the whole header (fixed part and rest), in
// canonical text; empty when the header speaks for the balancer itself
// (command LOCAL, as in its health checks) or for an address family other
// than IPv4 and IPv6.
Res<std::string> SourceAddress(std::string_view header);

}  // namespace duvaza::web::proxy
