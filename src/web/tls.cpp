#include "web/tls.h"

#include <boost/asio/ssl/error.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <climits>

#include "web/tls_records.h"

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

bool wouldBlock(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

using tls13::ContentType;

// What the socket has is read into a buffer of the thread and decrypted
// there; records are sealed into another before the socket gets them. A
// connection keeps a copy only of what has to wait: what has arrived of a
// record so far, what the socket did not take of one.
constexpr size_t readScratchSize = 64 * 1024;
// Up to this many records are sealed back to back and given to the socket
// in one call: a large answer (a download) costs a quarter of the calls.
constexpr size_t recordsPerWrite = 4;
constexpr size_t writeScratchSize = recordsPerWrite * tls13::sealedSize(tls13::maxContent);

unsigned char* readScratch() {
    thread_local const std::unique_ptr<unsigned char[]> buf(new unsigned char[readScratchSize]);
    return buf.get();
}

unsigned char* writeScratch() {
    thread_local const std::unique_ptr<unsigned char[]> buf(new unsigned char[writeScratchSize]);
    return buf.get();
}

// The caller's buffer of a read.
struct Sink {
    unsigned char* dst;
    size_t size;
    size_t n = 0;  // filled
    size_t room() const { return size - n; }
};

}  // namespace

// The record layer of a connection once OpenSSL has handed it over; before
// that, the traffic secrets OpenSSL logs during the handshake.
struct TlsStream::Records {
    tls13::TrafficKeys rd, wr;
    // The record being received: its header, then its body.
    unsigned char head[tls13::headerSize];
    uint8_t headHave = 0;
    bool keyUpdateOwed = false;  // the peer asked for one, not sent yet
    bool broken = false;         // a fatal error: nothing is sent any more
    uint32_t bodyLen = 0, bodyHave = 0;
    std::unique_ptr<unsigned char[]> body;
    // Content the reader's buffer could not take: no more than one read
    // brought (a record more than the reader's buffer had room for) and the
    // record it completed.
    std::unique_ptr<unsigned char[]> plain;
    uint32_t plainAt = 0, plainLen = 0, plainCap = 0;
    // What the socket did not take of the records last sealed: at most
    // recordsPerWrite records.
    std::unique_ptr<unsigned char[]> out;
    uint32_t outAt = 0, outLen = 0;
    error_code readEnd;  // eof after close_notify, or what ended the connection

    size_t held() const { return (body ? bodyLen : 0) + (plain ? plainCap : 0) + (out ? outLen : 0); }

    Want read(asio::ip::tcp::socket& socket, asio::mutable_buffer buf, error_code& ec, size_t& n);
    Want write(asio::ip::tcp::socket& socket, const unsigned char* data, size_t size, size_t& done, error_code& ec);
    // Sends what is owed: the rest of a record, then a KeyUpdate the peer
    // asked for. Want::write while the socket is full.
    Want flush(asio::ip::tcp::socket& socket, error_code& ec);
    // close_notify, one try.
    void closeNotify(asio::ip::tcp::socket& socket);

private:
    asio::mutable_buffer pending();
    error_code take(size_t intoPending, unsigned char* p, size_t len, Sink& sink);
    error_code record(const unsigned char* header, unsigned char* body, size_t len, Sink& sink, size_t after);
    void deliver(Sink& sink, const unsigned char* p, size_t len, size_t after);
    void deliverKept(Sink& sink);
    error_code send(asio::ip::tcp::socket& socket, ContentType type, const unsigned char* p, size_t len);
    void fail(asio::ip::tcp::socket& socket, const error_code& ec);
    void lastWord(asio::ip::tcp::socket& socket, uint8_t level, uint8_t description);
};

TlsStream::State::State(asio::ip::tcp::socket&& s) : socket(std::move(s)), timer(socket.get_executor()) {}

TlsStream::State::~State() {
    if (ssl) SSL_free(ssl);
}

// ---- records ----

