// TLS stream benchmark, run by hand (see bench/tls.sh): the server's memory
// per idle TLS 1.3 connection and its CPU per small record, with OpenSSL
// keeping the records after the handshake ("openssl") or the stream's own
// record layer ("own"); and what sealing and opening one small record
// costs when the key is set for every record.
//
// Usage: tls_bench openssl|own [--connections N] [--echoes N] [--records N]
//
// A child process is the client: it opens the connections to this process
// (the server, one io thread), sends a few bytes on each and keeps them
// open. The server's heap in use (mallinfo2) and resident memory are read
// before and after; each server connection then waits in a read, as an
// idle WebSocket session does. Then one connection echoes small messages
// and the server's CPU time per round trip (a record each way) is taken.
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "crypt/crypt.h"
#include "web/tls.h"
#include "web/tls_records.h"

namespace {

namespace asio = boost::asio;
namespace tls13 = duvaza::web::tls13;
using asio::as_tuple;
using asio::use_awaitable;
using bench::die;
using duvaza::web::TlsStream;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t messageSize = 64;

struct Options {
    bool own = false;
    int connections = 2000;
    int echoes = 20000;
    int records = 200000;
};

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) die("usage: tls_bench openssl|own [--connections N] [--echoes N] [--records N]");
    const std::string mode = argv[1];
    if (mode != "own" && mode != "openssl") die("the mode is openssl or own");
    o.own = mode == "own";
    // Options come as flag and value pairs after the mode; the loop needs both members of a pair,
    // so a last flag with no value after it is never read.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        // atoi gives 0 for text that is not a number, so a value like "abc" is refused by the
        // check below, just as zero and negative counts are.
        const int v = std::atoi(argv[i + 1]);
        if (v <= 0) die("bad value for " + k);
        if (k == "--connections") o.connections = v;
        else if (k == "--echoes") o.echoes = v;
        else if (k == "--records") o.records = v;
        else die("unknown option " + k);
    }
    return o;
}

// One byte over a pipe: the two processes take turns.
void tell(int fd, char c) {
    if (::write(fd, &c, 1) != 1) die("pipe write");
}
// Blocks until the other process writes its byte; a closed pipe makes read return 0, which ends
// this process through die. No caller looks at the byte's value, only at its arrival.
char hear(int fd) {
    char c = 0;
    if (::read(fd, &c, 1) != 1) die("pipe read");
    return c;
}

// uordblks counts bytes allocated from malloc's arenas and hblkhd bytes in blocks malloc took by
// mmap, so large allocations are counted too; the sum is given in KiB.
double heapKiB() { return static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd) / 1024; }
// User plus system time of the whole process, both threads, in seconds: 1 s 500000 us of user time
// and 0 s 250000 us of system time give 1.75.
double cpuSelf() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- the client (child process) ----

SSL* connectOne(SSL_CTX* ctx, uint16_t port) {
    // Blocking socket, handshake and first write: each connection is fully set up and has sent its
    // bytes before the next one starts.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die("client handshake");
    // These five bytes are what the server's first read waits for; only after they arrive does the
    // server count the session as ready.
    if (SSL_write(ssl, "hello", 5) != 5) die("client write");
    return ssl;
}

// Turns with the server: 'w' after the first connection, then wait; 'c' after the rest, then wait;
// 'e' after the echoes, then wait for the server's last byte before exiting.
[[noreturn]] void client(const Options& o, uint16_t port, int in, int out) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // The first connection is opened alone, so the server's baseline already includes one session
    // and the later difference covers only the o.connections opened after it; this first one also
    // carries every echo.
    std::vector<SSL*> conns{connectOne(ctx, port)};
    tell(out, 'w');
    hear(in);
    for (int i = 0; i < o.connections; ++i) conns.push_back(connectOne(ctx, port));
    tell(out, 'c');
    hear(in);
    char msg[messageSize], back[messageSize];
    std::memset(msg, 'm', sizeof msg);
    for (int i = 0; i < o.echoes; ++i) {
        if (SSL_write(conns[0], msg, sizeof msg) != static_cast<int>(sizeof msg)) die("echo write");
        for (size_t got = 0; got < sizeof back;) {
            int n = SSL_read(conns[0], back + got, static_cast<int>(sizeof back - got));
            if (n <= 0) die("echo read");
            got += static_cast<size_t>(n);
        }
    }
    tell(out, 'e');
    hear(in);
    // _Exit skips atexit handlers and static destructors copied from the parent; the connections
    // end when the process's descriptors are closed.
    std::_Exit(0);
}

// ---- the server ----

