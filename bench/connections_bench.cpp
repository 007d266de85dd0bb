// Connection benchmark against a running server (see bench/connections.sh).
//
// 1. Writes N people with one unregistered device each straight into the
//    server's database, and one administrator with a device.
// 2. Logs the administrator in (this also warms the server up: its
//    blocking pool and database connections exist from then on) and reads
//    the server's resident memory.
// 3. Opens N TLS WebSocket clients from one io_context run by a few
//    threads, spread over source addresses 127.0.0.2, 127.0.0.3, ...; the
//    clients of one address register and log in one after another (the
//    server admits one attempt per address at a time), the addresses in
//    parallel. Reads the resident memory again.
// 4. Keeps every client alive with "keepAlive" requests at the given total
//    rate, each client at a fixed period, and records the round trips.
// 5. Reads the memory a third time and asks "systemInfo" how many
//    connections the server holds.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "db/db.h"
#include "tools/crypt.h"
#include "types/error.h"
#include "types/uuid.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using duvaza::Error;
using Clock = std::chrono::steady_clock;
using bench::check;
using bench::cpuSeconds;
using bench::die;
using bench::procStatusKiB;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    int clients = 1000;
    double rate = 1000;    // keepAlive requests per second, all clients together
    double duration = 30;  // seconds of keepAlive traffic
    int addresses = 64;    // source addresses 127.0.0.2 ...
    int threads = 2;
    int serverPid = 0;
    std::string dbHost = "127.0.0.1";
    uint64_t dbPort = 3306;
    std::string dbName = "duvaza";
    std::string dbUser = "root";
    std::string dbPass;
};

void usage() {
    std::fprintf(stderr,
                 "usage: connections_bench --port P --server-pid PID [--host 127.0.0.1] [--clients N] [--rate R]\n"
                 "       [--duration S] [--addresses A] [--threads T] [--db-host H] [--db-port P]\n"
                 "       [--db-name N] [--db-user U]   (password in BENCH_DB_PASS)\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) usage();
        args[key.substr(2)] = argv[++i];
    }
    try {
        for (const auto& [k, v] : args) {
            if (k == "host") o.host = v;
            else if (k == "port") o.port = static_cast<uint16_t>(std::stoul(v));
            else if (k == "clients") o.clients = std::stoi(v);
            else if (k == "rate") o.rate = std::stod(v);
            else if (k == "duration") o.duration = std::stod(v);
            else if (k == "addresses") o.addresses = std::stoi(v);
            else if (k == "threads") o.threads = std::stoi(v);
            else if (k == "server-pid") o.serverPid = std::stoi(v);
            else if (k == "db-host") o.dbHost = v;
            else if (k == "db-port") o.dbPort = std::stoull(v);
            else if (k == "db-name") o.dbName = v;
            else if (k == "db-user") o.dbUser = v;
            else usage();
        }
    } catch (const std::exception&) {
        usage();
    }
    if (const char* p = std::getenv("BENCH_DB_PASS")) o.dbPass = p;
    if (o.port == 0 || o.serverPid <= 0 || o.clients <= 0 || o.rate <= 0 || o.addresses <= 0 || o.addresses > 250 ||
        o.threads <= 0)
        usage();
    return o;
}

// Every client holds a socket: as many open files as the hard limit allows.
void raiseOpenFilesLimit(size_t needed) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) die("getrlimit failed");
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) die("setrlimit failed");
    }
    if (rl.rlim_cur < needed)
        die("open files limit " + std::to_string(rl.rlim_cur) + " is below the " + std::to_string(needed) +
            " needed; raise the hard limit (ulimit -Hn)");
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

uint64_t openFilesSoftLimit(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) return std::strtoull(line.c_str() + 26, nullptr, 10);
    return 0;
}

// ---- the database: devices to register ----

struct DeviceRow {
    std::string uuid;
    std::string token;
};

