#pragma once
// The HTTPS server: one TLS listener, a router of exact paths with a
// catch-all, idle and header-read time-outs, and graceful shutdown.
// Handlers are coroutines that get one request's Exchange.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "types/error.h"
#include "web/conditional.h"
#include "web/tls.h"

namespace duvaza::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Stream = TlsStream;

// The most a connection buffers besides a request body: a request header,
// or what has been read ahead.
inline constexpr size_t maxConnectionBuffer = 64 * 1024;
// The longest chunk-size line (with its extensions) or trailer section of a
// chunked body.
inline constexpr size_t maxChunkFraming = 4 * 1024;
using HeaderParser = http::request_parser<http::empty_body>;
// Reads the body in pieces into buffers of the caller's.
using BodyParser = http::request_parser<http::buffer_body>;

// One request on a connection, as a handler sees it.
class Exchange {
public:
    Exchange(Stream& stream, beast::flat_buffer& buffer, HeaderParser& parser, std::string remoteIp)
        : stream_(stream), buffer_(buffer), parser_(parser), remoteIp_(std::move(remoteIp)) {}

    const http::request_header<>& request() const { return body_ ? body_->get().base() : parser_.get().base(); }
    http::verb method() const { return request().method(); }
    std::string_view target() const;
    std::string_view path() const;   // the target before "?"
    std::string_view query() const;  // after "?", or empty
    const std::string& remoteIp() const { return remoteIp_; }

    Stream& stream() { return stream_; }
    beast::flat_buffer& buffer() { return buffer_; }
    HeaderParser& parser() { return parser_; }
    // The header parser turned into one that reads the body in pieces; made
    // on the first call, the header moves over with it (request() follows).
    BodyParser& bodyParser();
    // Whether the request's body has been read to its end (a request
    // without a body has been).
    bool bodyDone() const { return body_ ? body_->is_done() : parser_.is_done(); }

    bool keepAlive() const {
        return keepAlive_ && (body_ ? body_->get().keep_alive() : parser_.get().keep_alive());
    }
    void setClose() { keepAlive_ = false; }
    // The body's framing broke its bounds (a chunk line or trailer section
    // too long, more than the connection may buffer): the request is a bad
    // one (400), not a failure of the server.
    void setBadFraming() { badFraming_ = true; }
    bool badFraming() const { return badFraming_; }

    // The handler took the stream over (WebSocket); the server forgets it.
    void detach() { detached_ = true; }
    bool detached() const { return detached_; }

    // Coroutine arguments here are references or views on purpose: g++ 12
    // destroys some temporaries of a co_await operand twice, so callers pass
    // named objects (or string literals through views) only.
    asio::awaitable<Error> send(http::response<http::string_body>& res);
    asio::awaitable<Error> sendText(http::status status, std::string_view body,
                                    std::string_view contentType = "text/plain; charset=utf-8");
    // "404 page not found"
    asio::awaitable<Error> notFound();
    // One file with Content-Length, Last-Modified, ranges and conditional
    // requests; an empty contentType is derived from the name or content.
    asio::awaitable<Error> sendFile(const std::string& path, std::string_view contentType = {});
    // The bytes of file content that sendFile has written so far.
    uint64_t fileBytesSent() const { return fileBytesSent_; }

private:
    Stream& stream_;
    beast::flat_buffer& buffer_;
    HeaderParser& parser_;
    std::unique_ptr<BodyParser> body_;
    std::string remoteIp_;
    bool keepAlive_ = true;
    bool detached_ = false;
    bool badFraming_ = false;
    uint64_t fileBytesSent_ = 0;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

struct ServerOptions {
    uint16_t port = 0;  // all interfaces
    std::chrono::milliseconds idleTimeout{120000};
    std::chrono::milliseconds readHeaderTimeout{5000};
    // Open connections (WebSockets included) in all and per address group
    // (see AddressGroup); beyond them a new connection is closed at once.
    size_t maxConnections = 1000;
    size_t maxConnectionsPerAddress = 1000;
    // Peers (load balancers) whose connections may start with a PROXY
    // protocol header (version 2) naming the client they relay; the
    // client's address then counts in place of the peer's.
    std::vector<std::string> proxyFrom;
    // Told of trouble with accepting (out of descriptors), once a minute at most.
    std::function<void(const std::string&)> warn;
};

// Open connections by address group, shared by the server and the
// connections it counts.
class ConnectionCounts {
public:
    ConnectionCounts(size_t maxTotal, size_t maxPerGroup) : maxTotal_(maxTotal), maxPerGroup_(maxPerGroup) {}
    // Counts one more connection of the group; false when a bound is reached.
    bool take(const std::string& group);
    void give(const std::string& group);
    size_t total() const;

private:
    const size_t maxTotal_, maxPerGroup_;
    mutable std::mutex mx_;
    size_t total_ = 0;
    std::map<std::string, size_t> perGroup_;
};

class Server {
public:
    Server(ServerOptions options, std::map<std::string, Handler> routes, Handler fallback);
    ~Server();

    // Blocks until Shutdown; then returns the error "server closed".
    Error ListenAndServeTLS(const std::string& certFile, const std::string& keyFile);
    // Stops accepting, closes idle connections and waits for active ones up
    // to the deadline.
    Error Shutdown(std::chrono::milliseconds deadline);
    // The bound port once listening (0 before).
    uint16_t boundPort() const { return boundPort_.load(); }

    struct Conn;

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> session(std::shared_ptr<Conn> conn);
    // Counts one more connection of the address group into slot, which
    // gives it back when it goes; false when a bound is reached.
    bool takeSlot(const std::string& group, std::shared_ptr<void>& slot);
    void forget(const std::shared_ptr<Conn>& conn);

    ServerOptions options_;
    std::map<std::string, Handler> routes_;
    Handler fallback_;
    std::unique_ptr<asio::ssl::context> tls_;
    struct Acceptor;
    std::unique_ptr<Acceptor> acceptor_;
    std::atomic<uint16_t> boundPort_{0};
    std::atomic<bool> shuttingDown_{false};
    std::shared_ptr<ConnectionCounts> counts_;
    std::chrono::steady_clock::time_point lastAcceptWarning_{};

    std::mutex mx_;
    std::condition_variable cv_;
    std::set<std::shared_ptr<Conn>> conns_;
    bool stopped_ = false;
};

}  // namespace duvaza::web