TlsStream::Want TlsStream::Records::read(asio::ip::tcp::socket& socket, asio::mutable_buffer buf, error_code& ec,
                                         size_t& n) {
    n = 0;
    if (buf.size() == 0) return Want::nothing;
    Sink sink{static_cast<unsigned char*>(buf.data()), buf.size()};
    if (plain) {
        deliverKept(sink);
        n = sink.n;
        return Want::nothing;
    }
    if (readEnd) {
        ec = readEnd;
        return Want::nothing;
    }
    if (!usable(socket, ec)) return Want::nothing;
    error_code ignored;  // the writer meets the socket's errors
    if (out || keyUpdateOwed) flush(socket, ignored);
    unsigned char* scratch = readScratch();
    for (;;) {
        // What the reader cannot take is kept: read little more than that.
        const size_t want = std::min(readScratchSize, sink.room() + tls13::maxRecord);
        const std::array<asio::mutable_buffer, 2> bufs{pending(), asio::buffer(scratch, want)};
        error_code rec;
        const size_t got = socket.read_some(bufs, rec);
        if (wouldBlock(rec)) {
            n = sink.n;
            return n > 0 ? Want::nothing : Want::read;
        }
        if (rec) {
            // A peer that ends without close_notify, even within a record,
            // ends the stream as one that sends it.
            if (rec == asio::error::eof) readEnd = rec;
            if (sink.n == 0) ec = rec;
            n = sink.n;
            return Want::nothing;
        }
        const size_t intoPending = std::min(got, bufs[0].size());
        if (error_code fault = take(intoPending, scratch, got - intoPending, sink)) fail(socket, fault);
        else if (keyUpdateOwed) flush(socket, ignored);
        n = sink.n;
        if (readEnd && n == 0) ec = readEnd;
        if (readEnd || plain || sink.room() == 0) return Want::nothing;
        // The socket had less than asked for: it is empty now.
        if (n > 0 && got < bufs[0].size() + want) return Want::nothing;
    }
}

asio::mutable_buffer TlsStream::Records::pending() {
    if (headHave < tls13::headerSize) return asio::buffer(head + headHave, tls13::headerSize - headHave);
    return asio::buffer(body.get() + bodyHave, bodyLen - bodyHave);
}

// What a read brought: first the bytes that went on with the record begun,
// then len bytes at p.
boost::system::error_code TlsStream::Records::take(size_t intoPending, unsigned char* p, size_t len, Sink& sink) {
    if (intoPending > 0) {
        if (headHave < tls13::headerSize) {
            headHave = static_cast<uint8_t>(headHave + intoPending);
            if (headHave < tls13::headerSize) return {};
            size_t bl = 0;
            if (error_code e = tls13::checkHeader(head, bl)) return e;
            if (len < bl) {
                body.reset(new unsigned char[bl]);
                bodyLen = static_cast<uint32_t>(bl);
                if (len > 0) std::memcpy(body.get(), p, len);
                bodyHave = static_cast<uint32_t>(len);
                return {};
            }
            headHave = 0;
            if (error_code e = record(head, p, bl, sink, len - bl)) return e;
            p += bl;
            len -= bl;
        } else {
            bodyHave += static_cast<uint32_t>(intoPending);
            if (bodyHave < bodyLen) return {};
            std::unique_ptr<unsigned char[]> whole = std::move(body);
            const size_t bl = bodyLen;
            headHave = 0;
            bodyLen = bodyHave = 0;
            if (error_code e = record(head, whole.get(), bl, sink, len)) return e;
        }
    }
    size_t bl = 0;
    while (!readEnd && len >= tls13::headerSize) {
        if (error_code e = tls13::checkHeader(p, bl)) return e;
        if (len - tls13::headerSize < bl) break;
        const size_t whole = tls13::headerSize + bl;
        if (error_code e = record(p, p + tls13::headerSize, bl, sink, len - whole)) return e;
        p += whole;
        len -= whole;
    }
    if (readEnd || len == 0) return {};
    // A record begun: kept until the rest arrives.
    const size_t h = std::min(len, tls13::headerSize);
    std::memcpy(head, p, h);
    headHave = static_cast<uint8_t>(h);
    if (h < tls13::headerSize) return {};
    body.reset(new unsigned char[bl]);
    bodyLen = static_cast<uint32_t>(bl);
    bodyHave = static_cast<uint32_t>(len - h);
    std::memcpy(body.get(), p + h, bodyHave);
    return {};
}

// One whole record: after it, at most `after` more bytes of records in
// this read.
boost::system::error_code TlsStream::Records::record(const unsigned char* header, unsigned char* p, size_t len,
                                                     Sink& sink, size_t after) {
    ContentType type{};
    size_t size = 0;
    if (error_code e = tls13::open(rd, header, p, len, type, size)) return e;
    switch (type) {
        case ContentType::applicationData:
            deliver(sink, p, size, after);
            return {};
        case ContentType::alert: {
            error_code e = tls13::parseAlert(p, size);
            if (e != asio::error::eof) return e;
            readEnd = e;  // what follows close_notify is not looked at
            return {};
        }
        case ContentType::handshake: {
            bool requested = false;
            if (error_code e = tls13::parseKeyUpdate(p, size, requested)) return e;
            if (!rd.update()) return tls13::makeError(tls13::RecordError::internalError);
            // Several requests while this side is silent get one answer.
            if (requested) keyUpdateOwed = true;
            return {};
        }
        default: return tls13::makeError(tls13::RecordError::unexpectedMessage);
    }
}