// N people with one device each, and an administrator with one device
// (the last row). Bulk statements over MariaDB's sequence tables.
std::vector<DeviceRow> createDevices(duvaza::db::Pool& pool, int n) {
    const std::string seq = "seq_1_to_" + std::to_string(n);
    auto [tx, err] = pool.begin();
    check(err, "begin");
    check(tx->exec("DELETE FROM client WHERE name LIKE 'bench %'").second, "clean up devices");
    check(tx->exec("DELETE FROM person WHERE forename = 'Bench'").second, "clean up people");
    check(tx->exec("INSERT INTO person (uuid, forename, surname, active, admin, changeDate) "
                   "SELECT UNHEX(REPLACE(UUID(),'-','')), 'Bench', CONCAT('Person ', seq), 1, 0, UNIX_TIMESTAMP() "
                   "FROM " + seq)
              .second,
          "insert people");
    check(tx->exec("INSERT INTO person (uuid, forename, surname, active, admin, changeDate) "
                   "VALUES (UNHEX(REPLACE(UUID(),'-','')), 'Bench', 'Administrator', 1, 1, UNIX_TIMESTAMP())")
              .second,
          "insert the administrator");
    check(tx->exec("INSERT INTO client (uuid, personId, name, token, tokenValid, secret) "
                   "SELECT UNHEX(REPLACE(UUID(),'-','')), id, CONCAT('bench ', id), LEFT(MD5(RAND()), 16), "
                   "UNIX_TIMESTAMP() + 86400, SHA2(CONCAT(RAND(), id), 256) FROM person WHERE forename = 'Bench'")
              .second,
          "insert devices");
    auto [rows, qerr] = tx->query(
        "SELECT c.uuid, c.token FROM client AS c INNER JOIN person AS p ON p.id = c.personId "
        "WHERE p.forename = 'Bench' ORDER BY p.admin, c.id");
    check(qerr, "read devices");
    check(tx->commit(), "commit");
    std::vector<DeviceRow> devices;
    for (const auto& row : rows) devices.push_back({row[0].uuid().str(), row[1].str()});
    if (devices.size() != static_cast<size_t>(n) + 1) die("unexpected number of devices");
    return devices;
}

// ---- the log table ----

