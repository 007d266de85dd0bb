/*
 * Checks a PROXY version 2 header in two steps: RestLength reads the 16-byte fixed part so the
 * caller knows how many more bytes to read, and SourceAddress then checks the whole header and
 * turns its source address into text.
 */
#include "web/proxy.h"

#include <arpa/inet.h>

namespace duvaza::web::proxy {

namespace {

// The length is given explicitly because the signature holds a NUL byte, which would otherwise end
// the view early.
constexpr std::string_view signature{"\r\n\r\n\0\r\nQUIT\n", 12};

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

Res<size_t> RestLength(std::string_view fixed) {
    if (fixed.size() < fixedBytes || fixed.substr(0, signature.size()) != signature)
        return {0, Error("proxy header: no signature")};
    // The version is the high four bits of byte 12; the command is the low four bits.
    if (byteAt(fixed, 12) >> 4 != 2) return {0, Error("proxy header: version is not 2")};
    // A big-endian 16-bit length from bytes 14 and 15: bytes 0x01, 0x0C give 268.
    const size_t rest = static_cast<size_t>(byteAt(fixed, 14)) << 8 | byteAt(fixed, 15);
    if (rest > maxRestBytes) return {0, Error("proxy header: " + std::to_string(rest) + " bytes are too many")};
    return {rest, Error()};
}

Res<std::string> SourceAddress(std::string_view header) {
    auto [rest, err] = RestLength(header);
    if (err) return {"", err};
    if (header.size() != fixedBytes + rest) return {"", Error("proxy header: length does not match")};
    const uint8_t command = byteAt(header, 12) & 0x0F;
    if (command == 0) return {"", Error()};  // LOCAL
    if (command != 1) return {"", Error("proxy header: unknown command " + std::to_string(command))};
    // The family is the high four bits of byte 13; the low four bits are not looked at.
    const uint8_t family = byteAt(header, 13) >> 4;
    const std::string_view addresses = header.substr(fixedBytes);
    int af = 0;
    size_t size = 0;
    if (family == 1) {
        af = AF_INET;
        size = 4;
    } else if (family == 2) {
        af = AF_INET6;
        size = 16;
    } else {
        return {"", Error()};  // UNSPEC, UNIX: nothing to tell
    }
    // Source and destination addresses, then their ports.
    if (addresses.size() < 2 * size + 4) return {"", Error("proxy header: addresses cut short")};
    char text[INET6_ADDRSTRLEN] = {};
    // Only the first address, the source, is converted; the destination and ports are only counted
    // in the length check.
    if (!::inet_ntop(af, addresses.data(), text, sizeof text)) return {"", Error("proxy header: bad address")};
    return {text, Error()};
}

}  // namespace duvaza::web::proxy
