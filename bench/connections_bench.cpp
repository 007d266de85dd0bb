// Connection benchmark against a running server (see bench/connections.sh).
//
// 1. Writes N people with one unregistered device each straight into the
//    server's database, and one administrator with a device.
// 2. Logs the administrator in (this also warms the server up: its
//    blocking pool and database connections exist from then on) and reads
//    the server's resident memory. Then makes bare TLS handshakes (8 at a
//    time, each connection closed after it) and takes the server's CPU
//    per handshake: the share of a login that the handshake is.
// 3. Opens N TLS WebSocket clients from one io_context run by a few
//    threads, spread over source addresses 127.0.0.2, 127.0.0.3, ...; the
//    clients of one address register and log in one after another (the
//    server admits one attempt per address at a time), the addresses in
//    parallel. Reads the resident memory again.
// 4. Keeps every client alive with "keepAlive" requests at the given total
//    rate, each client at a fixed period, and records the round trips and
//    the times at which the host did not run one of the processors.
// 5. Reads the memory a third time and asks "systemInfo" how many
//    connections the server holds.
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/ws_client.h"
#include "db/db.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    int clients = 1000;
    double rate = 1000;    // keepAlive requests per second, all clients together
    double duration = 30;  // seconds of keepAlive traffic
    int addresses = 64;    // source addresses 127.0.0.2 ...
    int threads = 2;
    int handshakes = 2000;  // bare TLS handshakes measured before the logins
    int serverPid = 0;
    DbOptions db;
};

void usage() {
    std::fprintf(stderr,
                 "usage: connections_bench --port P --server-pid PID [--host 127.0.0.1] [--clients N] [--rate R]\n"
                 "       [--duration S] [--addresses A] [--threads T] [--handshakes N] [--db-host H] [--db-port P]\n"
                 "       [--db-name N] [--db-user U]   (password in BENCH_DB_PASS)\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    try {
        for (const auto& [k, v] : optionPairs(argc, argv, usage)) {
            if (k == "host") o.host = v;
            else if (k == "port") o.port = static_cast<uint16_t>(std::stoul(v));
            else if (k == "clients") o.clients = std::stoi(v);
            else if (k == "rate") o.rate = std::stod(v);
            else if (k == "duration") o.duration = std::stod(v);
            else if (k == "addresses") o.addresses = std::stoi(v);
            else if (k == "threads") o.threads = std::stoi(v);
            else if (k == "handshakes") o.handshakes = std::stoi(v);
            else if (k == "server-pid") o.serverPid = std::stoi(v);
            else if (!o.db.take(k, v)) usage();
        }
    } catch (const std::exception&) {
        usage();
    }
    if (o.port == 0 || o.serverPid <= 0 || o.clients <= 0 || o.rate <= 0 || o.addresses <= 0 || o.addresses > 250 ||
        o.threads <= 0)
        usage();
    return o;
}

uint64_t openFilesSoftLimit(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) return std::strtoull(line.c_str() + 26, nullptr, 10);
    return 0;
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

// ---- the benchmark ----

// A processor that the host does not run for a while stalls whatever runs
// on it, and the guest sees no steal time for it here. One thread pinned to
// each processor (at real-time priority where that is allowed) wakes every
// 5 ms and notes the gaps of 20 ms or more: the times its processor did
// not run. A stall of the server in the same second points at the host.
class ProcessorGaps {
public:
    struct Gap {
        int cpu;
        double at;  // seconds since `from` at which the gap began
        double ms;
    };

    explicit ProcessorGaps(Clock::time_point from) : from_(from) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) threads_.emplace_back([this, cpu] { watch(cpu); });
    }
    ~ProcessorGaps() { stop(); }

    // Stops the threads; the gaps, longest first.
    std::vector<Gap> stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        std::sort(gaps_.begin(), gaps_.end(), [](const Gap& a, const Gap& b) { return a.ms > b.ms; });
        return gaps_;
    }

private:
    void watch(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        sched_param prio{};
        prio.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio);  // without the right: an ordinary thread
        auto prev = Clock::now();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto now = Clock::now();
            const double ms = std::chrono::duration<double, std::milli>(now - prev).count();
            if (ms >= 20) {
                std::lock_guard lock(mx_);
                gaps_.push_back({cpu, std::chrono::duration<double>(prev - from_).count(), ms});
            }
            prev = now;
        }
    }

    const Clock::time_point from_;
    std::atomic<bool> stop_{false};
    std::mutex mx_;
    std::vector<Gap> gaps_;
    std::vector<std::thread> threads_;
};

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

// Bare TLS handshakes, each connection closed right after: the part of a
// login's cost that is the handshake's.
asio::awaitable<void> handshakeChain(Bench& b, int count, std::atomic<int>& left, std::atomic<int>& failed) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        asio::ssl::stream<tcp::socket> s(ex, b.tls);
        auto [cec] = co_await s.next_layer().async_connect(b.server, as_tuple(use_awaitable));
        if (cec) {
            ++failed;
            continue;
        }
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
        if (hec) ++failed;
        boost::system::error_code ignored;
        s.next_layer().close(ignored);
    }
    --left;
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
        duvaza::db::Options{o.db.host, o.db.port, o.db.name, o.db.user, o.db.pass});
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

    // The handshakes alone, a few at a time.
    double handshakeUs = 0;
    if (o.handshakes > 0) {
        constexpr int parallel = 8;
        std::atomic<int> left{parallel}, failed{0};
        const double before = cpuSeconds(o.serverPid);
        for (int i = 0; i < parallel; ++i)
            asio::co_spawn(asio::make_strand(b.ioc), handshakeChain(b, (o.handshakes + parallel - 1) / parallel, left, failed),
                           asio::detached);
        waitFor(left, "handshakes", nullptr, 0);
        const int done = (o.handshakes + parallel - 1) / parallel * parallel - failed.load();
        // The server notices the closed connections a little later.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        handshakeUs = done > 0 ? (cpuSeconds(o.serverPid) - before) * 1e6 / done : 0;
        std::printf("TLS handshakes alone: %d, %d failed; server CPU %.0f us per handshake (connection closed after it)\n",
                    done, failed.load(), handshakeUs);
    }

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
    ProcessorGaps processorGaps(kaStart);
    for (int i = 0; i < o.clients; ++i) {
        Client& c = *b.clients[static_cast<size_t>(i)];
        if (!c.ready) continue;
        auto first = kaStart + period * i / o.clients;
        spawn(b, c, keepAliveLoop(b, c, first, period, kaEnd));
    }
    waitFor(b.loopsLeft, "keepAlive loops left", nullptr, 0);
    const std::vector<ProcessorGaps::Gap> gaps = processorGaps.stop();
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
    std::printf("processors the host did not run for 20 ms or more: %zu gaps", gaps.size());
    for (size_t i = 0; i < std::min<size_t>(5, gaps.size()); ++i)
        std::printf("%s cpu%d %.1f ms at %.2f s", i ? "," : ";", gaps[i].cpu, gaps[i].ms, gaps[i].at);
    std::printf("\n");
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
    std::printf("  %-58s %10.0f us\n", "of a login, server CPU of the TLS handshake alone (stated)", handshakeUs);

    // The connections end with the process; nothing is torn down one by one.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(ready == o.clients ? 0 : 1);
}
