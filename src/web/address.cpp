#include "web/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace duvaza::web {

std::string AddressGroup(std::string_view address) {
    std::string text(address);
    in6_addr v6{};
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    std::memset(v6.s6_addr + 8, 0, 8);
    char out[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return text;
    return std::string(out) + "/64";
}

}  // namespace duvaza::web
