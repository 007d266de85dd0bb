#pragma once
// The primitives of the login challenge: SHA-256 and AES-256-CFB.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/error.h"

namespace duvaza::tools {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Hash(std::string_view text);
std::array<uint8_t, 32> HashAsByteArray(std::string_view text);
std::string HexLower(std::string_view bytes);

// Whether two secrets (session keys, tokens, challenge answers) are equal,
// in a time that depends on their lengths only, not on where they differ.
bool EqualConstantTime(std::string_view a, std::string_view b);

// base64url of a random 16-byte vector followed by AES-256-CFB of text, with
// SHA-256 of key as the AES key; "=" padded, no authentication tag.
Res<std::string> Encrypt(std::string_view key, std::string_view text);
// The inverse of Encrypt.
Res<std::string> Decrypt(std::string_view key, std::string_view encoded);

std::string Base64UrlEncode(std::string_view bytes);  // URL-safe alphabet, "=" padding
Res<std::string> Base64UrlDecode(std::string_view text);

// "what: reason" with the first reason in OpenSSL's error queue of this
// thread, or "what" alone when it is empty; empties the queue.
Error OpensslError(std::string_view what);

}  // namespace duvaza::tools