// Rows of the log table written for transactions ("transaction incoming"
// and "outgoing"), once the server's log queue has been written out: the
// count no longer grows for half a second.
uint64_t settledTransactionRows(duvaza::db::Pool& pool) {
    uint64_t last = UINT64_MAX;
    for (;;) {
        auto [row, err] = pool.queryRow("SELECT COUNT(*) FROM log WHERE message LIKE 'transaction %'");
        check(err, "count log rows");
        const uint64_t n = row[0].u64();
        if (n == last) return n;
        last = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// The level of the web server's log source: at 3 and above every
// transaction is written twice (incoming and outgoing).
uint64_t wwwLogLevel(duvaza::db::Pool& pool) {
    auto [row, err] = pool.queryRow("SELECT value FROM config WHERE name = 'logLevelWww'");
    check(err, "log level");
    return std::stoull(row[0].str());
}

// ---- one client ----

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Client {
    Client(const asio::any_io_executor& ex, asio::ssl::context& tls, DeviceRow row)
        : ws(ex, tls), device(std::move(row)) {}
    Ws ws;
    beast::flat_buffer buffer;
    DeviceRow device;
    std::string secret;
    std::string sessionKey;
    uint64_t nextNr = 1;
    bool ready = false;  // logged in and no failure since
    std::string failure;
};

bool isPush(const std::string& text) { return text.rfind(R"({"transactionNr":0,)", 0) == 0; }

// One request transaction with one request; the response object, or an
// error. Pushed messages that arrive meanwhile are skipped. Views, not
// strings: a literal would become a temporary string in the co_await
// operand, which g++ 12 destroys twice.
asio::awaitable<duvaza::Res<bj::object>> request(Client& c, std::string_view ressource, std::string_view action,
                                                 const bj::value& payload) {
    bj::object req{{"ressource", ressource}, {"action", action}, {"payload", payload}};
    bj::object t{{"sessionKey", c.sessionKey}, {"transactionNr", c.nextNr++}, {"requests", bj::array{req}}};
    std::string text = bj::serialize(t);
    c.ws.text(true);
    auto [wec, wn] = co_await c.ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
    if (wec) co_return duvaza::Res<bj::object>{{}, Error("write: " + wec.message())};
    for (;;) {
        c.buffer.clear();
        auto [rec, rn] = co_await c.ws.async_read(c.buffer, as_tuple(use_awaitable));
        if (rec) co_return duvaza::Res<bj::object>{{}, Error("read: " + rec.message())};
        std::string answer = beast::buffers_to_string(c.buffer.data());
        if (isPush(answer)) continue;
        boost::system::error_code ec;
        bj::value v = bj::parse(answer, ec);
        if (ec || !v.is_object()) co_return duvaza::Res<bj::object>{{}, Error("not JSON: " + answer)};
        const auto* responses = v.as_object().if_contains("responses");
        if (!responses || !responses->is_array() || responses->as_array().size() != 1 ||
            !responses->as_array()[0].is_object())
            co_return duvaza::Res<bj::object>{{}, Error("unexpected answer: " + answer)};
        co_return duvaza::Res<bj::object>{responses->as_array()[0].as_object(), Error()};
    }
}

asio::awaitable<Error> connect(Client& c, const tcp::endpoint& server, const std::string& source,
                               const std::string& hostHeader) {
    auto& sock = beast::get_lowest_layer(c.ws).socket();
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec && !source.empty()) sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (ec) co_return Error("socket: " + ec.message());
    auto [cec] = co_await sock.async_connect(server, as_tuple(use_awaitable));
    if (cec) co_return Error("connect: " + cec.message());
    auto [hec] = co_await c.ws.next_layer().async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
    if (hec) co_return Error("tls: " + hec.message());
    c.ws.read_message_max(0);
    auto [wec] = co_await c.ws.async_handshake(hostHeader, "/ws", as_tuple(use_awaitable));
    if (wec) co_return Error("websocket: " + wec.message());
    co_return Error();
}

// A text member of the response's payload; empty when there is none.
std::string payloadText(const bj::object& response, std::string_view key) {
    const auto* payload = response.if_contains("payload");
    if (!payload || !payload->is_object()) return "";
    const auto* v = payload->as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// REGISTER with the token, then the challenge login.
asio::awaitable<Error> registerAndLogin(Client& c) {
    bj::value reg = bj::object{{"syncVersion", "1"}, {"uuid", c.device.uuid}, {"token", c.device.token}};
    auto [r1, e1] = co_await request(c, "auth", "REGISTER", reg);
    if (e1) co_return e1;
    if (r1["result"] != "REGISTER_OK") co_return Error("register: " + bj::serialize(r1));
    c.secret = payloadText(r1, "secret");

    bj::value hello = bj::object{{"syncVersion", "1"}, {"uuid", c.device.uuid}, {"response", "HELLO"}};
    auto [r2, e2] = co_await request(c, "auth", "LOGIN", hello);
    if (e2) co_return e2;
    if (r2["result"] != "LOGIN_CHALLENGE") co_return Error("hello: " + bj::serialize(r2));
    std::string encrypted = payloadText(r2, "challenge");
    auto [challenge, derr] = duvaza::tools::Decrypt(c.secret, encrypted);
    if (derr) co_return derr;

    bj::value answer =
        bj::object{{"syncVersion", "1"}, {"uuid", c.device.uuid}, {"response", duvaza::tools::Hash(challenge + c.secret)}};
    auto [r3, e3] = co_await request(c, "auth", "LOGIN", answer);
    if (e3) co_return e3;
    if (r3["result"] != "LOGIN_OK") co_return Error("login: " + bj::serialize(r3));
    c.sessionKey = payloadText(r3, "sessionKey");
    co_return Error();
}

// ---- the benchmark ----

struct Bench {
    Options opt;
    asio::io_context ioc;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    tcp::endpoint server;
    std::string hostHeader;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::vector<Client*>> chains;  // the clients of one source address
    std::vector<std::string> sources;

    std::atomic<int> chainsLeft{0};
    std::atomic<int> loggedIn{0};
    std::atomic<int> loginFailures{0};

    std::atomic<int> loopsLeft{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> failedRequests{0};
    std::atomic<uint64_t> late{0};
    std::mutex rttMx;
    struct Sample {
        double at;      // seconds since the keepAlive phase began
        double rttMs;   // round trip
        double lateMs;  // how late the client's own timer fired
    };
    std::vector<Sample> samples;
    Clock::time_point kaStart;
    std::mutex failMx;
    std::map<std::string, int> failures;

    void fail(Client& c, const std::string& what) {
        c.ready = false;
        c.failure = what;
        std::lock_guard lock(failMx);
        ++failures[what.substr(0, 80)];
    }
};

asio::awaitable<void> loginChain(Bench& b, size_t chain) {
    const std::string& source = b.sources[chain];
    for (Client* c : b.chains[chain]) {
        Error err = co_await connect(*c, b.server, source, b.hostHeader);
        if (!err) err = co_await registerAndLogin(*c);
        if (err) {
            b.fail(*c, err.message());
            ++b.loginFailures;
        } else {
            c->ready = true;
            ++b.loggedIn;
        }
    }
    --b.chainsLeft;
}

asio::awaitable<void> keepAliveLoop(Bench& b, Client& c, Clock::time_point first, Clock::duration period,
                                    Clock::time_point end) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const bj::value none;
    for (auto next = first; next < end && c.ready; next += period) {
        if (Clock::now() > next + std::chrono::milliseconds(50)) ++b.late;
        timer.expires_at(next);
        co_await timer.async_wait(as_tuple(use_awaitable));
        auto t0 = Clock::now();
        double lateMs = std::chrono::duration<double, std::milli>(t0 - next).count();
        ++b.sent;
        auto [res, err] = co_await request(c, "keepAlive", "PING", none);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (err) {
            ++b.failedRequests;
            b.fail(c, err.message());
            break;
        }
        if (res["result"] != "PING_OK") {
            ++b.failedRequests;
            b.fail(c, "keepAlive: " + bj::serialize(res));
            continue;
        }
        ++b.answered;
        double at = std::chrono::duration<double>(t0 - b.kaStart).count();
        std::lock_guard lock(b.rttMx);
        b.samples.push_back({at, ms, lateMs});
    }
    --b.loopsLeft;
}

// Runs a coroutine of the client on its strand; an escaping exception
// counts as the client's failure.
template <class Awaitable>
void spawn(Bench& b, Client& c, Awaitable&& work) {
    asio::co_spawn(c.ws.get_executor(), std::forward<Awaitable>(work), [&b, &c](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            b.fail(c, std::string("exception: ") + ex.what());
        }
    });
}

// Runs a coroutine of one client to its end from the calling thread
// (the io_context runs on the pool threads).
template <class T>
T runOne(Client& c, asio::awaitable<T> work) {
    std::promise<T> done;
    auto f = done.get_future();
    asio::co_spawn(c.ws.get_executor(), std::move(work), [&done](std::exception_ptr e, T value) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(value));
    });
    return f.get();
}