asio::awaitable<void> session(tcp::socket sock, asio::ssl::context& ctx, std::atomic<int>& ready,
                              std::atomic<int>& own) {
    TlsStream s(std::move(sock), ctx);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (hec) die("server handshake: " + hec.message());
    char buf[messageSize];
    // Reading exactly the five greeting bytes means the handshake and a first record are complete
    // before the session is counted.
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf, 5), as_tuple(use_awaitable));
    if (ec) die("server read: " + ec.message());
    if (s.ownRecords()) ++own;
    ++ready;
    // Here the session sits in a read, idle while memory is sampled; later it echoes whatever
    // arrives. Any read or write error, such as the client's exit, ends the session quietly.
    for (;;) {
        auto [rec, m] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (rec) co_return;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, m), as_tuple(use_awaitable));
        if (wec) co_return;
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc, asio::ssl::context& ctx, std::atomic<int>& ready,
                                 std::atomic<int>& own) {
    for (;;) {
        auto [ec, sock] = co_await acc.async_accept(as_tuple(use_awaitable));
        if (ec) co_return;
        // Each session runs detached on the acceptor's executor, the single io thread, so the two
        // counters are only written from that thread.
        asio::co_spawn(acc.get_executor(), session(std::move(sock), ctx, ready, own), asio::detached);
    }
}

