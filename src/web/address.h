#pragma once
// Peers by address, for the bounds that are kept per peer.
#include <string>
#include <string_view>

namespace duvaza::web {

// The key under which a peer's address is counted: an IPv4 address as it
// is, an IPv6 address by its /64 prefix ("2001:db8:1:2::/64"), since one
// host commonly has a whole /64 to pick addresses from. Text that is no
// address is its own key.
std::string AddressGroup(std::string_view address);

}  // namespace duvaza::web
