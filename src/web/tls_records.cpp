/*
 * Runs the TLS 1.3 record layer once records leave OpenSSL: key and iv are derived from a traffic
 * secret with HKDF-Expand-Label, records are sealed and opened with AEAD, and the few messages
 * that may follow the handshake are parsed. TrafficKeys holds one direction's secret, key, iv and
 * sequence number; setSecret() and then start() must succeed before seal() or open() use it, and
 * update() replaces the secret in place for a key change. Cipher contexts are kept per thread and
 * suite, and key and nonce are set anew for each record. Failures are error codes of a category of
 * their own, and parseKeyLog() takes the first traffic secrets from OpenSSL key log lines.
 */
#include "web/tls_records.h"

#include <boost/asio/error.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <string>

namespace duvaza::web::tls13 {

namespace {

using boost::system::error_code;

// A suite's position in suites is its Suite value, which infoOf(), cipherOf() and suiteOf() all
// rely on; hashSize is the length start() demands of the secret.
struct SuiteInfo {
    uint16_t protocolId;
    const char* cipher;  // as OpenSSL fetches it
    const char* digest;
    size_t keySize;
    size_t hashSize;
};

constexpr std::array<SuiteInfo, 3> suites{{
    {0x1301, "AES-128-GCM", "SHA256", 16, 32},
    {0x1302, "AES-256-GCM", "SHA384", 32, 48},
    {0x1303, "ChaCha20-Poly1305", "SHA256", 32, 32},
}};
// All three suites use a 12-byte nonce; nonce() folds the sequence number into its last 8 bytes.
constexpr size_t ivSize = 12;

const SuiteInfo& infoOf(Suite s) { return suites[static_cast<size_t>(s)]; }

// Fetched once for the process, never given back.
EVP_KDF* hkdf() {
    // A local static is set up once even with several threads; if the fetch fails it stays null
    // and every expandLabel() returns false.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

const EVP_CIPHER* cipherOf(Suite s) {
    // An entry whose fetch failed stays null, and contextOf() then reports nullptr for that suite.
    static const std::array<EVP_CIPHER*, 3> ciphers = [] {
        std::array<EVP_CIPHER*, 3> c{};
        for (size_t i = 0; i < suites.size(); ++i) c[i] = EVP_CIPHER_fetch(nullptr, suites[i].cipher, nullptr);
        return c;
    }();
    return ciphers[static_cast<size_t>(s)];
}

// One cipher context per suite and thread, shared by every connection the
// thread serves: a record is sealed or opened in one go, key and nonce set
// anew each time.
struct ThreadCiphers {
    std::array<EVP_CIPHER_CTX*, 3> ctx{};
    ThreadCiphers() = default;
    ThreadCiphers(const ThreadCiphers&) = delete;
    ThreadCiphers& operator=(const ThreadCiphers&) = delete;
    ~ThreadCiphers() {
        for (EVP_CIPHER_CTX* c : ctx) EVP_CIPHER_CTX_free(c);
    }
};

// Made on first use in each thread with the cipher only; if that fails the slot is left null so
// that the next call tries again.
EVP_CIPHER_CTX* contextOf(Suite s) {
    thread_local ThreadCiphers mine;
    EVP_CIPHER_CTX*& c = mine.ctx[static_cast<size_t>(s)];
    if (c) return c;
    const EVP_CIPHER* cipher = cipherOf(s);
    if (!cipher) return nullptr;
    c = EVP_CIPHER_CTX_new();
    if (c && EVP_CipherInit_ex2(c, cipher, nullptr, nullptr, 1, nullptr) == 1) return c;
    EVP_CIPHER_CTX_free(c);
    c = nullptr;
    return nullptr;
}

// Key and nonce for the next record; the cipher stays that of the context.
EVP_CIPHER_CTX* begin(Suite s, const unsigned char* key, const unsigned char* nonce, int encrypt) {
    EVP_CIPHER_CTX* c = contextOf(s);
    if (!c || EVP_CipherInit_ex2(c, nullptr, key, nonce, encrypt, nullptr) != 1) return nullptr;
    return c;
}

// Clears OpenSSL's error queue so that a later OpenSSL call on the same thread does not see errors
// left by this failure.
error_code failure(RecordError e) {
    ERR_clear_error();
    return makeError(e);
}

class RecordCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls record"; }
    std::string message(int v) const override {
        switch (static_cast<RecordError>(v)) {
            case RecordError::unexpectedMessage: return "unexpected message";
            case RecordError::badRecordMac: return "bad record mac";
            case RecordError::recordOverflow: return "record overflow";
            case RecordError::illegalParameter: return "illegal parameter";
            case RecordError::decodeError: return "decode error";
            case RecordError::internalError: return "internal error";
            case RecordError::sequenceExhausted: return "record sequence exhausted";
            default: break;
        }
        // A peer's alert is stored as peerAlert plus its description, so peerAlert + 40 reads as
        // "alert 40 from the peer".
        const int peer = static_cast<int>(RecordError::peerAlert);
        if (v >= peer && v < peer + 256) return "alert " + std::to_string(v - peer) + " from the peer";
        return "tls record error " + std::to_string(v);
    }
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Any other suite number gives nullopt.
std::optional<Suite> suiteOf(uint16_t protocolId) {
    for (size_t i = 0; i < suites.size(); ++i)
        if (suites[i].protocolId == protocolId) return static_cast<Suite>(i);
    return std::nullopt;
}

const boost::system::error_category& recordCategory() {
    static const RecordCategory category;
    return category;
}

error_code makeError(RecordError e) { return {static_cast<int>(e), recordCategory()}; }

// Only errors of this category below peerAlert name an alert to send; an alert the peer sent, eof
// and system errors give none.
std::optional<uint8_t> alertFor(const error_code& ec) {
    if (ec.category() != recordCategory() || ec.value() >= static_cast<int>(RecordError::peerAlert))
        return std::nullopt;
    return static_cast<uint8_t>(ec.value());
}

// Builds the label structure (2-byte output length, "tls13 " plus label with a 1-byte length, an
// empty context) and runs HKDF in expand-only mode with the suite's digest. For "key" and 16
// bytes: 00 10, then 9, "tls13 key", then 0, 13 bytes in all.
bool expandLabel(Suite suite, const unsigned char* secret, size_t secretSize, std::string_view label,
                 unsigned char* out, size_t outSize) {
    // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; }
    static constexpr std::string_view prefix = "tls13 ";
    unsigned char info[2 + 1 + 255 + 1];
    const size_t labelSize = prefix.size() + label.size();
    // A longer label would not fit its one-byte length, and a larger output would not fit two
    // bytes.
    if (labelSize > 255 || outSize > 0xffff) return false;
    size_t at = 0;
    info[at++] = static_cast<unsigned char>(outSize >> 8);
    info[at++] = static_cast<unsigned char>(outSize);
    info[at++] = static_cast<unsigned char>(labelSize);
    std::memcpy(info + at, prefix.data(), prefix.size());
    at += prefix.size();
    std::memcpy(info + at, label.data(), label.size());
    at += label.size();
    info[at++] = 0;  // no context

    EVP_KDF* kdf = hkdf();
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (!kctx) {
        ERR_clear_error();
        return false;
    }
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(infoOf(suite).digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret), secretSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, at),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(kctx, out, outSize, params) == 1;
    EVP_KDF_CTX_free(kctx);
    if (!ok) ERR_clear_error();
    return ok;
}

// Wipes the secret and both keys so that nothing is left in memory once the object is gone.
TrafficKeys::~TrafficKeys() {
    OPENSSL_cleanse(secret_, sizeof secret_);
    OPENSSL_cleanse(key_, sizeof key_);
    OPENSSL_cleanse(iv_, sizeof iv_);
}

// An empty or over-long secret leaves secretSize_ at 0, which start() then rejects because no
// suite has a hash of size 0.
void TrafficKeys::setSecret(const unsigned char* secret, size_t size) {
    OPENSSL_cleanse(secret_, sizeof secret_);
    secretSize_ = 0;
    if (size == 0 || size > maxSecret) return;
    std::memcpy(secret_, secret, size);
    secretSize_ = static_cast<uint8_t>(size);
}

// The secret must match the suite's hash: 48 bytes for AES-256-GCM, 32 for the other two.
bool TrafficKeys::start(Suite suite) {
    if (secretSize_ != infoOf(suite).hashSize) return false;
    suite_ = suite;
    return derive();
}

// Every new key starts its record numbers again at 0, both after start() and after update().
bool TrafficKeys::derive() {
    const SuiteInfo& s = infoOf(suite_);
    seq = 0;
    return expandLabel(suite_, secret_, secretSize_, "key", key_, s.keySize) &&
           expandLabel(suite_, secret_, secretSize_, "iv", iv_, ivSize);
}

// The secret is overwritten only when the expansion succeeds, and the scratch copy is wiped either
// way.
bool TrafficKeys::update() {
    unsigned char next[maxSecret];
    const bool ok = expandLabel(suite_, secret_, secretSize_, "traffic upd", next, secretSize_);
    if (ok) std::memcpy(secret_, next, secretSize_);
    OPENSSL_cleanse(next, sizeof next);
    return ok && derive();
}

// The iv XORed with the sequence number, big-endian and padded on the left.
void TrafficKeys::nonce(unsigned char* out) const {
    std::memcpy(out, iv_, ivSize);
    for (size_t i = 0; i < 8; ++i) out[ivSize - 1 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
}

// Writes the 5-byte header, then the encrypted content and type byte, then the tag, so out must
// hold headerSize + len + 1 + tagSize bytes; the outer type is always application data and no
// padding is added.
error_code seal(TrafficKeys& keys, ContentType type, const unsigned char* content, size_t len, unsigned char* out) {
    // Keeps the body (content, type byte, tag) within maxCiphertext.
    if (len > maxCiphertext - 1 - tagSize) return makeError(RecordError::internalError);
    // The last number is never used: the sequence must not wrap.
    if (keys.seq == UINT64_MAX) return makeError(RecordError::sequenceExhausted);
    const size_t body = len + 1 + tagSize;
    out[0] = static_cast<unsigned char>(ContentType::applicationData);
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<unsigned char>(body >> 8);
    out[4] = static_cast<unsigned char>(body);
    unsigned char nonce[ivSize];
    keys.nonce(nonce);
    const unsigned char inner = static_cast<unsigned char>(type);
    unsigned char* enc = out + headerSize;
    int n = 0, typeN = 0, finalN = 0;
    EVP_CIPHER_CTX* c = begin(keys.suite_, keys.key_, nonce, 1);
    // The header goes in first as additional data (null output); the inner type byte is encrypted
    // right after the content and the tag is written behind it.
    if (!c || EVP_CipherUpdate(c, nullptr, &n, out, headerSize) != 1 ||
        (len > 0 &&
         (EVP_CipherUpdate(c, enc, &n, content, static_cast<int>(len)) != 1 || static_cast<size_t>(n) != len)) ||
        EVP_CipherUpdate(c, enc + len, &typeN, &inner, 1) != 1 || typeN != 1 ||
        EVP_CipherFinal_ex(c, enc + len + 1, &finalN) != 1 || finalN != 0 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, tagSize, enc + len + 1) != 1)
        return failure(RecordError::internalError);
    // A failed seal uses up no sequence number.
    ++keys.seq;
    return {};
}

// Only the type and length are looked at; bodyLen counts the ciphertext with its tag, so length
// bytes 0x01 0x00 mean 256 more bytes to read.
error_code checkHeader(const unsigned char* header, size_t& bodyLen) {
    // The version is fixed and carries nothing: it is not looked at.
    if (header[0] != static_cast<unsigned char>(ContentType::applicationData))
        return makeError(RecordError::unexpectedMessage);
    bodyLen = (static_cast<size_t>(header[3]) << 8) | header[4];
    if (bodyLen > maxCiphertext) return makeError(RecordError::recordOverflow);
    return {};
}

// Decrypts in place: the tag is the last tagSize bytes of body, and on success the content lies at
// body[0, size) with the type byte after it.
error_code open(TrafficKeys& keys, const unsigned char* header, unsigned char* body, size_t len, ContentType& type,
                size_t& size) {
    if (len < tagSize) return makeError(RecordError::badRecordMac);
    if (keys.seq == UINT64_MAX) return makeError(RecordError::sequenceExhausted);
    const size_t clen = len - tagSize;
    unsigned char nonce[ivSize];
    keys.nonce(nonce);
    int n = 0, finalN = 0;
    EVP_CIPHER_CTX* c = begin(keys.suite_, keys.key_, nonce, 0);
    if (!c || EVP_CipherUpdate(c, nullptr, &n, header, headerSize) != 1)
        return failure(RecordError::internalError);
    // A decrypt error and a tag mismatch are both reported as a bad record mac.
    if ((clen > 0 && (EVP_CipherUpdate(c, body, &n, body, static_cast<int>(clen)) != 1 ||
                      static_cast<size_t>(n) != clen)) ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, tagSize, body + clen) != 1 ||
        EVP_CipherFinal_ex(c, body + clen, &finalN) != 1 || finalN != 0)
        return failure(RecordError::badRecordMac);
    // Only a record that authenticated advances the sequence number.
    ++keys.seq;
    // content || type || zeros: the type is the last byte that is not zero.
    size_t end = clen;
    while (end > 0 && body[end - 1] == 0) --end;
    // A record of zeros only has no type. For content "hi", its type and 3 zeros: clen 6, end 3,
    // size 2, type read from body[2].
    if (end == 0) return makeError(RecordError::unexpectedMessage);
    size = end - 1;
    // The size limit applies to the content once padding is stripped.
    if (size > maxContent) return makeError(RecordError::recordOverflow);
    type = static_cast<ContentType>(body[size]);
    return {};
}

// Accepts exactly one KeyUpdate message: type 24, a 3-byte length of 1 and a request byte of 0 or
// 1, 5 bytes in all.
error_code parseKeyUpdate(const unsigned char* content, size_t size, bool& updateRequested) {
    constexpr unsigned char keyUpdate = 24;
    if (size < 4 || content[0] != keyUpdate) return makeError(RecordError::unexpectedMessage);
    const size_t length = (static_cast<size_t>(content[1]) << 16) | (static_cast<size_t>(content[2]) << 8) | content[3];
    if (length != 1) return makeError(RecordError::decodeError);
    // A key change ends its record: nothing may follow, nor may the message
    // continue in the next record.
    if (size != 5) return makeError(RecordError::unexpectedMessage);
    if (content[4] > 1) return makeError(RecordError::illegalParameter);
    updateRequested = content[4] == 1;
    return {};
}

// The alert level is not looked at; any other description becomes peerAlert plus its value, which
// alertFor() never answers.
error_code parseAlert(const unsigned char* content, size_t size) {
    if (size != 2) return makeError(RecordError::decodeError);
    if (content[1] == 0) return boost::asio::error::eof;  // close_notify, at any level
    return {static_cast<int>(RecordError::peerAlert) + content[1], recordCategory()};
}

// Only the first client and server application traffic secrets are taken; other key log lines give
// false. The secret is the last field and is decoded into out, which must hold maxSecret bytes.
bool parseKeyLog(std::string_view line, bool& client, unsigned char* out, size_t& size) {
    static constexpr std::string_view clientLabel = "CLIENT_TRAFFIC_SECRET_0 ";
    static constexpr std::string_view serverLabel = "SERVER_TRAFFIC_SECRET_0 ";
    if (line.substr(0, clientLabel.size()) == clientLabel) client = true;
    else if (line.substr(0, serverLabel.size()) == serverLabel) client = false;
    else return false;
    // The client's random, then the secret.
    const size_t space = line.rfind(' ');
    // The label ends in a space, so a last space at the label's end means the field between is
    // missing: "CLIENT_TRAFFIC_SECRET_0 abcd" gives 23, below 24, and fails.
    if (space < clientLabel.size()) return false;
    std::string_view hex = line.substr(space + 1);
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > TrafficKeys::maxSecret) return false;
    for (size_t i = 0; i < hex.size() / 2; ++i) {
        const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        // A bad digit wipes the bytes already written so that no part of a secret is left in out.
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(out, i);
            return false;
        }
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    size = hex.size() / 2;
    return true;
}

}  // namespace duvaza::web::tls13
