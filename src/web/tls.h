#pragma once
// A TLS stream that runs OpenSSL directly on the non-blocking socket. An
// idle connection holds only what OpenSSL keeps for it (its record buffers
// are given back when empty) instead of the four fixed 17 KiB buffers of a
// layered stream; tens of thousands of idle connections depend on that.
// Reads and writes try OpenSSL first and wait for the socket only when it
// asks for more: what OpenSSL has already buffered is never waited for.
//
// After a TLS 1.3 handshake (context set up with configure()) the stream
// frees the OpenSSL session and runs the record layer itself with the
// traffic secrets OpenSSL handed over: a few hundred bytes per connection
// instead of the 14 KiB an idle session holds in OpenSSL. TLS 1.2 and
// anything unusual stay with OpenSSL.
//
// Time-outs as with a TCP stream of the HTTP library: expires_after() arms
// a deadline for the operations that follow and those pending; when it
// passes, the socket is closed and operations end with beast::error::timeout.
//
// Everything runs on the connection's strand (the socket's executor).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace duvaza::web {

namespace asio = boost::asio;
namespace beast = boost::beast;

class TlsStream {
    struct State;

public:
    using executor_type = asio::any_io_executor;
    using error_code = boost::system::error_code;

    // Takes the connected socket over. Fails (see error()) when OpenSSL
    // cannot make a session for it.
    TlsStream(asio::ip::tcp::socket&& socket, asio::ssl::context& ctx);
    // Lets the streams of a server context take the records over after a
    // TLS 1.3 handshake: OpenSSL hands the traffic secrets over through its
    // key log. Only for a context that sends no session tickets (the
    // server's first record must be number 0); once per context.
    static void configure(asio::ssl::context& ctx);
    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) = delete;
    ~TlsStream();

    executor_type get_executor() noexcept { return st_->socket.get_executor(); }
    asio::ip::tcp::socket& socket() { return st_->socket; }
    const error_code& error() const { return st_->setupError; }
    // The handshake is over and the stream runs the records itself.
    bool ownRecords() const { return st_->rec && !st_->ssl; }
    // What the connection's records hold on the heap besides their fixed
    // state: a record being received, content not yet read, a record the
    // socket has not taken yet. 0 with OpenSSL.
    size_t heldBytes() const;

    void expires_after(std::chrono::steady_clock::duration d);
    void expires_never();
    // Closes the socket: pending operations end with an error.
    void close();

    // Closes the connection's socket on its strand from anywhere, wherever
    // the stream has been moved to since; does nothing once the connection
    // has ended.
    class Closer {
    public:
        void close() const;

    private:
        friend class TlsStream;
        std::weak_ptr<State> st_;
    };
    Closer closer() const;
    // Kept alive as long as the connection: released when the socket's
    // state goes, wherever the stream has been moved to.
    void attach(std::shared_ptr<void> keep) { st_->attachment = std::move(keep); }
    // close_notify where the session is still sound (one try, nothing is
    // awaited), then the end of sending.
    void shutdownSend();

    // The server side only: the client's hello is awaited.
    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
        return asio::async_compose<Token, void(error_code)>(Op<HandshakeStep>(st_, {}), token, st_->socket);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, size_t)>(Op<ReadStep>(st_, ReadStep{firstOf(buffers)}), token,
                                                                    st_->socket);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        WriteStep step;
        step.stage(buffers);
        return asio::async_compose<Token, void(error_code, size_t)>(Op<WriteStep>(st_, std::move(step)), token,
                                                                    st_->socket);
    }

    // Never waits: what OpenSSL has or the socket holds right now, else
    // asio::error::would_block.
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        ReadStep step{firstOf(buffers)};
        size_t n = 0;
        Want w = step.run(*st_, ec, n);
        if (w != Want::nothing) ec = asio::error::would_block;
        return n;
    }
    // The throwing form the stream concepts ask for; not used here.
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    enum class Want { nothing, read, write };
    struct Records;

    struct State {
        explicit State(asio::ip::tcp::socket&& s);
        ~State();
        asio::ip::tcp::socket socket;
        asio::steady_timer timer;
        std::shared_ptr<void> attachment;
        SSL* ssl = nullptr;            // until the records are taken over
        std::unique_ptr<Records> rec;  // the secrets, then the records
        bool expired = false;
        bool broken = false;  // a fatal TLS error: no close_notify any more
        error_code setupError;
    };

    template <class Buffers>
    static asio::mutable_buffer firstOf(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    static Want outcome(State& st, int r, error_code& ec, size_t& n);
    // The key log of OpenSSL: the traffic secrets go to the connection.
    static void keyLog(const SSL* ssl, const char* line);
    // After the handshake: the records leave OpenSSL where they can.
    static void takeOver(State& st);
    // Without a session: the records are the stream's own, or the setup
    // failed (ec set).
    static bool recordsUsable(const State& st, error_code& ec);
    // call(offset, length) again and again while OpenSSL moves bytes.
    template <class Call>
    static Want repeat(State& st, size_t total, error_code& ec, size_t& n, Call call);

    // One OpenSSL call: done (ec and n set) or what to wait for.
    struct HandshakeStep {
        Want run(State& st, error_code& ec, size_t& n);
    };
    struct ReadStep {
        asio::mutable_buffer buf;
        Want run(State& st, error_code& ec, size_t& n);
    };
    struct WriteStep {
        // Records of at most maxRecord bytes; small pieces are gathered so
        // that a frame header and its payload go out as one record.
        static constexpr size_t maxRecord = 16384;
        const char* data = nullptr;
        size_t size = 0;
        size_t done = 0;  // sealed into records (own records only)
        std::unique_ptr<char[]> gathered;

        template <class ConstBuffers>
        void stage(const ConstBuffers& buffers) {
            auto it = asio::buffer_sequence_begin(buffers);
            const auto end = asio::buffer_sequence_end(buffers);
            while (it != end && asio::const_buffer(*it).size() == 0) ++it;
            if (it == end) return;
            asio::const_buffer first(*it);
            auto next = it;
            ++next;
            if (first.size() >= maxRecord || next == end) {
                data = static_cast<const char*>(first.data());
                size = first.size();
                return;
            }
            gathered.reset(new char[maxRecord]);
            for (; it != end && size < maxRecord; ++it) {
                asio::const_buffer b(*it);
                const size_t take = std::min(b.size(), maxRecord - size);
                std::memcpy(gathered.get() + size, b.data(), take);
                size += take;
            }
            data = gathered.get();
        }
        Want run(State& st, error_code& ec, size_t& n);
    };

    // Tries the step; waits on the socket for what OpenSSL wants and tries
    // again. A result ready at once is posted, never delivered from inside
    // the initiating call.
    template <class Step>
    struct Op {
        Op(std::shared_ptr<State> s, Step p) : st(std::move(s)), step(std::move(p)) {}
        std::shared_ptr<State> st;
        Step step;
        bool started = false;
        bool ready = false;
        error_code ec;
        size_t n = 0;

        template <class Self>
        void operator()(Self& self, error_code waitEc = {}) {
            if (ready) return finish(self);
            const bool first = !started;
            started = true;
            if (waitEc) {
                ec = waitEc;
                return finish(self);
            }
            Want w = step.run(*st, ec, n);
            if (w == Want::read) return st->socket.async_wait(asio::socket_base::wait_read, std::move(self));
            if (w == Want::write) return st->socket.async_wait(asio::socket_base::wait_write, std::move(self));
            if (!first) return finish(self);
            ready = true;
            asio::post(st->socket.get_executor(), std::move(self));
        }

        template <class Self>
        void finish(Self& self) {
            if (ec && st->expired) ec = beast::error::timeout;
            if constexpr (std::is_same_v<Step, HandshakeStep>) self.complete(ec);
            else self.complete(ec, n);
        }
    };

    std::shared_ptr<State> st_;
};

// Closing as the HTTP library does it for its own streams (found by
// argument-dependent lookup).
inline void beast_close_socket(TlsStream& stream) { stream.close(); }

// The end of a WebSocket connection: shutdownSend().
void teardown(beast::role_type role, TlsStream& stream, beast::error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, TlsStream& stream, Handler&& handler) {
    beast::error_code ec;
    teardown(role, stream, ec);
    asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace duvaza::web