void TlsStream::Records::deliver(Sink& sink, const unsigned char* p, size_t len, size_t after) {
    const size_t now = std::min(len, sink.room());
    if (now > 0) std::memcpy(sink.dst + sink.n, p, now);
    sink.n += now;
    if (now == len) return;
    if (!plain) {
        // Content is never longer than its record: what is left of this
        // read bounds what is yet to come.
        plainCap = static_cast<uint32_t>(len - now + after);
        plain.reset(new unsigned char[plainCap]);
        plainAt = plainLen = 0;
    }
    std::memcpy(plain.get() + plainLen, p + now, len - now);
    plainLen += static_cast<uint32_t>(len - now);
}

void TlsStream::Records::deliverKept(Sink& sink) {
    const size_t now = std::min<size_t>(plainLen - plainAt, sink.room());
    std::memcpy(sink.dst + sink.n, plain.get() + plainAt, now);
    sink.n += now;
    plainAt += static_cast<uint32_t>(now);
    if (plainAt < plainLen) return;
    plain.reset();
    plainAt = plainLen = plainCap = 0;
}

TlsStream::Want TlsStream::Records::write(asio::ip::tcp::socket& socket, const unsigned char* data, size_t size,
                                          size_t& done, error_code& ec) {
    if (!usable(socket, ec)) return Want::nothing;
    for (;;) {
        if (broken) {
            ec = readEnd;
            return Want::nothing;
        }
        Want w = flush(socket, ec);
        if (ec || w != Want::nothing) break;
        if (done == size) return Want::nothing;
        const size_t len = std::min(size - done, recordsPerWrite * tls13::maxContent);
        ec = send(socket, ContentType::applicationData, data + done, len);
        if (ec) break;
        done += len;
    }
    if (ec.category() == tls13::recordCategory()) fail(socket, ec);
    return ec ? Want::nothing : Want::write;
}

TlsStream::Want TlsStream::Records::flush(asio::ip::tcp::socket& socket, error_code& ec) {
    for (;;) {
        while (out) {
            error_code sec;
            const size_t k = socket.write_some(asio::buffer(out.get() + outAt, outLen - outAt), sec);
            if (wouldBlock(sec)) return Want::write;
            if (sec) {
                ec = sec;
                return Want::nothing;
            }
            outAt += static_cast<uint32_t>(k);
            if (outAt < outLen) continue;
            out.reset();
            outAt = outLen = 0;
        }
        if (!keyUpdateOwed) return Want::nothing;
        // Under the old key, then the new key for all that follows.
        keyUpdateOwed = false;
        static constexpr unsigned char notRequested[] = {24, 0, 0, 1, 0};
        ec = send(socket, ContentType::handshake, notRequested, sizeof notRequested);
        if (!ec && !wr.update()) ec = tls13::makeError(tls13::RecordError::internalError);
        if (ec) return Want::nothing;
    }
}

// Seals len bytes (at most recordsPerWrite records' worth) into records
// and gives the socket what it takes of them; the rest waits in out, which
// must be empty.
boost::system::error_code TlsStream::Records::send(asio::ip::tcp::socket& socket, ContentType type,
                                                   const unsigned char* p, size_t len) {
    unsigned char* w = writeScratch();
    size_t total = 0;
    for (size_t at = 0; at < len || total == 0;) {
        const size_t piece = std::min(len - at, tls13::maxContent);
        if (error_code e = tls13::seal(wr, type, p + at, piece, w + total)) return e;
        total += tls13::sealedSize(piece);
        at += piece;
    }
    error_code sec;
    size_t k = socket.write_some(asio::buffer(w, total), sec);
    if (wouldBlock(sec)) k = 0;
    else if (sec) return sec;
    if (k == total) return {};
    out.reset(new unsigned char[total - k]);
    std::memcpy(out.get(), w + k, total - k);
    outAt = 0;
    outLen = static_cast<uint32_t>(total - k);
    return {};
}

// A fatal error of the records: reads end with it after what was read
// before; the peer gets the alert if the socket takes it now.
void TlsStream::Records::fail(asio::ip::tcp::socket& socket, const error_code& ec) {
    if (!readEnd || readEnd == asio::error::eof) readEnd = ec;
    if (broken) return;
    if (std::optional<uint8_t> alert = tls13::alertFor(ec)) lastWord(socket, 2, *alert);
    broken = true;
}

