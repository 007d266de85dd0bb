#pragma once
// The TLS 1.3 record protocol once the handshake is over: traffic keys
// derived from a traffic secret, records sealed and opened in place, the
// two post-handshake messages a server meets (KeyUpdate, alerts). OpenSSL
// does the handshake and hands the traffic secrets over through its key
// log; a connection then needs only the few hundred bytes of two
// TrafficKeys. The cipher contexts are shared by all connections of a
// thread: key and nonce are set for every record.
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace duvaza::web::tls13 {

// Sizes on the wire.
inline constexpr size_t headerSize = 5;
inline constexpr size_t tagSize = 16;
inline constexpr size_t maxContent = 16384;                 // of one record
inline constexpr size_t maxCiphertext = maxContent + 256;  // what a peer may send
inline constexpr size_t maxRecord = headerSize + maxCiphertext;
// The record this side makes of len bytes of content: type byte, no padding.
constexpr size_t sealedSize(size_t len) { return headerSize + len + 1 + tagSize; }

enum class ContentType : uint8_t { changeCipher = 20, alert = 21, handshake = 22, applicationData = 23 };

enum class Suite : uint8_t { aes128Gcm, aes256Gcm, chacha20Poly1305 };
// The suite of a TLS 1.3 cipher's protocol number (0x1301, 0x1302, 0x1303).
std::optional<Suite> suiteOf(uint16_t protocolId);

// What ends a connection at the record layer. Below peerAlert: a fault of
// the peer's records, valued as the alert that reports it.
enum class RecordError {
    unexpectedMessage = 10,
    badRecordMac = 20,
    recordOverflow = 22,
    illegalParameter = 47,
    decodeError = 50,
    internalError = 80,
    peerAlert = 0x100,          // plus the description of an alert the peer sent
    sequenceExhausted = 0x200,  // 2^64 - 1 records under one key
};
const boost::system::error_category& recordCategory();
boost::system::error_code makeError(RecordError e);
// The alert this side sends for an error of the record layer; none for the
// others (an alert the peer sent, the socket's errors).
std::optional<uint8_t> alertFor(const boost::system::error_code& ec);

// The keys of one direction of a connection.
class TrafficKeys {
public:
    static constexpr size_t maxSecret = 48;

    TrafficKeys() = default;
    TrafficKeys(const TrafficKeys&) = delete;
    TrafficKeys& operator=(const TrafficKeys&) = delete;
    ~TrafficKeys();

    // Keeps a traffic secret until start() (the suite may not be known yet).
    void setSecret(const unsigned char* secret, size_t size);
    bool hasSecret() const { return secretSize_ > 0; }
    // Key and iv of the suite from the secret kept; the first record is 0.
    // False when the secret does not fit the suite's hash.
    bool start(Suite suite);
    // The next generation after a KeyUpdate: secret, key and iv replaced,
    // the sequence starts again.
    bool update();

    Suite suite() const { return suite_; }
    uint64_t seq = 0;  // of the next record

private:
    friend boost::system::error_code seal(TrafficKeys&, ContentType, const unsigned char*, size_t, unsigned char*);
    friend boost::system::error_code open(TrafficKeys&, const unsigned char*, unsigned char*, size_t, ContentType&,
                                          size_t&);
    bool derive();
    void nonce(unsigned char* out) const;

    unsigned char secret_[maxSecret];
    unsigned char key_[32];
    unsigned char iv_[12];
    uint8_t secretSize_ = 0;
    Suite suite_ = Suite::aes128Gcm;
};

// HKDF-Expand-Label(secret, label, "", out.size) with the suite's hash,
// the label given without its "tls13 " prefix.
bool expandLabel(Suite suite, const unsigned char* secret, size_t secretSize, std::string_view label,
                 unsigned char* out, size_t outSize);

// Seals len bytes of content of that type into out (sealedSize(len)
// bytes, not overlapping content) as the next record. At most what a
// record may carry (maxCiphertext - 1 - tagSize); this side sends no more
// than maxContent.
boost::system::error_code seal(TrafficKeys& keys, ContentType type, const unsigned char* content, size_t len,
                               unsigned char* out);

// The length of the body a record header announces; an error for a type
// other than application data or a body longer than any record may have.
boost::system::error_code checkHeader(const unsigned char* header, size_t& bodyLen);

// Opens the body of the next record in place. On success the content is
// the first size bytes of body, of the type found after it.
boost::system::error_code open(TrafficKeys& keys, const unsigned char* header, unsigned char* body, size_t len,
                               ContentType& type, size_t& size);

// The content of a handshake record: a KeyUpdate is the only message a
// server takes after the handshake, whole and alone in its record.
boost::system::error_code parseKeyUpdate(const unsigned char* content, size_t size, bool& updateRequested);
// The content of an alert record: eof for close_notify, else the peer's
// alert as an error.
boost::system::error_code parseAlert(const unsigned char* content, size_t size);

// The traffic secrets of a line of the key log: client side or server
// side, the secret's bytes into out (TrafficKeys::maxSecret bytes). False
// for every other line.
bool parseKeyLog(std::string_view line, bool& client, unsigned char* out, size_t& size);

}  // namespace duvaza::web::tls13
