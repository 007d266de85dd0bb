#pragma once
// A small blocking HTTPS client for tests: one request per connection to
// 127.0.0.1, no certificate verification.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;            // 0 when the exchange failed (see error)
    std::string reason;
    Headers headers;           // in the order received
    std::string body;          // de-chunked
    std::string error;         // empty on success
    std::string peerSha256;    // SHA-256 of the server certificate's DER, lower-case hex

    // The first header of that name (ASCII case-insensitive), "" when absent.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
};

// Sends one request and reads the whole answer. "Host" and "Connection:
// close" are added unless given; "Content-Length" is added for a body.
HttpResponse httpsRequest(uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

inline HttpResponse httpsGet(uint16_t port, const std::string& target, const Headers& headers = {}) {
    return httpsRequest(port, "GET", target, headers);
}

// A GET from the local address bindAddress (e.g. "127.0.0.2"), to see
// what the server answers other peers.
HttpResponse httpsGetFrom(const std::string& bindAddress, uint16_t port, const std::string& target);

// Sends the bytes exactly as given (request line and all) and reads the
// answer: for malformed targets that a normal client would clean up.
HttpResponse httpsRaw(uint16_t port, const std::string& requestText,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What a client offers in its hello instead of the library's defaults.
struct TlsOffer {
    int minVersion = 0;          // e.g. TLS1_2_VERSION; 0 keeps the default
    int maxVersion = 0;
    std::string tls12Ciphers;    // OpenSSL cipher list for TLS 1.2 and below; "" keeps the default
};

// One blocking TLS connection to 127.0.0.1:port without certificate
// checks; reads and writes give up after the timeout given to open().
class TlsConn {
public:
    TlsConn() = default;
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;
    ~TlsConn();

    // bindAddress: the local IPv4 address to connect from; "" lets the
    // system choose.
    bool open(uint16_t port, std::chrono::milliseconds timeout, std::string& error, const TlsOffer& offer = {},
              const std::string& bindAddress = "");
    // The negotiated protocol version and cipher, e.g. "TLSv1.2" and "ECDHE-ECDSA-AES128-GCM-SHA256".
    std::string version() const;
    std::string cipher() const;
    // SHA-256 of the server certificate's DER, lower-case hex.
    std::string peerSha256() const;
    bool write(const char* p, size_t n, std::string& error);
    bool write(const std::string& data, std::string& error) { return write(data.data(), data.size(), error); }
    // The sending side ends as a broken connection ends: no close notify.
    void shutWrite();
    // The sending side ends as TLS ends it: with a close notify.
    void closeNotify();
    // Some bytes into buf; false at the end of the stream or on an error
    // (error set only for the latter; a reset is an end when resetEnds).
    bool fill(std::string& error);

    std::string buf;
    bool resetEnds = false;
    // Sent by open() on the TCP connection ahead of the handshake (a PROXY header).
    std::string before;

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// ASCII case-insensitive equality, and a header value without the blanks
// around it.
bool iequals(const std::string& a, const std::string& b);
std::string trim(std::string s);

// Whether a TCP connection to 127.0.0.1:port completes a TLS handshake.
bool tlsHandshake(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace testsupport
