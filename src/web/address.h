#pragma once
// Peers by address, for the bounds that are kept per peer and the lists of
// peers that may use a resource.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duvaza::web {

// The key under which a peer's address is counted: an IPv4 address as it
// is, an IPv6 address by its /64 prefix ("2001:db8:1:2::/64"), since one
// host commonly has a whole /64 to pick addresses from. Text that is no
// address is its own key.
std::string AddressGroup(std::string_view address);

// The address in its canonical text: IPv4 dotted, IPv6 as inet_ntop writes
// it, an IPv4-mapped IPv6 address as its IPv4 address. Nothing for text
// that is no address.
std::optional<std::string> CanonicalAddress(std::string_view text);

// Whether the address is one of the list, compared as addresses ("::1" and
// "0:0::1" are one). Text that is no address is in no list.
bool AddressListed(const std::vector<std::string>& list, std::string_view address);

}  // namespace duvaza::web