asio::awaitable<Error> connectAndLogin(Bench& b, Client& c) {
    Error err = co_await connect(c, b.server, "127.0.0.1", b.hostHeader);
    if (!err) err = co_await registerAndLogin(c);
    co_return err;
}

asio::awaitable<duvaza::Res<bj::object>> systemInfo(Client& c) {
    bj::value payload = bj::object();
    auto r = co_await request(c, "systemInfo", "RETRIEVE", payload);
    co_return r;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, i == 0 ? 0 : i - 1)];
}

void waitFor(const std::atomic<int>& left, const char* what, const std::atomic<int>* progress, int total) {
    auto startedAt = Clock::now();
    auto lastReport = startedAt;
    while (left.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (progress && Clock::now() - lastReport > std::chrono::seconds(10)) {
            lastReport = Clock::now();
            std::fprintf(stderr, "  %s: %d of %d after %.0f s\n", what, progress->load(), total,
                         std::chrono::duration<double>(lastReport - startedAt).count());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs, also into a file
    Bench b;
    b.opt = parseOptions(argc, argv);
    const Options& o = b.opt;
    raiseOpenFilesLimit(static_cast<size_t>(o.clients) + 64);

    duvaza::db::LibraryInit();
    auto pool = std::make_shared<duvaza::db::Pool>(
        duvaza::db::Options{o.dbHost, o.dbPort, o.dbName, o.dbUser, o.dbPass});
    std::vector<DeviceRow> devices = createDevices(*pool, o.clients);
    const uint64_t logLevel = wwwLogLevel(*pool);

    b.tls.set_verify_mode(asio::ssl::verify_none);
    b.server = tcp::endpoint(asio::ip::make_address(o.host), o.port);
    b.hostHeader = o.host + ":" + std::to_string(o.port);
    for (auto& d : devices) b.clients.push_back(std::make_unique<Client>(asio::make_strand(b.ioc), b.tls, d));
    Client& admin = *b.clients.back();

    auto work = asio::make_work_guard(b.ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) threads.emplace_back([&b] { b.ioc.run(); });

    // Warm-up: the administrator logs in first.
    if (Error err = runOne(admin, connectAndLogin(b, admin))) die("administrator login: " + err.message());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    uint64_t rssBefore = procStatusKiB(o.serverPid, "VmRSS");
    std::printf("server pid %d: open files limit %llu, VmRSS %llu KiB before the clients\n", o.serverPid,
                static_cast<unsigned long long>(openFilesSoftLimit(o.serverPid)),
                static_cast<unsigned long long>(rssBefore));

    // Connect, register and log in: one chain per source address.
    int nAddr = std::min(o.addresses, o.clients);
    b.chains.resize(static_cast<size_t>(nAddr));
    for (int a = 0; a < nAddr; ++a) b.sources.push_back("127.0.0." + std::to_string(2 + a));
    for (int i = 0; i < o.clients; ++i) b.chains[static_cast<size_t>(i % nAddr)].push_back(b.clients[static_cast<size_t>(i)].get());
    b.chainsLeft = nAddr;
    const double loginCpuBefore = cpuSeconds(o.serverPid);
    auto loginStart = Clock::now();
    for (int a = 0; a < nAddr; ++a) {
        Client& head = *b.chains[static_cast<size_t>(a)].front();
        spawn(b, head, loginChain(b, static_cast<size_t>(a)));
    }
    waitFor(b.chainsLeft, "logged in", &b.loggedIn, o.clients);
    double loginSeconds = std::chrono::duration<double>(Clock::now() - loginStart).count();
    const double loginCpuMs = (cpuSeconds(o.serverPid) - loginCpuBefore) * 1000.0;
    std::printf("logins: %d of %d in %.1f s (%.0f per second), %d failed; server CPU %.0f us per login\n",
                b.loggedIn.load(), o.clients, loginSeconds, b.loggedIn.load() / loginSeconds, b.loginFailures.load(),
                b.loggedIn.load() ? loginCpuMs * 1000.0 / b.loggedIn.load() : 0.0);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // pushes after login go out
    uint64_t rssLoggedIn = procStatusKiB(o.serverPid, "VmRSS");
    int held = std::max(1, b.loggedIn.load());
    std::printf("server VmRSS after the logins: %llu KiB, %.1f KiB per connection\n",
                static_cast<unsigned long long>(rssLoggedIn),
                static_cast<double>(rssLoggedIn - std::min(rssLoggedIn, rssBefore)) / held);

    // keepAlive at the total rate: each client at period N / rate, the
    // clients' first requests spread evenly over one period.
    // Counted before the phase's clock starts: the count waits for the log to settle.
    const uint64_t rowsBefore = settledTransactionRows(*pool);
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.clients / o.rate));
    auto kaStart = Clock::now() + std::chrono::milliseconds(200);
    auto kaEnd = kaStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
    b.loopsLeft = b.loggedIn.load();
    b.samples.reserve(static_cast<size_t>(o.rate * o.duration * 1.1) + 16);
    b.kaStart = kaStart;
    double cpuBefore = cpuSeconds(o.serverPid);
    for (int i = 0; i < o.clients; ++i) {
        Client& c = *b.clients[static_cast<size_t>(i)];
        if (!c.ready) continue;
        auto first = kaStart + period * i / o.clients;
        spawn(b, c, keepAliveLoop(b, c, first, period, kaEnd));
    }
    waitFor(b.loopsLeft, "keepAlive loops left", nullptr, 0);
    double cpuAfter = cpuSeconds(o.serverPid);
    uint64_t rssAfter = procStatusKiB(o.serverPid, "VmRSS");
    uint64_t hwm = procStatusKiB(o.serverPid, "VmHWM");

    int ready = 0;
    for (int i = 0; i < o.clients; ++i) ready += b.clients[static_cast<size_t>(i)]->ready ? 1 : 0;
    const uint64_t keepAliveRows = settledTransactionRows(*pool) - rowsBefore;
    const uint64_t expectedRows = logLevel >= 3 ? 2 * b.sent.load() : 0;
    pool->close();
    auto [info, ierr] = runOne(admin, systemInfo(admin));

    std::vector<double> rtt, lateness;
    std::map<long, int> slowPerSecond;  // round trips above 10 ms, by second of the phase
    {
        std::lock_guard lock(b.rttMx);
        for (const auto& smp : b.samples) {
            rtt.push_back(smp.rttMs);
            lateness.push_back(smp.lateMs);
            if (smp.rttMs > 10) ++slowPerSecond[static_cast<long>(smp.at)];
        }
    }
    std::sort(rtt.begin(), rtt.end());
    std::sort(lateness.begin(), lateness.end());
    double achieved = static_cast<double>(b.answered.load()) / o.duration;
    double perConnAfter = static_cast<double>(rssAfter - std::min(rssAfter, rssBefore)) / held;

    std::printf("keepAlive: %llu sent, %llu answered, %llu failed, %llu started late (>50 ms), %.0f per second\n",
                static_cast<unsigned long long>(b.sent.load()), static_cast<unsigned long long>(b.answered.load()),
                static_cast<unsigned long long>(b.failedRequests.load()),
                static_cast<unsigned long long>(b.late.load()), achieved);
    std::printf("keepAlive round trip: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms\n",
                percentile(rtt, 50), percentile(rtt, 90), percentile(rtt, 99), percentile(rtt, 99.9),
                rtt.empty() ? 0.0 : rtt.back());
    // The client's timers share the host with the server: when they fire
    // late as well, the host's CPU was taken, not only the server's.
    std::printf("client timer lateness (host CPU contention): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                percentile(lateness, 50), percentile(lateness, 99), lateness.empty() ? 0.0 : lateness.back());
    if (!slowPerSecond.empty()) {
        std::vector<std::pair<int, long>> worst;
        for (const auto& [sec, n] : slowPerSecond) worst.emplace_back(n, sec);
        std::sort(worst.rbegin(), worst.rend());
        std::printf("round trips above 10 ms: in %zu of %.0f seconds; worst seconds:", slowPerSecond.size(),
                    o.duration);
        for (size_t i = 0; i < std::min<size_t>(5, worst.size()); ++i)
            std::printf(" %lds (%d)", worst[i].second, worst[i].first);
        std::printf("\n");
    }
    double cpuMs = (cpuAfter - cpuBefore) * 1000.0;
    std::printf("server CPU during keepAlive: %.0f ms of %.0f s (%.0f us per request); host load average %s",
                cpuMs, o.duration, b.answered.load() ? cpuMs * 1000.0 / static_cast<double>(b.answered.load()) : 0.0,
                loadAverage().c_str());
    std::printf("server VmRSS after keepAlive: %llu KiB (peak %llu KiB), %.1f KiB per connection\n",
                static_cast<unsigned long long>(rssAfter), static_cast<unsigned long long>(hwm), perConnAfter);
    if (ierr) std::printf("systemInfo failed: %s\n", ierr.message().c_str());
    else std::printf("server reports: %s\n", bj::serialize(info["payload"]).c_str());
    std::printf("connections held: %d of %d\n", ready, o.clients);
    {
        std::lock_guard lock(b.failMx);
        for (const auto& [what, n] : b.failures) std::printf("  failure x%d: %s\n", n, what.c_str());
    }
    std::printf("log rows of the keepAlive transactions (level %llu): %llu, expected %llu\n",
                static_cast<unsigned long long>(logLevel), static_cast<unsigned long long>(keepAliveRows),
                static_cast<unsigned long long>(expectedRows));

    // The goals; "ratio" is the figure over its bound (at most 1 meets an
    // upper bound, at least 1 a lower one).
    auto goal = [](const char* what, double value, double bound, bool upper, const char* unit) {
        const bool met = upper ? value <= bound : value >= bound;
        std::printf("  %-58s %10.2f %-6s ratio %.2f  %s\n", what, value, unit, value / bound, met ? "met" : "MISSED");
    };
    // Before the login work: 1,876 us per login (5,000 clients, this bench).
    constexpr double loginCpuOld = 1876;
    const double p99 = percentile(rtt, 99);
    std::printf("\ngoals\n");
    goal("sessions held", ready, o.clients, false, "");
    goal("memory per idle session <= 12 KiB", perConnAfter, 12, true, "KiB");
    goal(logLevel >= 3 ? "keepAlive p99 < 5 ms (transactions logged)" : "keepAlive p99 < 2 ms", p99,
         logLevel >= 3 ? 5 : 2, true, "ms");
    std::printf("  %-58s %llu of %llu  %s\n", "every expected log row present (keepAlive transactions)",
                static_cast<unsigned long long>(keepAliveRows), static_cast<unsigned long long>(expectedRows),
                keepAliveRows == expectedRows ? "met" : "MISSED");
    std::printf("  %-58s %10.0f us\n", "server CPU per keepAlive (stated)",
                b.answered.load() ? cpuMs * 1000.0 / static_cast<double>(b.answered.load()) : 0.0);
    goal("server CPU per login <= half of 1,876 us", loginCpuMs * 1000.0 / std::max(1, b.loggedIn.load()),
         loginCpuOld / 2, true, "us");
    goal("all logins within 35 s", loginSeconds, 35, true, "s");

    // The connections end with the process; nothing is torn down one by one.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(ready == o.clients ? 0 : 1);
}
