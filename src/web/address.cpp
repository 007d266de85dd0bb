/*
 * Normalises peer address text with inet_pton and inet_ntop, so that different spellings of one
 * address compare equal. It also groups IPv6 peers by their /64 prefix.
 */
#include "web/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace duvaza::web {

std::string AddressGroup(std::string_view address) {
    std::string text(address);
    in6_addr v6{};
    // Only text with a colon is tried as IPv6. Zeroing the last 8 bytes keeps the prefix, so
    // "2001:db8:1:2:a:b:c:d" becomes "2001:db8:1:2::/64".
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    std::memset(v6.s6_addr + 8, 0, 8);
    char out[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return text;
    return std::string(out) + "/64";
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
    const std::string s(text);
    char out[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::string(out);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        if (::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::string(out);
        return std::nullopt;
    }
    if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::nullopt;
    return std::string(out);
}

bool AddressListed(const std::vector<std::string>& list, std::string_view address) {
    const auto peer = CanonicalAddress(address);
    if (!peer) return false;
    // An entry that is no address gives nothing, which never equals the peer, since the peer is
    // known to be present.
    for (const auto& entry : list)
        if (CanonicalAddress(entry) == peer) return true;
    return false;
}

}  // namespace duvaza::web
