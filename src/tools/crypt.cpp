/*
 * Wraps OpenSSL's EVP calls into SHA-256 hashing and AES-256-CFB, and adds hex and base64url
 * coding. Encrypt draws a random vector, runs aesCfb keyed by the SHA-256 of the key text, puts
 * the vector in front of the result and encodes it in base64url; Decrypt decodes, splits the
 * vector off and runs aesCfb the other way. OpenSSL failures go through OpensslError, which drains
 * this thread's error queue into the message.
 */
#include "tools/crypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace duvaza::tools {

namespace {

// AES works on 16-byte blocks, and CFB takes a vector of one block.
constexpr size_t ivSize = 16;
// Indexed by a 6-bit value; b64Value is its inverse.
constexpr char b64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Frees the context on every return of aesCfb.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The position of c in b64Alphabet, e.g. 'a' gives 26, or -1 for any other byte, '=' included.
int b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// AES-256-CFB128 over in with the digest of key; encrypt or decrypt.
Res<std::string> aesCfb(std::string_view key, const unsigned char* iv, std::string_view in, bool encrypt) {
    // Hashing turns key text of any length into the 32 bytes AES-256 needs.
    auto aesKey = HashAsByteArray(key);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return {"", OpensslError("cannot create cipher")};
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, aesKey.data(), iv, encrypt ? 1 : 0) != 1)
        return {"", OpensslError("cannot create cipher")};
    // CFB is a stream mode without padding, so the output is as long as the input.
    std::string out(in.size(), '\0');
    int len = 0, tail = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), dst + len, &tail) != 1)
        return {"", OpensslError(encrypt ? "cannot encrypt" : "cannot decrypt")};
    // Shrinks to the bytes OpenSSL reported as written.
    out.resize(static_cast<size_t>(len + tail));
    return {std::move(out), Error()};
}

}  // namespace

Error OpensslError(std::string_view what) {
    unsigned long code = ERR_get_error();
    // The earliest entry names the cause; later ones only add call sites.
    ERR_clear_error();
    std::string msg(what);
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        msg += ": ";
        // When OpenSSL has no text for the reason, its number stands in.
        msg += reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    }
    return Error(std::move(msg));
}

std::array<uint8_t, 32> HashAsByteArray(std::string_view text) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string Hash(std::string_view text) {
    auto digest = HashAsByteArray(text);
    // Each of the 32 digest bytes becomes two digits, so the result has 64.
    return HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty strings are equal without a compare.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexLower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High nibble first: byte 0x0f gives "0f".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: bytes 00 00 01 give v = 1 and
        // "AAAB".
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out.push_back(b64Alphabet[v >> 18 & 63]);
        out.push_back(b64Alphabet[v >> 12 & 63]);
        out.push_back(b64Alphabet[v >> 6 & 63]);
        out.push_back(b64Alphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte gives two characters and "==", two give three and "=": byte 0xff gives
        // v = 0xff0000, indexes 63 and 48, so "_w==".
        uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out.push_back(b64Alphabet[v >> 18 & 63]);
        out.push_back(b64Alphabet[v >> 12 & 63]);
        out.push_back(rest == 2 ? b64Alphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

Res<std::string> Base64UrlDecode(std::string_view text) {
    if (text.size() % 4 != 0)
        return {"", Error("illegal base64 data: length " + std::to_string(text.size()) + " is not a multiple of 4")};
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        // "=" pads only the final group, in its last one or two places.
        size_t pad = 0;
        if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Padded places add zero bits, so "_w==" gives v = 0xff0000 and, with pad 2, the
            // single byte 0xff.
            int d = k < 4 - pad ? b64Value(static_cast<unsigned char>(text[i + k])) : 0;
            if (d < 0) return {"", Error("illegal base64 data at input byte " + std::to_string(i + k))};
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16 & 0xff));
        if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return {std::move(out), Error()};
}

Res<std::string> Encrypt(std::string_view key, std::string_view text) {
    unsigned char iv[ivSize];
    // A fresh vector on each call makes equal texts encrypt to different output.
    if (RAND_bytes(iv, sizeof iv) != 1) return {"", OpensslError("cannot read random initialisation vector")};
    auto [cipher, err] = aesCfb(key, iv, text, true);
    if (err) return {"", err};
    std::string raw(reinterpret_cast<const char*>(iv), sizeof iv);
    raw += cipher;
    return {Base64UrlEncode(raw), Error()};
}

Res<std::string> Decrypt(std::string_view key, std::string_view encoded) {
    auto [raw, err] = Base64UrlDecode(encoded);
    if (err) return {"", err};
    // Exactly 16 bytes decrypt to an empty text.
    if (raw.size() < ivSize) return {"", Error("encrypted text is shorter than the initialisation vector")};
    return aesCfb(key, reinterpret_cast<const unsigned char*>(raw.data()), std::string_view(raw).substr(ivSize),
                  false);
}

}  // namespace duvaza::tools
