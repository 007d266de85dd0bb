/*
 * Converts Uuid between its 16 bytes and its text, draws random version 4 UUIDs, and hashes them
 * for unordered containers. Every failure comes back as an Error beside a nil Uuid.
 */
#include "types/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

namespace duvaza {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Uuid::isNil() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

std::string Uuid::str() const {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

// Only a 45-character text with the exact lower-case "urn:uuid:" prefix, or a 38-character braced
// text, is unwrapped. After that, 36 characters need dashes at 8, 13, 18 and 23, and 32 characters
// are taken as bare digits. The length error reports the original text's length: a 40-character
// input gives "invalid UUID length: 40".
Res<Uuid> Uuid::parse(std::string_view text) {
    std::string_view s = text;
    if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
    else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);

    std::string hex;
    if (s.size() == 36) {
        if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
            return {Uuid{}, Error("invalid UUID format")};
        for (size_t i = 0; i < s.size(); ++i)
            if (i != 8 && i != 13 && i != 18 && i != 23) hex.push_back(s[i]);
    } else if (s.size() == 32) {
        hex = s;
    } else {
        return {Uuid{}, Error("invalid UUID length: " + std::to_string(text.size()))};
    }
    Uuid u;
    for (size_t i = 0; i < 16; ++i) {
        // Digits of either case are accepted, so parsing and then calling str() yields lower case.
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return {Uuid{}, Error("invalid UUID format")};
        u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return {u, Error()};
}

Res<Uuid> Uuid::fromRaw(std::string_view raw) {
    if (raw.size() != 16) return {Uuid{}, Error("invalid UUID (got " + std::to_string(raw.size()) + " bytes)")};
    Uuid u;
    std::memcpy(u.bytes.data(), raw.data(), 16);
    return {u, Error()};
}

Res<Uuid> Uuid::newRandom() {
    Uuid u;
    if (RAND_bytes(u.bytes.data(), 16) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return {Uuid{}, Error(buf)};
    }
    // Keeps the low nibble of byte 6 under the version value 4, and the low six bits of byte 8
    // under the bits 10.
    u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;  // version 4
    u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
    return {u, Error()};
}

size_t UuidHash::operator()(const Uuid& u) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, u.bytes.data(), 8);
    std::memcpy(&b, u.bytes.data() + 8, 8);
    return std::hash<uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

}  // namespace duvaza
