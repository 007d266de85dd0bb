/*
 * A blocking HTTPS client for tests, built on OpenSSL. TlsConn owns one socket and one SSL object;
 * it sets the timeouts, can bind a local address, can send raw bytes before the handshake, and
 * reads into its public buf through fill(). exchange sends request text on a fresh TlsConn and
 * parses the status line, the headers and a body framed by chunked encoding, by Content-Length or
 * by the end of the stream. httpsRequest and httpsGetFrom build that text with requestText, while
 * httpsRaw sends the caller's bytes unchanged; all connections share one SSL_CTX.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace testsupport {

namespace {

SSL_CTX* clientContext() {
    // The lambda runs once, on first use, and the context is never freed; ignoring SIGPIPE applies
    // to the whole test process.
    static SSL_CTX* ctx = [] {
        // A server that closes while a body is still being sent must not end
        // the test process.
        ::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        // No certificate check at all: any server certificate completes the handshake.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // A server that closes without close_notify ends the body, as with
        // any HTTP client.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        return c;
    }();
    return ctx;
}

std::string opensslError(const char* what) {
    std::string text = what;
    // Only the oldest queued error is shown; clearing the rest keeps a later call from reporting
    // them.
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

// Sets error and yields false, so a failing step can report and return in one statement.
bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

HttpResponse exchange(uint16_t port, const std::string& requestText, bool headRequest,
                      std::chrono::milliseconds timeout, const std::string& bindAddress = "") {
    HttpResponse res;
    TlsConn c;
    if (!c.open(port, timeout, res.error, {}, bindAddress)) return res;
    // Taken right after the handshake, before the request is sent.
    res.peerSha256 = c.peerSha256();
    if (!c.write(requestText, res.error)) return res;

    // Status line and headers.
    size_t end;
    // fill appends to buf until the blank line that ends the head arrives; body bytes read along
    // with it stay after that line.
    while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
        if (!c.fill(res.error)) {
            if (res.error.empty()) res.error = "connection closed before the end of the headers";
            return res;
        }
    }
    std::string head = c.buf.substr(0, end);
    std::string rest = c.buf.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    {
        // HTTP/1.1 200 OK
        size_t sp1 = statusLine.find(' ');
        if (sp1 == std::string::npos || statusLine.compare(0, 5, "HTTP/") != 0) {
            res.error = "malformed status line: " + statusLine;
            return res;
        }
        // For "HTTP/1.1 200 OK", sp1 is 8 and sp2 is 12, which gives status 200 and reason "OK".
        // Without a reason sp2 is npos, the substring runs to the end and reason stays empty; a
        // code that is not a number gives status 0.
        size_t sp2 = statusLine.find(' ', sp1 + 1);
        res.status = std::atoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
        if (sp2 != std::string::npos) res.reason = statusLine.substr(sp2 + 1);
    }
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        size_t colon = line.find(':');
        // Split at the first colon only, so "Location: /a:b" gives the value "/a:b". Lines without
        // a colon are skipped, and repeated names are kept in order.
        if (colon != std::string::npos) res.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        if (next == std::string::npos) break;
        pos = next + 2;
    }

    c.buf = std::move(rest);
    // These answers carry no body; a 1xx interim answer is returned as the result.
    if (headRequest || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200)) return res;

    if (iequals(res.header("Transfer-Encoding"), "chunked")) {
        size_t at = 0;
        for (;;) {
            size_t le;
            while ((le = c.buf.find("\r\n", at)) == std::string::npos) {
                if (!c.fill(res.error)) {
                    if (res.error.empty()) res.error = "connection closed inside a chunked body";
                    return res;
                }
            }
            // at indexes into buf, which keeps every byte read so far. strtoul stops at the first
            // non-hex character, so "1a;x=y" gives 26 and a chunk extension is ignored.
            size_t size = std::strtoul(c.buf.substr(at, le - at).c_str(), nullptr, 16);
            at = le + 2;
            // Waits for the chunk's data plus its CRLF; for the last chunk that is the empty line
            // after "0\r\n".
            while (c.buf.size() < at + size + 2) {
                if (!c.fill(res.error)) {
                    if (res.error.empty()) res.error = "connection closed inside a chunk";
                    return res;
                }
            }
            if (size == 0) break;  // trailers are not expected
            res.body.append(c.buf, at, size);
            at += size + 2;
        }
        return res;
    }
    if (res.has("Content-Length")) {
        // Bytes beyond want are dropped; if the stream ends early, body holds whatever arrived and
        // error is set.
        size_t want = std::strtoull(res.header("Content-Length").c_str(), nullptr, 10);
        while (c.buf.size() < want) {
            if (!c.fill(res.error)) {
                if (res.error.empty()) res.error = "connection closed before the end of the body";
                res.body = c.buf;
                return res;
            }
        }
        res.body = c.buf.substr(0, want);
        return res;
    }
    // With neither chunked encoding nor a length, the body runs to the end of the stream; on a
    // read error, error is set and body holds the bytes read so far.
    while (c.fill(res.error)) {
    }
    res.body = c.buf;
    return res;
}

}  // namespace

TlsConn::~TlsConn() {
    // SSL_free does not close a descriptor attached with SSL_set_fd, so the descriptor is closed
    // here; after a failed open both are also released here.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

bool TlsConn::open(uint16_t port, std::chrono::milliseconds timeout, std::string& error, const TlsOffer& offer,
                   const std::string& bindAddress) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(error, std::string("socket: ") + std::strerror(errno));
    timeval tv{};
    // 2500 ms gives tv_sec 2 and tv_usec 500000; a read or write that blocks longer than this
    // fails instead of hanging the test.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!bindAddress.empty()) {
        // The port stays 0, so the system picks a free one on that address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1)
            return fail(error, "not an IPv4 address: " + bindAddress);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return fail(error, std::string("bind: ") + std::strerror(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(error, std::string("connect: ") + std::strerror(errno));
    // before goes out as plain TCP ahead of any TLS bytes; MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE.
    if (!before.empty() &&
        ::send(fd_, before.data(), before.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(before.size()))
        return fail(error, std::string("send: ") + std::strerror(errno));
    ssl_ = SSL_new(clientContext());
    if (!ssl_) return fail(error, opensslError("SSL_new"));
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    // A zero field keeps the context's default, and each setting applies to this connection only.
    if (offer.minVersion != 0 && SSL_set_min_proto_version(ssl_, offer.minVersion) != 1)
        return fail(error, opensslError("min version"));
    if (offer.maxVersion != 0 && SSL_set_max_proto_version(ssl_, offer.maxVersion) != 1)
        return fail(error, opensslError("max version"));
    if (!offer.tls12Ciphers.empty() && SSL_set_cipher_list(ssl_, offer.tls12Ciphers.c_str()) != 1)
        return fail(error, opensslError("cipher list"));
    if (SSL_connect(ssl_) != 1) return fail(error, opensslError("handshake"));
    return true;
}

std::string TlsConn::version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::string TlsConn::cipher() const {
    const char* name = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
    return name ? name : "";
}

std::string TlsConn::peerSha256() const {
    // The get1 call adds a reference, which X509_free drops. Each digest byte becomes two
    // lower-case hex digits, so 0x0a gives "0a" and the 32-byte SHA-256 digest gives 64
    // characters. ssl_ has to come from a successful open.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

bool TlsConn::write(const char* p, size_t n, std::string& error) {
    while (n > 0) {
        // Each call is capped at 1 MiB so that the length fits SSL_write's int, and the loop goes
        // on until all n bytes are written.
        int w = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        if (w <= 0) return fail(error, opensslError("write"));
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Sends a TCP FIN with no close_notify; reading stays possible.
void TlsConn::shutWrite() { ::shutdown(fd_, SHUT_WR); }

void TlsConn::closeNotify() {
    // Sends close_notify without waiting for the peer's; the result is not checked.
    if (ssl_) SSL_shutdown(ssl_);
}

bool TlsConn::fill(std::string& error) {
    char chunk[65536];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int e = SSL_get_error(ssl_, n);
    // A close_notify, a syscall error with errno 0, and, when resetEnds is set, a reset all count
    // as the end of the stream. A read that outlasts the timeout instead sets error to "read: "
    // plus the text for the errno it left.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && (errno == 0 || (resetEnds && errno == ECONNRESET)))) {
        ERR_clear_error();
        return false;
    }
    error = e == SSL_ERROR_SYSCALL ? std::string("read: ") + std::strerror(errno) : opensslError("read");
    return false;
}

bool iequals(const std::string& a, const std::string& b) {
    // The sizes are compared first, so strncasecmp looks at exactly that many bytes of each
    // string.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

std::string HttpResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

bool HttpResponse::has(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

namespace {

std::string requestText(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                        const std::string& body) {
    // The caller's headers are checked case-insensitively, so a header "host" also keeps the
    // default Host out.
    auto given = [&](const char* name) {
        for (const auto& [k, v] : headers)
            if (iequals(k, name)) return true;
        return false;
    };
    // The added headers come before the caller's. A POST of "abc" to /x on port 8443 with no
    // headers gives "POST /x HTTP/1.1\r\nHost: localhost:8443\r\nConnection:
    // close\r\nContent-Length: 3\r\n\r\nabc".
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    if (!given("Host")) text += "Host: localhost:" + std::to_string(port) + "\r\n";
    if (!given("Connection")) text += "Connection: close\r\n";
    if (!body.empty() && !given("Content-Length") && !given("Transfer-Encoding"))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

}  // namespace

HttpResponse httpsRequest(uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body, std::chrono::milliseconds timeout) {
    // Only the exact method "HEAD" is read without a body.
    return exchange(port, requestText(port, method, target, headers, body), method == "HEAD", timeout);
}

HttpResponse httpsGetFrom(const std::string& bindAddress, uint16_t port, const std::string& target) {
    return exchange(port, requestText(port, "GET", target, {}, {}), false, std::chrono::seconds(10), bindAddress);
}

HttpResponse httpsRaw(uint16_t port, const std::string& requestText, std::chrono::milliseconds timeout) {
    // A raw request counts as HEAD when it starts with "HEAD ".
    return exchange(port, requestText, requestText.compare(0, 5, "HEAD ") == 0, timeout);
}

bool tlsHandshake(uint16_t port, std::chrono::milliseconds timeout) {
    TlsConn c;
    std::string error;
    // The error text is dropped, and the destructor closes the connection without close_notify.
    return c.open(port, timeout, error);
}

}  // namespace testsupport
