#include "web/tls.h"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

#include <climits>

namespace duvaza::web {

namespace {

// The error of a failed OpenSSL call, as the layered stream of the
// networking library reports it.
boost::system::error_code sslError(int code) {
    if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (code == SSL_ERROR_SYSCALL) {
        unsigned long e = ERR_get_error();
        if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
        if (errno != 0) return {errno, boost::system::system_category()};
        return asio::ssl::error::stream_truncated;
    }
    unsigned long e = ERR_get_error();
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
    if (e == 0) return asio::ssl::error::unspecified_system_error;
    return {static_cast<int>(e), asio::error::get_ssl_category()};
}

int clampLength(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

}  // namespace

TlsStream::State::~State() {
    if (ssl) SSL_free(ssl);
}

TlsStream::TlsStream(asio::ip::tcp::socket&& socket, asio::ssl::context& ctx)
    : st_(std::make_shared<State>(std::move(socket))) {
    State& st = *st_;
    st.socket.non_blocking(true, st.setupError);
    if (st.setupError) return;
    st.ssl = SSL_new(ctx.native_handle());
    if (!st.ssl || SSL_set_fd(st.ssl, static_cast<int>(st.socket.native_handle())) != 1) {
        st.setupError = asio::ssl::error::unspecified_system_error;
        ERR_clear_error();
        return;
    }
    // A write may end after one record and be retried from another buffer
    // holding the same bytes; reads take what has arrived in one go.
    SSL_set_mode(st.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(st.ssl, 1);
    // A peer that closes without close_notify ends the stream like one that
    // sends it, and the session stays usable for the answer: the framing of
    // HTTP and WebSocket tells a cut message from a whole one. Left fatal,
    // OpenSSL would answer with an alert instead of the response.
    SSL_set_options(st.ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_accept_state(st.ssl);
}

TlsStream::~TlsStream() {
    if (!st_) return;  // moved from
    // A pending deadline would keep the state (and its session) alive.
    st_->timer.cancel();
    error_code ec;
    st_->socket.close(ec);
}

void TlsStream::expires_after(std::chrono::steady_clock::duration d) {
    st_->expired = false;
    st_->timer.expires_after(d);
    st_->timer.async_wait([st = st_](const error_code& ec) {
        if (ec) return;  // cancelled
        st->expired = true;
        error_code ignored;
        st->socket.close(ignored);
    });
}

void TlsStream::expires_never() {
    st_->timer.cancel();
    st_->expired = false;
}

void TlsStream::close() {
    error_code ec;
    st_->socket.close(ec);
}

TlsStream::Closer TlsStream::closer() const {
    Closer c;
    c.st_ = st_;
    return c;
}

void TlsStream::Closer::close() const {
    std::shared_ptr<State> st = st_.lock();
    if (!st) return;
    asio::post(st->socket.get_executor(), [st] {
        error_code ec;
        st->socket.close(ec);
    });
}

namespace {

// Once the socket is closed its descriptor number may belong to another
// connection: OpenSSL, which holds the number, is not called any more.
bool usable(const asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    if (!socket.is_open()) {
        ec = asio::error::bad_descriptor;
        return false;
    }
    ERR_clear_error();
    errno = 0;
    return true;
}

}  // namespace

// The outcome of one OpenSSL call that returned r.
TlsStream::Want TlsStream::outcome(State& st, int r, error_code& ec, size_t& n) {
    if (r > 0) {
        n = static_cast<size_t>(r);
        return Want::nothing;
    }
    int code = SSL_get_error(st.ssl, r);
    if (code == SSL_ERROR_WANT_READ) return Want::read;
    if (code == SSL_ERROR_WANT_WRITE) return Want::write;
    if (code != SSL_ERROR_ZERO_RETURN) st.broken = true;
    ec = sslError(code);
    return Want::nothing;
}

TlsStream::Want TlsStream::HandshakeStep::run(State& st, error_code& ec, size_t& n) {
    if (st.setupError) {
        ec = st.setupError;
        return Want::nothing;
    }
    if (!usable(st.socket, ec)) return Want::nothing;
    return outcome(st, SSL_do_handshake(st.ssl), ec, n);
}

// Reads and writes go on while OpenSSL can: as many records as have
// arrived, as many as the socket takes. Progress is reported as success;
// what stopped it comes again on the next call (a write that has to wait
// is then retried with the same bytes).
template <class Call>
TlsStream::Want TlsStream::repeat(State& st, size_t total, error_code& ec, size_t& n, Call call) {
    n = 0;
    if (!usable(st.socket, ec)) return Want::nothing;
    size_t done = 0;
    while (done < total) {
        size_t moved = 0;
        Want w = outcome(st, call(done, total - done), ec, moved);
        if (moved == 0) {
            if (done == 0) return w;
            ec = {};
            break;
        }
        done += moved;
    }
    n = done;
    return Want::nothing;
}

TlsStream::Want TlsStream::ReadStep::run(State& st, error_code& ec, size_t& n) {
    auto* p = static_cast<char*>(buf.data());
    return repeat(st, buf.size(), ec, n,
                  [&](size_t at, size_t left) { return SSL_read(st.ssl, p + at, clampLength(left)); });
}

TlsStream::Want TlsStream::WriteStep::run(State& st, error_code& ec, size_t& n) {
    return repeat(st, size, ec, n, [&](size_t at, size_t left) {
        return SSL_write(st.ssl, data + at, clampLength(std::min(left, maxRecord)));
    });
}

void TlsStream::shutdownSend() {
    State& st = *st_;
    if (!st.socket.is_open()) return;
    if (st.ssl && !st.broken && SSL_is_init_finished(st.ssl)) {
        ERR_clear_error();
        SSL_shutdown(st.ssl);
        ERR_clear_error();
    }
    error_code ignored;
    st.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void teardown(beast::role_type, TlsStream& stream, beast::error_code& ec) {
    ec = {};
    stream.shutdownSend();
}

}  // namespace duvaza::web
