// The TLS stream against OpenSSL as the client: after a TLS 1.3 handshake
// the stream runs the records itself, TLS 1.2 stays with OpenSSL. The
// server side runs on an io_context thread, the client blocks in the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypt/crypt.h"
#include "unit/temp_dir.h"
#include "web/tls.h"
#include "web/tls_records.h"

namespace duvaza {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using testsupport::TempDir;
using web::TlsStream;
namespace asio = boost::asio;
namespace tls13 = web::tls13;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using tls13::RecordError;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// Bytes that differ at every offset and between seeds.
std::string pattern(size_t n, uint32_t seed) {
    // Deterministic pseudo-random bytes, so up and down data of equal size still differ and
    // misplaced bytes show.
    std::string s(n, '\0');
    // Seed 0 starts at 1 rather than 0, which the xorshift steps would keep at 0 forever.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low 8 bits of the state go into each byte.
        s[i] = static_cast<char>(x);
    }
    return s;
}

// Equal bytes; else where they part.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    // On a mismatch the sizes and the first differing offset are reported instead of megabytes of
    // bytes.
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at " << i;
}

// The tls13 functions and OpenSSL take unsigned bytes.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct ClientOptions {
    // A protocol version constant such as TLS1_2_VERSION caps the versions offered.
    int maxVersion = 0;            // 0: TLS 1.3
    const char* suites = nullptr;  // TLS 1.3 suites offered; nullptr: the defaults
    int receiveBuffer = 0;         // SO_RCVBUF; 0: the system's
};

