#pragma once
// A small blocking HTTPS client for tests: one request per connection to
// 127.0.0.1, no certificate verification.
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

// Sends the bytes exactly as given (request line and all) and reads the
// answer: for malformed targets that a normal client would clean up.
HttpResponse httpsRaw(uint16_t port, const std::string& requestText,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether a TCP connection to 127.0.0.1:port completes a TLS handshake.
bool tlsHandshake(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace testsupport