// Polls every 5 ms, since the counter is raised on the io thread while the main thread waits.
void waitFor(const std::atomic<int>& ready, int n) {
    while (ready.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// ---- sealing and opening ----

// Nanoseconds per record sealed and opened again: as the stream does it
// (key and nonce set for every record on a context of the thread), and
// with the key set once, as a context per connection would keep it.
void recordCost(const Options& o) {
    // The names are OpenSSL cipher names, fetched below for the kept-key measurement.
    const std::pair<tls13::Suite, const char*> suites[] = {{tls13::Suite::aes128Gcm, "AES-128-GCM"},
                                                           {tls13::Suite::aes256Gcm, "AES-256-GCM"},
                                                           {tls13::Suite::chacha20Poly1305, "ChaCha20-Poly1305"}};
    for (const auto& [suite, name] : suites) {
        unsigned char secret[48];
        RAND_bytes(secret, sizeof secret);
        // 48 bytes for AES-256-GCM and 32 for the others match the hash lengths of the TLS 1.3
        // suites (SHA-384 and SHA-256).
        const size_t secretSize = suite == tls13::Suite::aes256Gcm ? 48 : 32;
        // Writer and reader get the same secret, so whatever w seals, r can open.
        tls13::TrafficKeys w, r;
        w.setSecret(secret, secretSize);
        r.setSecret(secret, secretSize);
        if (!w.start(suite) || !r.start(suite)) die("keys");
        unsigned char content[messageSize] = {}, rec[tls13::sealedSize(messageSize)];
        auto t0 = Clock::now();
        for (int i = 0; i < o.records; ++i) {
            tls13::ContentType type{};
            size_t size = 0;
            // A true result from either call is treated as failure; open reads the record body
            // that follows the header seal wrote.
            if (tls13::seal(w, tls13::ContentType::applicationData, content, sizeof content, rec) ||
                tls13::open(r, rec, rec + tls13::headerSize, sizeof rec - tls13::headerSize, type, size))
                die("record");
        }
        const double perRecord = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / o.records;

        // The same AEAD with contexts that keep their keys: only the nonce
        // changes per record.
        unsigned char key[32];
        RAND_bytes(key, sizeof key);
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
        EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
        // The nonce starts at zero and the loop copies i into bytes 4 to 7, so every record uses a
        // different nonce: i = 1 on a little-endian machine puts 01 00 00 00 there.
        unsigned char nonce[12] = {};
        EVP_CipherInit_ex2(enc, cipher, key, nonce, 1, nullptr);
        EVP_CipherInit_ex2(dec, cipher, key, nonce, 0, nullptr);
        unsigned char out[messageSize], tag[16];
        int n = 0;
        t0 = Clock::now();
        for (int i = 0; i < o.records; ++i) {
            std::memcpy(nonce + 4, &i, sizeof i);
            EVP_CipherInit_ex2(enc, nullptr, nullptr, nonce, 1, nullptr);
            // The first five bytes of rec, the header left by the last seal, go in as additional
            // data (null output), as a TLS 1.3 record header does.
            EVP_CipherUpdate(enc, nullptr, &n, rec, 5);
            EVP_CipherUpdate(enc, out, &n, content, sizeof content);
            EVP_CipherFinal_ex(enc, out + n, &n);
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
            EVP_CipherInit_ex2(dec, nullptr, nullptr, nonce, 0, nullptr);
            EVP_CipherUpdate(dec, nullptr, &n, rec, 5);
            EVP_CipherUpdate(dec, out, &n, out, sizeof out);
            // With the expected tag set, the final call checks it and returns 1 only on a match.
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
            if (EVP_CipherFinal_ex(dec, out + n, &n) != 1) die("kept-key record");
        }
        const double kept = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / o.records;
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_CIPHER_free(cipher);
        std::printf("seal + open of a %zu-byte record, %s: %.0f ns with the key set per record, %.0f ns with "
                    "contexts keeping their keys\n",
                    messageSize, name, perRecord, kept);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft descriptor limit to the hard one; the server needs one descriptor per
    // connection and the check below leaves 100 spare.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(o.connections) + 100) die("too few descriptors for the connections");

    // mkdtemp replaces the XXXXXX in place, so dirName holds the real folder that rmdir removes at
    // the end.
    char dirName[] = "/tmp/tls_bench.XXXXXX";
    if (!mkdtemp(dirName)) die("temporary folder");
    const std::string dir = dirName, cert = dir + "/cert.pem", key = dir + "/key.pem";
    bench::check(duvaza::crypt::Create("127.0.0.1", "bench", 1, cert, key), "certificate");

    // As the server sets its context up.
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    // Released buffers and no session tickets both change what an idle connection keeps and what
    // the client reads after the handshake, so the benchmark sets them as the server does.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_num_tickets(ctx.native_handle(), 0);
    SSL_CTX_set1_groups_list(ctx.native_handle(), "X25519:P-256:P-384");
    SSL_CTX_set_options(ctx.native_handle(),
                        SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    ctx.use_certificate_chain_file(cert);
    ctx.use_private_key_file(key, asio::ssl::context::pem);
    // The only difference between the two modes on the server side is this call; everything else
    // in the context is the same.
    if (o.own) TlsStream::configure(ctx);

    asio::io_context io(1);
    // Port 0 lets the system pick a free port, which is read back and handed to the child.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc.listen(asio::socket_base::max_listen_connections);
    const uint16_t port = acc.local_endpoint().port();

    // toChild carries 'g', 'e' and 'q'; toParent carries 'w', 'c' and 'e'.
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) die("pipe");
    const pid_t child = fork();
    if (child < 0) die("fork");
    // client never returns, so everything after this runs only in the parent; the fork comes
    // before the io thread starts, so the child has a single thread.
    if (child == 0) client(o, port, toChild[0], toParent[1]);

    std::atomic<int> ready{0}, own{0};
    asio::co_spawn(io, acceptLoop(acc, ctx, ready, own), asio::detached);
    std::thread runner([&io] { io.run(); });

    hear(toParent[0]);
    waitFor(ready, 1);
    const double heap0 = heapKiB(), rss0 = static_cast<double>(bench::procStatusKiB(getpid(), "VmRSS"));
    tell(toChild[1], 'g');
    hear(toParent[0]);
    waitFor(ready, o.connections + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double heap1 = heapKiB(), rss1 = static_cast<double>(bench::procStatusKiB(getpid(), "VmRSS"));
    // The difference is spread over the later connections only: a heap growth of 20000 KiB over
    // 2000 connections prints 10.00 KiB.
    std::printf("%s records: %d idle TLS 1.3 connections (%d of %d run by the stream), per connection: heap "
                "%.2f KiB, resident %.2f KiB\n",
                o.own ? "own" : "openssl", o.connections, own.load(), o.connections + 1,
                (heap1 - heap0) / o.connections, (rss1 - rss0) / o.connections);

    // CPU time covers both threads, but the main thread mostly waits in hear, so it is mostly the
    // io thread's echo work: 0.4 s over 20000 echoes prints 20.0 us.
    const double cpu0 = cpuSelf();
    const auto t0 = Clock::now();
    tell(toChild[1], 'e');
    hear(toParent[0]);
    const double cpu = cpuSelf() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("echo of %zu-byte messages: %.1f us server CPU per round trip (a record each way), %.1f us wall\n",
                messageSize, cpu * 1e6 / o.echoes, wall * 1e6 / o.echoes);

    // The child exits on 'q' and is reaped before io.stop, so that run returns and the join can
    // finish.
    tell(toChild[1], 'q');
    waitpid(child, nullptr, 0);
    io.stop();
    runner.join();
    // The record costs are measured after the server has stopped, so the io thread is not running
    // beside them.
    recordCost(o);
    std::remove(cert.c_str());
    std::remove(key.c_str());
    rmdir(dirName);
    return 0;
}
