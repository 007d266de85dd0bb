/*
 * Runs an HTTPS server. It loads a TLS context and binds one dual-stack listener, then runs an
 * accept loop on the acceptor's strand. That loop admits connections within a global limit and a
 * per-address-group limit, and starts a session coroutine for each connection on its own strand. A
 * session may read a PROXY header from a listed balancer, performs the TLS handshake, then reads
 * request headers in a loop and passes each request to the handler for its exact path or to the
 * fallback. Server::mx_ guards the set of live connections with their closers and active flags.
 * Shutdown uses these to close connections and then wakes ListenAndServeTLS, which blocks until
 * that moment.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include <ctime>

#include "metrics/metrics.h"
#include "tools/files.h"
#include "tools/syserr.h"
#include "tools/tools.h"
#include "web/address.h"
#include "web/http.h"
#include "web/proxy.h"
#include "web/runtime.h"

namespace duvaza::web {

using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

// One accepted connection as the server tracks it. The session coroutine and Shutdown share it,
// and Shutdown reaches it through conns_.
struct Server::Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;             // until the session takes it
    // Closes the session's socket, also once a handler has taken the stream
    // over (a WebSocket upgrade still in its handshake). Guarded by Server::mx_.
    Stream::Closer closer;
    std::shared_ptr<void> slot;     // counts the connection while it lives
    // True while a request is being read or handled. Before its deadline, Shutdown closes only the
    // connections where this is false.
    bool active = true;             // guarded by Server::mx_
};

// The acceptor has a strand of its own, so the accept loop and the close that Shutdown posts never
// run at the same time.
struct Server::Acceptor {
    explicit Acceptor(asio::io_context& ctx) : acc(asio::make_strand(ctx)) {}
    tcp::acceptor acc;
};

namespace {

template <typename Socket>
std::string remoteIpOf(const Socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "";
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
    return addr.to_string();
}

// The client that a PROXY header at the start of the connection names, ""
// when there is no header (the connection's first byte cannot start one)
// or it names none; an error for a broken header, or one that has not come
// within the timeout.
asio::awaitable<Res<std::string>> readProxyHeader(tcp::socket& sock, std::chrono::milliseconds timeout) {
    // The timer's handler may run after this frame has gone (it and the
    // reads share the connection's strand): it reaches the socket through
    // state that the frame disarms when it goes.
    struct Watch {
        tcp::socket* sock;
        bool late = false;
    };
    auto watch = std::make_shared<Watch>(Watch{&sock});
    asio::steady_timer deadline(sock.get_executor(), timeout);
    deadline.async_wait([watch](boost::system::error_code ec) {
        // ec is set when Disarm has cancelled the timer. A null sock means the frame has ended,
        // and the socket reference may no longer be valid.
        if (ec || !watch->sock) return;
        // late makes failed() report the timeout instead of the operation_aborted error of the
        // read that the cancel ends.
        watch->late = true;
        watch->sock->cancel(ec);
    });
    // Runs on every way out of the coroutine. It clears the socket pointer first, so a handler
    // that is already queued does nothing, and then cancels the timer.
    struct Disarm {
        std::shared_ptr<Watch> w;
        asio::steady_timer& t;
        ~Disarm() {
            w->sock = nullptr;
            t.cancel();
        }
    } disarm{watch, deadline};
    auto failed = [&](boost::system::error_code ec) {
        return Res<std::string>{
            "", Error(watch->late ? "proxy header: none within the time" : "proxy header: " + ec.message())};
    };
    uint8_t first = 0;
    // Peeking leaves the byte in the socket, so a connection without a header loses nothing for
    // the TLS handshake that follows.
    auto [pec, peeked] = co_await sock.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                     as_tuple(use_awaitable));
    if (pec) co_return failed(pec);
    // Receiving nothing, or a first byte that cannot begin a header, means no header: an empty
    // client and no error.
    if (peeked == 0 || !proxy::MayStart(first)) co_return Res<std::string>{"", Error()};
    std::string header(proxy::fixedBytes, '\0');
    auto [fec, fn] = co_await asio::async_read(sock, asio::buffer(header), as_tuple(use_awaitable));
    if (fec) co_return failed(fec);
    // The fixed part is read first, and RestLength derives from it how many more bytes the header
    // has.
    auto [rest, lerr] = proxy::RestLength(header);
    if (lerr) co_return Res<std::string>{"", lerr};
    // The string grows to the full length, and the second read fills only the part after the fixed
    // bytes.
    header.resize(proxy::fixedBytes + rest);
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(header.data() + proxy::fixedBytes, rest),
                                               as_tuple(use_awaitable));
    if (rec) co_return failed(rec);
    co_return proxy::SourceAddress(header);
}

// TLS 1.3 with its own suites, and TLS 1.2 only with ECDHE key exchange and
// AEAD ciphers, in the server's order: no CBC suites, no static RSA or DH.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tlsGroups = "X25519:P-256:P-384";

// Applies the TLS 1.2 cipher list and the key exchange groups to the native context. The first
// call that OpenSSL rejects returns an error, and ListenAndServeTLS then fails instead of serving.
// The options make the server's cipher order win and refuse renegotiation and compression.
Error restrictCiphers(SSL_CTX* ctx) {
    if (SSL_CTX_set_cipher_list(ctx, tls12Ciphers) != 1) return Error("tls: cannot set the cipher list");
    if (SSL_CTX_set1_groups_list(ctx, tlsGroups) != 1) return Error("tls: cannot set the key exchange groups");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    return Error();
}

// Under Server::mx_.
void closeOnStrand(const std::shared_ptr<Server::Conn>& c) { c->closer.close(); }

}  // namespace

// Admits one connection for the group when both the total and the group's count are below their
// limits. operator[] inserts a zero entry for a new group, and on refusal that entry is erased
// again so that refused addresses do not pile up in the map. For example, with maxPerGroup_ at 2
// and two connections from a group, a third is refused and the count stays at 2.
bool ConnectionCounts::take(const std::string& group) {
    std::lock_guard lock(mx_);
    size_t& mine = perGroup_[group];
    if (total_ >= maxTotal_ || mine >= maxPerGroup_) {
        if (mine == 0) perGroup_.erase(group);
        return false;
    }
    ++mine;
    ++total_;
    return true;
}

// Gives back a slot that take() granted. A group with no entry is ignored, so total_ is never
// lowered for a slot that was not counted, and a group that reaches zero is removed.
void ConnectionCounts::give(const std::string& group) {
    std::lock_guard lock(mx_);
    auto it = perGroup_.find(group);
    if (it == perGroup_.end()) return;
    --total_;
    if (--it->second == 0) perGroup_.erase(it);
}

size_t ConnectionCounts::total() const {
    std::lock_guard lock(mx_);
    return total_;
}

// counts_ is shared so that the slot deleters made in takeSlot keep it alive after the Server is
// gone.
Server::Server(ServerOptions options, std::map<std::string, Handler> routes, Handler fallback)
    : options_(std::move(options)),
      routes_(std::move(routes)),
      fallback_(std::move(fallback)),
      counts_(std::make_shared<ConnectionCounts>(options_.maxConnections, options_.maxConnectionsPerAddress)) {}

Server::~Server() = default;

// Blocks the calling thread until Shutdown has finished and then returns "server closed"; every
// earlier return is a setup failure. Both files are checked first, so a missing one is reported as
// an open error with ENOENT.
Error Server::ListenAndServeTLS(const std::string& certFile, const std::string& keyFile) {
    if (shuttingDown_) return Error("server closed");
    for (const auto& f : {certFile, keyFile}) {
        auto [exists, err] = tools::Exists(f);
        if (err) return err;
        if (!exists) return tools::sysError("open", f, ENOENT);
    }
    // Versions below TLS 1.2 are turned off here, and restrictCiphers narrows the TLS 1.2 suites
    // further.
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Idle connections give their TLS buffers back.
    SSL_CTX_set_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // No session tickets: making and encrypting them is a large part of a
    // handshake's cost, and clients connect once and stay connected.
    SSL_CTX_set_num_tickets(tls_->native_handle(), 0);
    // Without tickets the server sends nothing after its Finished: TLS 1.3
    // connections leave OpenSSL after the handshake.
    Stream::configure(*tls_);
    if (Error err = restrictCiphers(tls_->native_handle())) return err;
    boost::system::error_code ec;
    tls_->use_certificate_chain_file(certFile, ec);
    if (ec) return Error("tls: cannot load certificate file '" + certFile + "': " + ec.message());
    tls_->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return Error("tls: cannot load key file '" + keyFile + "': " + ec.message());

    std::string address = ":" + std::to_string(options_.port);
    acceptor_ = std::make_unique<Acceptor>(io());
    auto& acc = acceptor_->acc;
    // An IPv6 socket with v6_only turned off also accepts IPv4 clients as mapped addresses, so one
    // listener serves both families.
    acc.open(tcp::v6(), ec);
    if (!ec) {
        acc.set_option(asio::ip::v6_only(false), ec);
        // A failure to turn v6_only off is ignored; the listener then serves IPv6 alone.
        ec.clear();
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        acc.bind(tcp::endpoint(tcp::v6(), options_.port), ec);
        // On a host without IPv6 the socket is closed, so the block below falls back to IPv4. Any
        // other bind error stays in ec and is reported below.
        if (ec == asio::error::address_family_not_supported) {
            acc.close();
            ec.clear();
        }
    }
    if (!acc.is_open()) {
        acc.open(tcp::v4(), ec);
        if (ec) return Error("listen tcp " + address + ": socket: " + ec.message());
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        acc.bind(tcp::endpoint(tcp::v4(), options_.port), ec);
    }
    if (ec) return Error("listen tcp " + address + ": bind: " + tools::errnoText(ec.value()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("listen tcp " + address + ": listen: " + tools::errnoText(ec.value()));
    // When the port is 0 the system picks one, and boundPort_ records the port actually bound.
    boundPort_ = acc.local_endpoint().port();

    startIoThreads();
    asio::co_spawn(acc.get_executor(), acceptLoop(), asio::detached);

    std::unique_lock lock(mx_);
    // Only Shutdown sets stopped_. The notifications from forget() recheck the predicate and keep
    // waiting.
    cv_.wait(lock, [this] { return stopped_; });
    return Error("server closed");
}

asio::awaitable<void> Server::acceptLoop() {
    for (;;) {
        // Each accepted socket gets its own strand, so its session, timers and posted closes run
        // one at a time.
        auto [ec, sock] = co_await acceptor_->acc.async_accept(asio::make_strand(io()), as_tuple(use_awaitable));
        if (ec) {
            // The loop ends without a warning once Shutdown has closed the acceptor.
            if (shuttingDown_ || ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and the like: pause, so that the loop does
            // not spin while the condition lasts, and go on.
            const auto now = std::chrono::steady_clock::now();
            // At most one warning per minute. lastAcceptWarning_ is only touched on the acceptor's
            // strand.
            if (options_.warn && now - lastAcceptWarning_ >= std::chrono::minutes(1)) {
                lastAcceptWarning_ = now;
                options_.warn("cannot accept connections, " + ec.message());
            }
            asio::steady_timer t(acceptor_->acc.get_executor(), std::chrono::milliseconds(100));
            co_await t.async_wait(as_tuple(use_awaitable));
            continue;
        }
        // Counted until the connection's socket is gone, also after a
        // WebSocket upgrade has taken the stream over.
        std::shared_ptr<void> slot;
        // The connection counts against its address group. Over the limit, the socket is closed
        // before any byte is read or sent.
        if (!takeSlot(AddressGroup(remoteIpOf(sock)), slot)) {
            boost::system::error_code cec;
            sock.close(cec);
            continue;
        }
        // Small answers (a status, "100 Continue", a download's headers, a
        // WebSocket frame) leave at once instead of waiting for the peer's
        // delayed acknowledgement of the previous segment.
        boost::system::error_code nec;
        sock.set_option(tcp::no_delay(true), nec);
        auto conn = std::make_shared<Conn>(std::move(sock));
        conn->slot = std::move(slot);
        {
            std::lock_guard lock(mx_);
            // A connection accepted after Shutdown began is not registered. conn goes out of scope
            // at the end of the iteration, which closes the socket and releases the slot.
            if (shuttingDown_) continue;
            conns_.insert(conn);
        }
        // Registering before spawning lets Shutdown see the connection even before its session has
        // run.
        asio::co_spawn(conn->socket.get_executor(), session(conn), asio::detached);
    }
}

// The slot is a shared_ptr to nothing whose deleter gives the count back and lowers the
// connections metric. The count therefore returns once, when the last copy goes, wherever that
// copy lives.
bool Server::takeSlot(const std::string& group, std::shared_ptr<void>& slot) {
    if (!counts_->take(group)) return false;
    metrics::counters().connections.fetch_add(1, std::memory_order_relaxed);
    slot = std::shared_ptr<void>(nullptr, [counts = counts_, group](void*) {
        counts->give(group);
        metrics::counters().connections.fetch_sub(1, std::memory_order_relaxed);
    });
    return true;
}

// Clearing the closer under mx_ stops Shutdown from reaching a session that has ended. The
// notification wakes Shutdown to check conns_ again.
void Server::forget(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mx_);
    conn->closer = {};
    conns_.erase(conn);
    cv_.notify_all();
}

asio::awaitable<void> Server::session(std::shared_ptr<Conn> conn) {
    // However the session ends, the server stops waiting for it.
    struct Forget {
        Server* s;
        std::shared_ptr<Conn> c;
        ~Forget() { s->forget(c); }
    } forget{this, conn};
    std::string ip = remoteIpOf(conn->socket);
    // Only peers listed in proxyFrom may send a PROXY header; for anyone else the first bytes go
    // straight to TLS.
    if (AddressListed(options_.proxyFrom, ip)) {
        // A balancer's connection: counted, bounded and known by the client
        // it relays from here on.
        auto [client, perr] = co_await readProxyHeader(conn->socket, options_.readHeaderTimeout);
        // A header that names no client, or names the balancer itself, keeps the balancer's slot.
        // Another client needs a slot in its own group, and storing that slot into conn->slot
        // releases the balancer's slot.
        if (!perr && !client.empty() && client != ip && !takeSlot(AddressGroup(client), conn->slot))
            perr = Error("too many connections");
        // A broken or late header, or a client over its limit, ends the connection without a
        // response.
        if (perr) {
            boost::system::error_code ec;
            conn->socket.close(ec);
            co_return;
        }
        if (!client.empty()) ip = client;
    }
    Stream stream(std::move(conn->socket), *tls_);
    stream.attach(std::move(conn->slot));
    // A stream that could not be set up ends the session, and Forget still removes the connection.
    if (stream.error()) co_return;
    auto& lowest = beast::get_lowest_layer(stream);
    {
        std::lock_guard lock(mx_);
        // Published under mx_, so from here on Shutdown can close the stream.
        conn->closer = stream.closer();
    }

    // The handshake uses the header timeout; when it expires the stream closes the socket and the
    // handshake fails.
    lowest.expires_after(options_.readHeaderTimeout);
    auto [hsErr] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (hsErr) co_return;

    // What a peer can make the connection hold besides a body: a request
    // header, or what is read ahead of the next one.
    beast::flat_buffer buffer(maxConnectionBuffer);
    // The first request is read straight after the handshake, without the idle wait.
    bool first = true;
    for (;;) {
        if (!first) {
            {
                std::lock_guard lock(mx_);
                // Once Shutdown has begun, a keep-alive connection ends after its current response
                // instead of waiting for another request.
                if (shuttingDown_) break;
                // While it waits for the next request the connection counts as idle, and Shutdown
                // may close it.
                conn->active = false;
            }
            // Bytes already in the buffer, such as a pipelined request, skip the idle wait.
            // Otherwise one read under idleTimeout must bring at least one byte.
            if (buffer.size() == 0) {
                lowest.expires_after(options_.idleTimeout);
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), as_tuple(use_awaitable));
                if (ec) break;
                buffer.commit(n);
            }
            std::lock_guard lock(mx_);
            // Set back before the header is read, so Shutdown waits for this request instead of
            // cutting it off.
            conn->active = true;
        }
        first = false;

        lowest.expires_after(options_.readHeaderTimeout);
        HeaderParser parser;
        parser.header_limit(maxConnectionBuffer);
        // The parser has no body limit, and bodyParser() keeps it that way when it takes the
        // parser over.
        parser.body_limit(boost::none);
        auto [rdErr, rdN] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
        if (rdErr) {
            // Errors in Beast's HTTP category, apart from a closed or cut-off stream, mean a
            // malformed request and get a 400 with Connection: close. Socket errors and timeouts
            // end the connection without an answer.
            if (rdErr.category() == http::make_error_code(http::error::bad_target).category() &&
                rdErr != http::error::end_of_stream && rdErr != http::error::partial_message) {
                http::response<http::string_body> res{http::status::bad_request, 11};
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.set(http::field::connection, "close");
                res.body() = "400 Bad Request";
                res.prepare_payload();
                co_await http::async_write(stream, res, as_tuple(use_awaitable));
            }
            break;
        }
        // No deadline runs while a handler works, so a long download is not cut off by the header
        // timeout.
        lowest.expires_never();

        Exchange ex(stream, buffer, parser, ip);
        // Routing is by exact path without the query; any other path goes to fallback_.
        auto it = routes_.find(std::string(ex.path()));
        const Handler& h = it != routes_.end() ? it->second : fallback_;
        // A handler that throws ends the connection. If it had detached the stream, the handler
        // owns the stream and the session leaves it alone.
        try {
            co_await h(ex);
        } catch (const std::exception&) {
            if (ex.detached()) co_return;
            break;
        }
        if (ex.detached()) co_return;
        // The connection is kept only when keep-alive holds and the body was read to its end;
        // otherwise leftover body bytes would be parsed as the next header.
        if (!ex.keepAlive() || !ex.bodyDone()) break;
    }
    boost::system::error_code ec;
    // Shutting down before closing sends the TCP FIN. Errors are ignored because the peer may
    // already be gone.
    lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest.socket().close(ec);
}

// Stops accepting, then waits for the registered connections to end. Each pass closes the idle
// ones, and at the deadline it closes all of them and reports "context deadline exceeded". For
// example, with a deadline of 1000 ms and a request still running at that point, the request's
// connection is closed and the error returned.
Error Server::Shutdown(std::chrono::milliseconds deadline) {
    shuttingDown_ = true;
    if (acceptor_) {
        // Closing on the acceptor's strand aborts the pending accept, and acceptLoop then returns.
        asio::post(acceptor_->acc.get_executor(), [this] {
            boost::system::error_code ec;
            acceptor_->acc.close(ec);
        });
    }
    auto until = std::chrono::steady_clock::now() + deadline;
    Error result;
    std::unique_lock lock(mx_);
    for (;;) {
        for (const auto& c : conns_)
            if (!c->active) closeOnStrand(c);
        if (conns_.empty()) break;
        if (std::chrono::steady_clock::now() >= until) {
            for (const auto& c : conns_) closeOnStrand(c);
            result = Error("context deadline exceeded");
            break;
        }
        // Wakes at least every 5 ms, because a connection that turns idle changes active without
        // sending a notification.
        cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    }
    // Releases ListenAndServeTLS.
    stopped_ = true;
    cv_.notify_all();
    return result;
}

// ---- Exchange ----

BodyParser& Exchange::bodyParser() {
    // On first use the header parser moves into a body parser. After that parser_ is moved-from,
    // and every call returns the same body parser.
    if (!body_) {
        body_ = std::make_unique<BodyParser>(std::move(parser_));
        body_->body_limit(boost::none);
    }
    return *body_;
}

std::string_view Exchange::target() const {
    auto t = request().target();
    return {t.data(), t.size()};
}

// Everything before the first '?', or the whole target if there is none: "/a/b?x=1" gives "/a/b".
std::string_view Exchange::path() const {
    auto t = target();
    return t.substr(0, t.find('?'));
}

// Empty both without a '?' and with a trailing one: "/a?" gives an empty query.
std::string_view Exchange::query() const {
    auto t = target();
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// Takes the version and keep-alive from the request and adds Date and Content-Length. For HEAD the
// body is cleared after prepare_payload, so Content-Length still gives the size the full answer
// would have.
asio::awaitable<Error> Exchange::send(http::response<http::string_body>& res) {
    res.version(request().version());
    res.keep_alive(keepAlive());
    res.set(http::field::date, httpDate(tools::GetTimeUnix()));
    res.prepare_payload();
    if (method() == http::verb::head) res.body().clear();
    auto [ec, n] = co_await http::async_write(stream_, res, as_tuple(use_awaitable));
    if (ec) {
        // A failed write turns keep-alive off, so the session closes the connection after the
        // handler returns.
        keepAlive_ = false;
        co_return Error(ec.message());
    }
    co_return Error();
}

// nosniff tells browsers to keep to the stated content type.
asio::awaitable<Error> Exchange::sendText(http::status status, std::string_view body, std::string_view contentType) {
    http::response<http::string_body> res{status, request().version()};
    res.set(http::field::content_type, contentType);
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(body);
    Error err = co_await send(res);
    co_return err;
}

asio::awaitable<Error> Exchange::notFound() {
    Error err = co_await sendText(http::status::not_found, "404 page not found\n");
    co_return err;
}

}  // namespace duvaza::web