void TlsStream::Records::closeNotify(asio::ip::tcp::socket& socket) {
    if (!broken) lastWord(socket, 1, 0);
}

// An alert as the last record this side sends: one try, nothing waits.
void TlsStream::Records::lastWord(asio::ip::tcp::socket& socket, uint8_t level, uint8_t description) {
    error_code ec;
    if (flush(socket, ec) == Want::nothing && !ec) {
        const unsigned char alert[] = {level, description};
        send(socket, ContentType::alert, alert, sizeof alert);
    }
    out.reset();
    outAt = outLen = 0;
    keyUpdateOwed = false;
}

// ---- the stream ----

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
    // holding the same bytes. During the handshake OpenSSL reads record by
    // record, so that it holds nothing of what follows the client's
    // Finished when the stream takes the records over; a session it keeps
    // reads what has arrived in one go afterwards.
    SSL_set_mode(st.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(st.ssl, 0);
    SSL_set_app_data(st.ssl, &st);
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

void TlsStream::configure(asio::ssl::context& ctx) { SSL_CTX_set_keylog_callback(ctx.native_handle(), &keyLog); }

size_t TlsStream::heldBytes() const { return ownRecords() ? st_->rec->held() : 0; }

void TlsStream::keyLog(const SSL* ssl, const char* line) {
    auto* st = static_cast<State*>(SSL_get_app_data(ssl));
    if (!st || !st->ssl) return;
    unsigned char secret[tls13::TrafficKeys::maxSecret];
    size_t size = 0;
    bool client = false;
    if (!tls13::parseKeyLog(line, client, secret, size)) return;
    if (!st->rec) st->rec = std::make_unique<Records>();
    (client ? st->rec->rd : st->rec->wr).setSecret(secret, size);
    OPENSSL_cleanse(secret, sizeof secret);
}

void TlsStream::takeOver(State& st) {
    SSL* ssl = st.ssl;
    std::optional<tls13::Suite> suite;
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) suite = tls13::suiteOf(SSL_CIPHER_get_protocol_id(c));
    // Nothing OpenSSL has read may be left in it, and it must have sent
    // nothing after its Finished (a session ticket would take the server's
    // first record number).
    const bool ok = st.rec && suite && SSL_version(ssl) == TLS1_3_VERSION && SSL_get_num_tickets(ssl) == 0 &&
                    SSL_get_shutdown(ssl) == 0 && SSL_has_pending(ssl) == 0 && SSL_pending(ssl) == 0 &&
                    st.rec->rd.start(*suite) && st.rec->wr.start(*suite);
    if (!ok) {
        st.rec.reset();
        SSL_set_read_ahead(ssl, 1);
        return;
    }
    st.ssl = nullptr;
    SSL_free(ssl);
    ERR_clear_error();
}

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
    if (!st.ssl) return Want::nothing;  // done before
    if (!usable(st.socket, ec)) return Want::nothing;
    const int r = SSL_do_handshake(st.ssl);
    Want w = outcome(st, r, ec, n);
    if (r == 1) takeOver(st);
    return w;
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

bool TlsStream::recordsUsable(const State& st, error_code& ec) {
    if (st.rec) return true;
    ec = st.setupError ? st.setupError : asio::error::not_connected;
    return false;
}

TlsStream::Want TlsStream::ReadStep::run(State& st, error_code& ec, size_t& n) {
    if (!st.ssl) return recordsUsable(st, ec) ? st.rec->read(st.socket, buf, ec, n) : Want::nothing;
    auto* p = static_cast<char*>(buf.data());
    return repeat(st, buf.size(), ec, n,
                  [&](size_t at, size_t left) { return SSL_read(st.ssl, p + at, clampLength(left)); });
}

TlsStream::Want TlsStream::WriteStep::run(State& st, error_code& ec, size_t& n) {
    if (!st.ssl) {
        if (!recordsUsable(st, ec)) return Want::nothing;
        Want w = st.rec->write(st.socket, reinterpret_cast<const unsigned char*>(data), size, done, ec);
        n = w == Want::nothing ? done : 0;
        return w;
    }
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
    } else if (!st.ssl && st.rec) {
        st.rec->closeNotify(st.socket);
    }
    error_code ignored;
    st.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void teardown(beast::role_type, TlsStream& stream, beast::error_code& ec) {
    ec = {};
    stream.shutdownSend();
}

}  // namespace duvaza::web