// A blocking OpenSSL client. After the handshake its records go to memory
// and are sent by send(): a test can cut, corrupt or trickle them. It can
// also seal records of its own making with the client's traffic secret.
class Client {
public:
    // closeNotify: the server sent close_notify; eof: the stream ended with no alert received;
    // failed: anything else.
    enum class End { closeNotify, eof, failed };

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // SSL_free and SSL_CTX_free do nothing on null, so a client whose connect failed early is
    // freed as well.
    ~Client() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }

    // The callbacks and app data must be in place before SSL_connect, or the secrets and messages
    // of the handshake would be missed. Only after the handshake is the write side moved to
    // memory, so the handshake itself goes over the socket.
    bool connect(uint16_t port, const ClientOptions& o, std::string& error) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // No certificate check: the server's certificate is made per suite run.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
        if (o.suites && SSL_CTX_set_ciphersuites(ctx_, o.suites) != 1) return failed(error, "bad suites");
        // Each secret OpenSSL derives is passed to keyLog, which keeps the client's for craft.
        SSL_CTX_set_keylog_callback(ctx_, &Client::keyLog);
        SSL_CTX_set_msg_callback(ctx_, &Client::message);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Ten second timeouts turn a server that stalls into a failed read or write instead of a
        // hung test.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // A small receive buffer, together with a small server send buffer, makes the server's
        // writes wait for the socket.
        if (o.receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(error, "connect");
        ssl_ = SSL_new(ctx_);
        SSL_set_app_data(ssl_, this);
        SSL_set_msg_callback_arg(ssl_, this);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) return failed(error, "handshake");
        // Only when the negotiated cipher maps to a tls13 suite are the keys started; otherwise
        // craft has no keys to seal with.
        if (auto suite = tls13::suiteOf(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl_))))
            keys_.start(*suite);
        // From here OpenSSL's records go into a memory BIO, which the SSL object owns; reading
        // still comes from the socket.
        SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
        return true;
    }

    std::string version() const { return SSL_get_version(ssl_); }
    std::string cipher() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)); }

    // OpenSSL's records of data, not sent.
    std::string records(const std::string& data) {
        for (size_t at = 0; at < data.size();) {
            // SSL_write takes an int length, so data is passed in pieces of at most 1 MiB; the
            // records pile up in the memory BIO.
            int n = SSL_write(ssl_, data.data() + at, static_cast<int>(std::min<size_t>(data.size() - at, 1 << 20)));
            if (n <= 0) return {};
            at += static_cast<size_t>(n);
        }
        return drain();
    }
    std::string keyUpdate(int type) {
        // SSL_key_update only schedules the update; SSL_do_handshake writes the KeyUpdate message,
        // which drain then collects.
        if (SSL_key_update(ssl_, type) != 1 || SSL_do_handshake(ssl_) != 1) return {};
        return drain();
    }
    std::string closeNotify() {
        // The close_notify alert goes into the memory BIO; it is returned, not sent.
        SSL_shutdown(ssl_);
        return drain();
    }
    // Records of this client's own making, in this order: each inner
    // plaintext is sealed as it is (content, type, padding).
    std::string craft(std::initializer_list<std::string> inners) {
        std::string out;
        for (const std::string& inner : inners) {
            // seal is given all but the last byte as content and the last byte as type, so the
            // sealed inner plaintext is the string exactly; this lets a case send padding, empty
            // records or malformed inner plaintexts.
            std::string r(tls13::sealedSize(inner.size() - 1), '\0');
            auto* o = reinterpret_cast<unsigned char*>(r.data());
            // seal returns an error_code; a failure yields an empty string, which sends nothing.
            if (tls13::seal(keys_, static_cast<tls13::ContentType>(inner.back()), bytes(inner), inner.size() - 1, o))
                return {};
            out += r;
        }
        return out;
    }

    bool send(const std::string& b) {
        for (size_t at = 0; at < b.size();) {
            // MSG_NOSIGNAL turns a peer that has closed into an error instead of SIGPIPE.
            ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    bool write(const std::string& data) { return send(records(data)); }
    // Ends the TCP stream without close_notify.
    void shutWrite() { ::shutdown(fd_, SHUT_WR); }

    // Exactly n bytes of the server's data.
    std::string read(size_t n) {
        std::string got(n, '\0');
        size_t at = 0;
        while (at < n) {
            int r = SSL_read(ssl_, got.data() + at, static_cast<int>(std::min<size_t>(n - at, 1 << 20)));
            // A short result tells how far the server's data got before the stream failed or
            // ended.
            if (r <= 0) break;
            at += static_cast<size_t>(r);
        }
        got.resize(at);
        return got;
    }
    // Reads to the end of the server's stream; data before it goes to extra.
    End readEnd(std::string* extra = nullptr) {
        char buf[4096];
        for (;;) {
            int r = SSL_read(ssl_, buf, sizeof buf);
            if (r > 0) {
                if (extra) extra->append(buf, static_cast<size_t>(r));
                continue;
            }
            // SSL_get_error classifies the failed read; the queue is cleared so later OpenSSL
            // calls on this thread see no stale errors.
            const int code = SSL_get_error(ssl_, r);
            ERR_clear_error();
            if (code == SSL_ERROR_ZERO_RETURN) return End::closeNotify;
            // An SSL error with no alert received is taken as the TCP stream ending without
            // close_notify.
            return alerts.empty() && code == SSL_ERROR_SSL ? End::eof : End::failed;
        }
    }

    // Counted by the message callback, for the KeyUpdate answers the server sends.
    int keyUpdatesReceived = 0;
    // Holds the description byte of each alert OpenSSL read.
    std::vector<int> alerts;  // descriptions of the alerts received

private:
    // Returns false so that connect can return its result directly.
    static bool failed(std::string& error, const char* what) {
        char buf[256] = "";
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        error = std::string(what) + ": " + buf;
        ERR_clear_error();
        return false;
    }
    std::string drain() {
        std::string out;
        char buf[16 * 1024];
        int n;
        while ((n = BIO_read(SSL_get_wbio(ssl_), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    static void keyLog(const SSL* ssl, const char* line) {
        auto* c = static_cast<Client*>(SSL_get_app_data(ssl));
        unsigned char secret[tls13::TrafficKeys::maxSecret];
        size_t size = 0;
        bool client = false;
        // Only the client's secrets are kept, since crafted records are sent as the client; the
        // parsed secret is handed to keys_.
        if (tls13::parseKeyLog(line, client, secret, size) && client) c->keys_.setSecret(secret, size);
    }
    static void message(int writing, int, int type, const void* buf, size_t len, SSL*, void* arg) {
        auto* c = static_cast<Client*>(arg);
        const auto* b = static_cast<const unsigned char*>(buf);
        // Messages the client writes are ignored; len of at least 2 makes b[1] readable.
        if (writing || !c || len < 2) return;
        // An alert is two bytes, level then description; the description is kept.
        if (type == SSL3_RT_ALERT) c->alerts.push_back(b[1]);
        if (type == SSL3_RT_HANDSHAKE && b[0] == SSL3_MT_KEY_UPDATE) ++c->keyUpdatesReceived;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    tls13::TrafficKeys keys_;
};

// What the server side of a connection saw.
struct Seen {
    std::string data;
    // Left empty when the wanted size arrived without error.
    error_code end;  // what ended the reading
};

// As a size, no stream reaches it, so readInto reads until an error or the end.
constexpr size_t toTheEnd = SIZE_MAX;

// Reads until size bytes have arrived (or to the end of the stream), chunk
// bytes at most per read.
asio::awaitable<void> readInto(TlsStream& s, Seen& seen, size_t size, size_t chunk) {
    std::vector<char> buf(chunk);
    while (seen.data.size() < size) {
        // Never asks for more than is still wanted, so a read cannot take bytes past size.
        const size_t want = std::min(chunk, size - seen.data.size());
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), as_tuple(use_awaitable));
        // Bytes that come with an error are kept too: a read can deliver data and the end at once.
        seen.data.append(buf.data(), n);
        if (ec) {
            seen.end = ec;
            co_return;
        }
    }
}

// data in pieces of the given sizes, the last piece taking the rest.
std::vector<asio::const_buffer> piecesOf(const std::string& data, const std::vector<size_t>& sizes) {
    // E.g. 100000 bytes with sizes {2, 10, 300} give buffers of 2, 10, 300 and 99688 bytes; min
    // keeps a size past the end from overrunning, and the last buffer may be empty.
    std::vector<asio::const_buffer> out;
    size_t at = 0;
    for (size_t s : sizes) {
        const size_t n = std::min(s, data.size() - at);
        out.emplace_back(data.data() + at, n);
        at += n;
    }
    out.emplace_back(data.data() + at, data.size() - at);
    return out;
}

using Body = std::function<asio::awaitable<void>(TlsStream&)>;

// The certificate is made once per suite; each test gets its own server context, a listener on a
// free loopback port and an io thread, which the work guard keeps running until TearDown.
class TlsStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        // Writes a certificate and key into the suite's directory, which each test's context
        // loads.
        Error err = crypt::Create("127.0.0.1", "test", 1, dir_->file("cert.pem"), dir_->file("key.pem"));
        ASSERT_FALSE(err) << err.message();
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        // A fresh context per test lets a case such as the one without key logging change it
        // without affecting the others.
        ctx_.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        // The server sends no session tickets after the handshake.
        SSL_CTX_set_num_tickets(ctx_.native_handle(), 0);
        ctx_.use_certificate_chain_file(dir_->file("cert.pem"));
        ctx_.use_private_key_file(dir_->file("key.pem"), asio::ssl::context::pem);
        TlsStream::configure(ctx_);
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free port, read back below.
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The guard is dropped and the context stopped so run returns even while a coroutine still
        // waits; then the thread can be joined.
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // Accepts one connection, completes the handshake and runs body on the
    // stream; sendBuffer sets the server socket's SO_SNDBUF.
    void serve(Body body, int sendBuffer = 0) {
        // The completion handler fulfils done_ however the coroutine ends, exception or not;
        // handshakeError_ and own_ are written on the io thread before the body runs and read by
        // the test after finished().
        asio::co_spawn(
            io_,
            [this, body = std::move(body), sendBuffer]() -> asio::awaitable<void> {
                auto [aec, sock] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
                // A failed accept ends the coroutine; done_ is still set.
                if (aec) co_return;
                if (sendBuffer) sock.set_option(asio::socket_base::send_buffer_size(sendBuffer));
                TlsStream stream(std::move(sock), ctx_);
                auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
                handshakeError_ = hec;
                // ownRecords tells whether the stream runs the records itself or leaves them to
                // OpenSSL.
                own_ = stream.ownRecords();
                // The body runs only after a successful handshake.
                if (!hec) co_await body(stream);
            },
            [this](std::exception_ptr) { done_.set_value(); });
    }
    // The server's side is over.
    bool finished() { return done_.get_future().wait_for(20s) == std::future_status::ready; }

    // Runs f on the io thread and waits for its result.
    template <class F>
    auto onServer(F f) {
        // The task lives on this stack, which lasts until get returns after the task has run on
        // the io thread.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

    bool connect(Client& c, const ClientOptions& o = {}) {
        std::string error;
        // The client's error text is shown in the failure message.
        const bool ok = c.connect(port_, o, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    static std::unique_ptr<TempDir> dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    asio::ssl::context ctx_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    uint16_t port_ = 0;
    std::thread thread_;
    std::promise<void> done_;
    // Set on the server's side before the body runs.
    error_code handshakeError_;
    bool own_ = false;
};
// Static member definition shared by every test of the suite.
std::unique_ptr<TempDir> TlsStreamTest::dir_;

// ---- data both ways ----

struct TransferCase {
    const char* name;
    size_t size;
    size_t readChunk;                // the server's read buffer
    // Each size writes one buffer; the rest of the data follows in a last buffer.
    std::vector<size_t> writePieces;  // the server writes in pieces of these sizes, then the rest
};

// Lets gtest print the case by its name.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TlsTransferTest : public TlsStreamTest, public ::testing::WithParamInterface<TransferCase> {};

// The server reads all of up before writing down, and the client writes all of up before reading,
// so neither side waits on the other.
TEST_P(TlsTransferTest, BothWaysByteExact) {
    const TransferCase& c = GetParam();
    const std::string up = pattern(c.size, 1), down = pattern(c.size, 2);
    Seen seen;
    // Starts nonzero so a body that never ran fails the last check.
    size_t heldAfter = 1;
    serve([&](TlsStream& s) -> asio::awaitable<void> {
        co_await readInto(s, seen, c.size, c.readChunk);
        // Read after the last byte arrived: a connection that has read everything should hold
        // nothing.
        heldAfter = s.heldBytes();
        co_await asio::async_write(s, piecesOf(down, c.writePieces), as_tuple(use_awaitable));
        s.shutdownSend();
    });
    Client client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.write(up));
    EXPECT_TRUE(sameBytes(client.read(down.size()), down));
    // shutdownSend makes the server send close_notify after its data.
    EXPECT_EQ(client.readEnd(), Client::End::closeNotify);
    ASSERT_TRUE(finished());
    // The client's default offer is TLS 1.3, so the stream runs the records.
    EXPECT_TRUE(own_);
    EXPECT_FALSE(seen.end) << seen.end.message();
    EXPECT_TRUE(sameBytes(seen.data, up));
    EXPECT_EQ(heldAfter, 0u) << "a connection that has read everything holds no buffer";
}

// Sizes around the 16384-byte record limit: 16383 and 16384 fit in one record, 16385 needs two.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TlsTransferTest,
    ::testing::Values(TransferCase{"Empty", 0, 4096, {}}, TransferCase{"OneByte", 1, 4096, {}},
                      TransferCase{"OneShortOfARecord", 16383, 64 * KiB, {}},
                      TransferCase{"OneRecord", 16384, 64 * KiB, {}},
                      TransferCase{"OneOverARecord", 16385, 64 * KiB, {}},
                      // Small reads: most of each record waits for the next.
                      TransferCase{"SmallReads", 100000, 1000, {}},
                      // A frame header and its payload, gathered into records.
                      TransferCase{"GatheredPieces", 100000, 64 * KiB, {2, 10, 300}},
                      TransferCase{"OneMiB", MiB, 64 * KiB, {}},
                      TransferCase{"OneMiBOddReads", MiB, 7777, {}}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

// ---- handshakes: who runs the records ----

struct HandshakeCase {
    const char* name;
    ClientOptions options;
    bool keyLog;  // the server's context hands the secrets over
    const char* version;
    const char* cipher;
    bool own;  // the stream runs the records
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class TlsHandshakeTest : public TlsStreamTest, public ::testing::WithParamInterface<HandshakeCase> {};

// Each case checks what was negotiated and whether the stream or OpenSSL carried the data.
TEST_P(TlsHandshakeTest, DataFlowsWithEitherRecordLayer) {
    const HandshakeCase& c = GetParam();
    const std::string up = pattern(100000, 3), down = pattern(100000, 4);
    // Clearing the key log callback on the server's context withholds the secrets from the stream.
    if (!c.keyLog) SSL_CTX_set_keylog_callback(ctx_.native_handle(), nullptr);
    Seen seen;
    serve([&](TlsStream& s) -> asio::awaitable<void> {
        co_await readInto(s, seen, up.size(), 64 * KiB);
        co_await asio::async_write(s, asio::buffer(down), as_tuple(use_awaitable));
        s.shutdownSend();
    });
    Client client;
    ASSERT_TRUE(connect(client, c.options));
    EXPECT_EQ(client.version(), c.version);
    EXPECT_EQ(client.cipher(), c.cipher);
    ASSERT_TRUE(client.write(up));
    EXPECT_TRUE(sameBytes(client.read(down.size()), down));
    EXPECT_EQ(client.readEnd(), Client::End::closeNotify);
    ASSERT_TRUE(finished());
    // The stream runs the records only for TLS 1.3 with the secrets at hand.
    EXPECT_EQ(own_, c.own);
    EXPECT_FALSE(seen.end) << seen.end.message();
    EXPECT_TRUE(sameBytes(seen.data, up));
}

// The TLS 1.2 case expects an ECDSA suite, matching the certificate made for the suite; the case
// without key logging takes OpenSSL's default TLS 1.3 suite.
INSTANTIATE_TEST_SUITE_P(
    Suites, TlsHandshakeTest,
    ::testing::Values(
        HandshakeCase{"Aes128Gcm", {0, "TLS_AES_128_GCM_SHA256", 0}, true, "TLSv1.3", "TLS_AES_128_GCM_SHA256", true},
        HandshakeCase{"Aes256Gcm", {0, "TLS_AES_256_GCM_SHA384", 0}, true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", true},
        HandshakeCase{"ChaCha20", {0, "TLS_CHACHA20_POLY1305_SHA256", 0}, true, "TLSv1.3",
                      "TLS_CHACHA20_POLY1305_SHA256", true},
        HandshakeCase{"Tls12", {TLS1_2_VERSION, nullptr, 0}, true, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384", false},
        // Without the secrets OpenSSL keeps the records.
        HandshakeCase{"Tls13WithoutKeyLog", {0, nullptr, 0}, false, "TLSv1.3", "TLS_AES_256_GCM_SHA384", false}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.name); });

// ---- key updates ----

struct KeyUpdateCase {
    const char* name;
    const char* suite;
    // Requested makes the server answer with a KeyUpdate of its own.
    int type;  // SSL_KEY_UPDATE_REQUESTED or SSL_KEY_UPDATE_NOT_REQUESTED
};

void PrintTo(const KeyUpdateCase& c, std::ostream* os) { *os << c.name; }

class TlsKeyUpdateTest : public TlsStreamTest, public ::testing::WithParamInterface<KeyUpdateCase> {};

// The client updates its keys between two messages; the server answers a
// request with an update of its own before the data it sends next.
TEST_P(TlsKeyUpdateTest, DataFlowsAfterTheUpdate) {
    // Data before and after the update are sent together, so the server meets the KeyUpdate in the
    // middle of the stream.
    const KeyUpdateCase& c = GetParam();
    const std::string before = pattern(30000, 5), after = pattern(30000, 6), down = pattern(50000, 7);
    Seen seen;
    serve([&](TlsStream& s) -> asio::awaitable<void> {
        co_await readInto(s, seen, before.size() + after.size(), 64 * KiB);
        co_await asio::async_write(s, asio::buffer(down), as_tuple(use_awaitable));
        s.shutdownSend();
    });
    Client client;
    ASSERT_TRUE(connect(client, {0, c.suite, 0}));
    // All records are built in memory first and sent in one piece below.
    std::string sent = client.records(before);
    sent += client.keyUpdate(c.type);
    sent += client.records(after);
    ASSERT_TRUE(client.send(sent));
    EXPECT_TRUE(sameBytes(client.read(down.size()), down));
    // Only a requested update gets an answer, and exactly one.
    EXPECT_EQ(client.keyUpdatesReceived, c.type == SSL_KEY_UPDATE_REQUESTED ? 1 : 0);
    EXPECT_EQ(client.readEnd(), Client::End::closeNotify);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(own_);
    EXPECT_FALSE(seen.end) << seen.end.message();
    EXPECT_TRUE(sameBytes(seen.data, before + after));
}

INSTANTIATE_TEST_SUITE_P(
    Updates, TlsKeyUpdateTest,
    ::testing::Values(KeyUpdateCase{"Aes128Requested", "TLS_AES_128_GCM_SHA256", SSL_KEY_UPDATE_REQUESTED},
                      KeyUpdateCase{"Aes128NotRequested", "TLS_AES_128_GCM_SHA256", SSL_KEY_UPDATE_NOT_REQUESTED},
                      KeyUpdateCase{"Aes256Requested", "TLS_AES_256_GCM_SHA384", SSL_KEY_UPDATE_REQUESTED},
                      KeyUpdateCase{"Aes256NotRequested", "TLS_AES_256_GCM_SHA384", SSL_KEY_UPDATE_NOT_REQUESTED},
                      KeyUpdateCase{"ChaCha20Requested", "TLS_CHACHA20_POLY1305_SHA256", SSL_KEY_UPDATE_REQUESTED},
                      KeyUpdateCase{"ChaCha20NotRequested", "TLS_CHACHA20_POLY1305_SHA256",
                                    SSL_KEY_UPDATE_NOT_REQUESTED}),
    [](const ::testing::TestParamInfo<KeyUpdateCase>& info) { return std::string(info.param.name); });

// A request that arrives while a large write waits for the socket: the
// answer follows the record in flight, the rest goes under the new key.
TEST_F(TlsStreamTest, KeyUpdateRequestedWhileSending) {
    // 8 MiB through 16 KiB socket buffers keeps the server's write waiting on the socket for a
    // long while.
    const std::string down = pattern(8 * MiB, 9);
    Seen seen;
    error_code writeEnd;
    serve(
        [&](TlsStream& s) -> asio::awaitable<void> {
            bool written = false;
            // Started without waiting on it, so the coroutine can read the request while the write
            // is pending; the handler sets written, which the loop below polls.
            asio::async_write(s, asio::buffer(down), [&](error_code ec, size_t) {
                writeEnd = ec;
                written = true;
            });
            // Reading "hello" makes the stream process the KeyUpdate that comes before it.
            co_await readInto(s, seen, 5, 4096);
            // The coroutine frame, and with it the captured flags, must outlast the write's
            // handler.
            while (!written) {
                asio::steady_timer t(s.get_executor(), 5ms);
                co_await t.async_wait(as_tuple(use_awaitable));
            }
            s.shutdownSend();
        },
        16 * KiB);
    Client client;
    ASSERT_TRUE(connect(client, {0, nullptr, 16 * KiB}));
    // Gives the server's write time to fill both socket buffers before the update arrives.
    std::this_thread::sleep_for(100ms);  // the server's socket fills up
    std::string sent = client.keyUpdate(SSL_KEY_UPDATE_REQUESTED);
    sent += client.records("hello");
    ASSERT_TRUE(client.send(sent));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sameBytes(client.read(down.size()), down));
    // OpenSSL on the client meets the server's answer among the 8 MiB and counts it once.
    EXPECT_EQ(client.keyUpdatesReceived, 1);
    EXPECT_EQ(client.readEnd(), Client::End::closeNotify);
    ASSERT_TRUE(finished());
    EXPECT_EQ(seen.data, "hello");
    // The write completes despite the key change in the middle of it.
    EXPECT_FALSE(writeEnd) << writeEnd.message();
}

// ---- the end of the client's stream ----

struct EndCase {
    const char* name;
    bool closeNotify;  // else the TCP connection just ends
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TlsEndTest : public TlsStreamTest, public ::testing::WithParamInterface<EndCase> {};

// Either way the reader sees the end of the stream after the data, and the
// server can still answer.
TEST_P(TlsEndTest, ReaderSeesEofAndServerStillWrites) {
    Seen seen;
    serve([&](TlsStream& s) -> asio::awaitable<void> {
        co_await readInto(s, seen, toTheEnd, 4096);
        co_await asio::async_write(s, asio::buffer(std::string_view("bye")), as_tuple(use_awaitable));
        s.shutdownSend();
    });
    Client client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.write("last words"));
    // close_notify is sent as a record; the other case only shuts down the TCP write side.
    if (GetParam().closeNotify) ASSERT_TRUE(client.send(client.closeNotify()));
    else client.shutWrite();
    EXPECT_EQ(client.read(3), "bye");
    EXPECT_EQ(client.readEnd(), Client::End::closeNotify);
    ASSERT_TRUE(finished());
    EXPECT_EQ(seen.data, "last words");
    // Both ways of ending give the same eof to the reader.
    EXPECT_EQ(seen.end, asio::error::eof) << seen.end.message();
}

INSTANTIATE_TEST_SUITE_P(Ends, TlsEndTest,
                         ::testing::Values(EndCase{"CloseNotify", true}, EndCase{"ConnectionEnds", false}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// ---- records a server must refuse ----

std::string bin(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

struct BadCase {
    const char* name;
    std::function<std::string(Client&)> make;  // what the client sends
    // Data of records before the fault reaches the reader.
    std::string delivered;                     // what the reader gets before the end
    error_code end;
    // An alert description as received by the client.
    int alert;  // what the server answers; -1: nothing
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class TlsBadRecordTest : public TlsStreamTest, public ::testing::WithParamInterface<BadCase> {};

// The reader gets what came before the fault and then the error, for good:
// writes fail too. A fault of the peer's records is answered with its
// alert; after close_notify the server may still write.
TEST_P(TlsBadRecordTest, EndsTheStream) {
    const BadCase& c = GetParam();
    Seen seen;
    error_code writeEnd;
    serve([&](TlsStream& s) -> asio::awaitable<void> {
        co_await readInto(s, seen, toTheEnd, 4096);
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(std::string_view("late")), as_tuple(use_awaitable));
        writeEnd = ec;
    });
    Client client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send(c.make(client)));
    std::string late;
    // Collects what the server wrote after reading to the end, if anything.
    client.readEnd(&late);
    ASSERT_TRUE(finished());
    ASSERT_TRUE(own_);
    EXPECT_EQ(seen.data, c.delivered);
    EXPECT_EQ(seen.end, c.end) << seen.end.message();
    // Only a clean close_notify leaves the server able to write; after a fault the write fails
    // with the same error.
    if (c.end == asio::error::eof) {
        EXPECT_FALSE(writeEnd) << writeEnd.message();
        EXPECT_EQ(late, "late");
    } else {
        EXPECT_EQ(writeEnd, c.end) << writeEnd.message();
        EXPECT_EQ(late, "");
    }
    // With -1 no alert may arrive at all; otherwise exactly one, with that description.
    if (c.alert < 0) EXPECT_TRUE(client.alerts.empty()) << client.alerts.front();
    else EXPECT_EQ(client.alerts, std::vector<int>{c.alert});
}

error_code recordError(RecordError e) { return tls13::makeError(e); }
// The error of most faults, answered with alert 10.
const error_code unexpected = recordError(RecordError::unexpectedMessage);

// Errors and alerts pair up as bad_record_mac 20, unexpected_message 10, record_overflow 22,
// decode_error 50 and illegal_parameter 47. The header of CiphertextTooLong announces 0x4101 =
// 16641 bytes, one more than 16384 plus 256, so it is refused before any body arrives. A peer's
// alert (level 2, description 40) becomes peerAlert + 40 and gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Faults, TlsBadRecordTest,
    ::testing::Values(
        BadCase{"TagCorrupted",
                [](Client& c) {
                    std::string first = c.records("first"), second = c.records("second");
                    // The tag ends the record, so flipping the last byte breaks authentication of
                    // the second record only.
                    second.back() ^= 1;
                    return first + second;
                },
                "first", recordError(RecordError::badRecordMac), 20},
        BadCase{"CiphertextCorrupted",
                [](Client& c) {
                    std::string first = c.records("first"), second = c.records("second");
                    // A byte just past the header lies in the ciphertext; flipping it also fails
                    // authentication.
                    second[tls13::headerSize + 2] ^= 0x40;
                    return first + second;
                },
                "first", recordError(RecordError::badRecordMac), 20},
        BadCase{"ShorterThanATag", [](Client&) { return bin({23, 3, 3, 0, 10}) + std::string(10, '\0'); }, "",
                recordError(RecordError::badRecordMac), 20},
        BadCase{"PlainChangeCipher", [](Client&) { return bin({20, 3, 3, 0, 1, 1}); }, "", unexpected, 10},
        BadCase{"OuterTypeHandshake",
                [](Client& c) {
                    std::string r = c.records("x");
                    // The outer type of a TLS 1.3 record must be application data (23); 22 is
                    // refused.
                    r[0] = 22;
                    return r;
                },
                "", unexpected, 10},
        // Refused on its header alone.
        BadCase{"CiphertextTooLong", [](Client&) { return bin({23, 3, 3, 0x41, 0x01}); }, "",
                recordError(RecordError::recordOverflow), 22},
        BadCase{"ContentTooLong", [](Client& c) { return c.craft({std::string(16385, 'x') + "\x17"}); }, "",
                recordError(RecordError::recordOverflow), 22},
        BadCase{"OnlyZeros", [](Client& c) { return c.craft({std::string(4, '\0')}); }, "", unexpected, 10},
        BadCase{"EncryptedChangeCipher", [](Client& c) { return c.craft({bin({1, 20})}); }, "", unexpected, 10},
        BadCase{"UnknownType", [](Client& c) { return c.craft({bin({'x', 99})}); }, "", unexpected, 10},
        BadCase{"HandshakeOtherThanKeyUpdate", [](Client& c) { return c.craft({bin({1, 0, 0, 1, 0, 22})}); }, "",
                unexpected, 10},
        BadCase{"EmptyHandshake", [](Client& c) { return c.craft({bin({22})}); }, "", unexpected, 10},
        BadCase{"KeyUpdateWrongLength", [](Client& c) { return c.craft({bin({24, 0, 0, 2, 0, 0, 22})}); }, "",
                recordError(RecordError::decodeError), 50},
        BadCase{"KeyUpdateWrongValue", [](Client& c) { return c.craft({bin({24, 0, 0, 1, 2, 22})}); }, "",
                recordError(RecordError::illegalParameter), 47},
        BadCase{"KeyUpdateNotLastInRecord",
                [](Client& c) { return c.craft({bin({24, 0, 0, 1, 0, 24, 0, 0, 1, 0, 22})}); }, "", unexpected, 10},
        BadCase{"KeyUpdateSplit", [](Client& c) { return c.craft({bin({24, 0, 0, 22}), bin({1, 0, 22})}); },
                "", unexpected, 10},
        BadCase{"AlertTooLong", [](Client& c) { return c.craft({bin({2, 40, 0, 21})}); }, "",
                recordError(RecordError::decodeError), 50},
        BadCase{"PeerAlert",
                [](Client& c) { return c.craft({"before\x17", bin({2, 40, 21})}); },
                "before", error_code(static_cast<int>(RecordError::peerAlert) + 40, tls13::recordCategory()), -1},
        // What follows close_notify is not looked at.
        BadCase{"CloseNotify",
                [](Client& c) {
                    // Warning level 1, description 0 is close_notify; the record after it, an
                    // inner plaintext of just 99, is never looked at.
                    return c.craft({"data\x17", bin({1, 0, 21}), bin({99})});
                },
                "data", asio::error::eof, -1},
        // An empty record and padding yield nothing.
        BadCase{"EmptyAndPaddedRecords",
                [](Client& c) {
                    // An empty data record yields nothing, "abc" comes with three padding zeros
                    // after its type, then close_notify ends the stream.
                    return c.craft({bin({23}), "abc" + bin({23, 0, 0, 0}), bin({1, 0, 21})});
                },
                "abc", asio::error::eof, -1}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// ---- the pace of the socket ----

// A record that arrives a byte at a time, and records cut anywhere: the
// connection holds the record begun, and nothing once it is complete.
TEST_F(TlsStreamTest, RecordsArrivingInPieces) {
    // The first record arrives a byte at a time; the second message is cut at places chosen from
    // its record headers.
    const std::string first = pattern(300, 10), second = pattern(40000, 11);
    Seen seen;
    TlsStream* stream = nullptr;
    size_t heldAfter = 1;
    serve([&](TlsStream& s) -> asio::awaitable<void> {
        // Written on the io thread and read there too, through onServer.
        stream = &s;
        co_await readInto(s, seen, first.size() + second.size(), 64 * KiB);
        heldAfter = s.heldBytes();
    });
    Client client;
    ASSERT_TRUE(connect(client));
    const std::string a = client.records(first), b = client.records(second);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(client.send(a.substr(i, 1)));
        std::this_thread::sleep_for(1ms);
        if (i == 100) {
            // Read on the io thread, which runs the stream: the connection holds the partial
            // record, but never more than a record.
            const size_t held = onServer([&] { return stream->heldBytes(); });
            EXPECT_GT(held, 0u);
            EXPECT_LE(held, tls13::maxRecord);
        }
    }
    // Cuts within headers and within bodies: a read ends in the middle of
    // a header or of a body, after the end of the record before or not.
    std::vector<size_t> cuts;
    // Walks the records by their header length in bytes 3 and 4. Even records are cut 2 bytes into
    // the header and 100 bytes into the body, odd ones 200 bytes into the body; e.g. a first
    // record of body length L gives cuts 2 and 105, and the next starts at 5 + L.
    for (size_t at = 0, k = 0; at + tls13::headerSize <= b.size(); ++k) {
        if (k % 2 == 0) cuts.push_back(at + 2);
        cuts.push_back(at + tls13::headerSize + 100 * (k % 2 + 1));
        at += tls13::headerSize + (static_cast<unsigned char>(b[at + 3]) << 8 | static_cast<unsigned char>(b[at + 4]));
    }
    // The last cut takes whatever is left.
    cuts.push_back(b.size());
    for (size_t at = 0, i = 0; at < b.size(); at = cuts[i++]) {
        // Sends the bytes from the previous cut up to this one; the pause lets each piece arrive
        // as a read of its own.
        ASSERT_TRUE(client.send(b.substr(at, cuts[i] - at)));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(finished());
    EXPECT_FALSE(seen.end) << seen.end.message();
    EXPECT_TRUE(sameBytes(seen.data, first + second));
    // Once every record is complete the connection holds nothing.
    EXPECT_EQ(heldAfter, 0u);
}

// read_some returns what has arrived without waiting; async reads end when
// the deadline passes.
TEST_F(TlsStreamTest, ReadSomeNeverWaitsAndDeadlinesHold) {
    error_code firstEc, lateEc;
    std::string got;
    std::promise<void> tried;
    serve([&](TlsStream& s) -> asio::awaitable<void> {
        char buf[64];
        // Called before the client sends anything, so it must report would_block instead of
        // waiting.
        size_t n = s.read_some(asio::buffer(buf), firstEc);
        // Lets the client send only after the first read was tried.
        tried.set_value();
        while (got.size() < 4) {
            // Waits on the raw socket; readable bytes need not make a whole record, so read_some
            // may still give would_block and the loop goes on.
            auto [wec] = co_await s.socket().async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
            if (wec) co_return;
            error_code ec;
            n = s.read_some(asio::buffer(buf), ec);
            if (ec && ec != asio::error::would_block) co_return;
            got.append(buf, n);
        }
        // Nothing more is sent, so the read below can end only by the deadline.
        s.expires_after(50ms);
        auto [ec, m] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        lateEc = ec;
    });
    Client client;
    ASSERT_TRUE(connect(client));
    ASSERT_EQ(tried.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(client.write("ping"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(firstEc, asio::error::would_block);
    EXPECT_EQ(got, "ping");
    // The deadline surfaces as Beast's timeout error.
    EXPECT_EQ(lateEc, boost::beast::error::timeout) << lateEc.message();
}

// ---- record numbers ----

struct SequenceCase {
    const char* name;
    uint64_t sealAt, openAt;
    error_code sealed, opened;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// No server here: records are sealed and opened directly with two sets of keys.
class TlsSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

// The record number goes into the nonce, and the last one is never used:
// numbers must not wrap around.
TEST_P(TlsSequenceTest, NumberBindsRecordAndNeverWraps) {
    const SequenceCase& c = GetParam();
    const std::string secret = pattern(32, 12), content = "content";
    tls13::TrafficKeys sender, receiver;
    // The same secret on both sides, so only the record numbers can differ.
    sender.setSecret(bytes(secret), secret.size());
    receiver.setSecret(bytes(secret), secret.size());
    ASSERT_TRUE(sender.start(tls13::Suite::aes128Gcm));
    ASSERT_TRUE(receiver.start(tls13::Suite::aes128Gcm));
    // The record numbers are set directly to reach the edge cases.
    sender.seq = c.sealAt;
    receiver.seq = c.openAt;
    std::string record(tls13::sealedSize(content.size()), '\0');
    auto* r = reinterpret_cast<unsigned char*>(record.data());
    EXPECT_EQ(tls13::seal(sender, tls13::ContentType::applicationData, bytes(content), content.size(), r), c.sealed);
    if (c.sealed) {
        // A refused seal leaves the number as it was.
        EXPECT_EQ(sender.seq, c.sealAt);
        return;
    }
    // Each sealed record uses up one number.
    EXPECT_EQ(sender.seq, c.sealAt + 1);
    tls13::ContentType type{};
    size_t size = 0;
    // open decrypts in place, behind the header, and reports the inner type and the content size.
    EXPECT_EQ(tls13::open(receiver, r, r + tls13::headerSize, record.size() - tls13::headerSize, type, size), c.opened);
    if (c.opened) return;
    EXPECT_EQ(type, tls13::ContentType::applicationData);
    EXPECT_EQ(std::string(record.data() + tls13::headerSize, size), content);
}

// Numbers that differ only in their top byte must still fail, so every byte goes into the nonce;
// UINT64_MAX - 1 is the last number used, and UINT64_MAX is refused both when sealing and when
// opening.
INSTANTIATE_TEST_SUITE_P(
    Numbers, TlsSequenceTest,
    ::testing::Values(SequenceCase{"Same", 5, 5, {}, {}},
                      SequenceCase{"Other", 5, 6, {}, recordError(RecordError::badRecordMac)},
                      SequenceCase{"HighBytes", uint64_t{1} << 56, uint64_t{1} << 56, {}, {}},
                      SequenceCase{"HighBytesDiffer", uint64_t{1} << 56, uint64_t{2} << 56, {},
                                   recordError(RecordError::badRecordMac)},
                      SequenceCase{"LastUsable", UINT64_MAX - 1, UINT64_MAX - 1, {}, {}},
                      SequenceCase{"SealExhausted", UINT64_MAX, UINT64_MAX,
                                   recordError(RecordError::sequenceExhausted), {}},
                      SequenceCase{"OpenExhausted", UINT64_MAX - 1, UINT64_MAX, {},
                                   recordError(RecordError::sequenceExhausted)}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace duvaza
