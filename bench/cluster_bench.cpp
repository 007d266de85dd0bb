// Cluster benchmark against what bench/cluster.sh starts (see there).
//
// --mode throughput: N clients, spread evenly over the given server ports
//   and over source addresses 127.0.0.2, 127.0.0.3, ..., register and log
//   in; then each sends "keepAlive" requests one after another for the
//   given time, and then syncs that find nothing new ("sync" "EXEC" from a
//   recent sync date) for as long. Prints the requests answered per second
//   of each phase; given the figures of a run against one process
//   (--baseline-keepalive, --baseline-sync), also the ratios.
// --mode failover: N clients connect through the balancer and log in, then
//   wait for pushes. The process --kill-pid is killed; every client whose
//   connection ends connects through the balancer again and logs in with
//   its secret. Behind the balancer all clients come from its address, and
//   a server takes one login attempt of an address at a time: a refused
//   attempt is made again after a random wait that grows with each
//   refusal. Prints the time until every dropped client was logged in
//   again.
//
// The devices are written straight into the database (one person each).
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/ws_client.h"
#include "db/db.h"
#include "tools/tools.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode;
    std::vector<tcp::endpoint> targets;
    std::string label = "this run";
    int clients = 200;
    double duration = 10;  // seconds of each throughput phase
    int addresses = 50;    // source addresses 127.0.0.2 ...
    int threads = 2;
    double baselineKeepAlive = 0;
    double baselineSync = 0;
    int killPid = 0;
    double failoverBound = 35;  // seconds
    DbOptions db;
};

void usage() {
    std::fprintf(stderr,
                 "usage: cluster_bench --mode throughput|failover --targets H:P[,H:P...] [--label L]\n"
                 "       [--clients N] [--duration S] [--addresses A] [--threads T]\n"
                 "       [--baseline-keepalive R --baseline-sync R]   (throughput: the figures of one process)\n"
                 "       [--kill-pid PID] [--failover-bound S]        (failover: the process to kill)\n"
                 "       [--db-host H] [--db-port P] [--db-name N] [--db-user U]   (password in BENCH_DB_PASS)\n");
    std::exit(2);
}

std::vector<tcp::endpoint> parseTargets(const std::string& text) {
    std::vector<tcp::endpoint> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        auto colon = item.rfind(':');
        if (colon == std::string::npos) usage();
        out.emplace_back(asio::ip::make_address(item.substr(0, colon)),
                         static_cast<uint16_t>(std::stoul(item.substr(colon + 1))));
    }
    return out;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    try {
        for (const auto& [k, v] : optionPairs(argc, argv, usage)) {
            if (k == "mode") o.mode = v;
            else if (k == "targets") o.targets = parseTargets(v);
            else if (k == "label") o.label = v;
            else if (k == "clients") o.clients = std::stoi(v);
            else if (k == "duration") o.duration = std::stod(v);
            else if (k == "addresses") o.addresses = std::stoi(v);
            else if (k == "threads") o.threads = std::stoi(v);
            else if (k == "baseline-keepalive") o.baselineKeepAlive = std::stod(v);
            else if (k == "baseline-sync") o.baselineSync = std::stod(v);
            else if (k == "kill-pid") o.killPid = std::stoi(v);
            else if (k == "failover-bound") o.failoverBound = std::stod(v);
            else if (!o.db.take(k, v)) usage();
        }
    } catch (const std::exception&) {
        usage();
    }
    const bool known = o.mode == "throughput" || (o.mode == "failover" && o.killPid > 0);
    if (!known || o.targets.empty() || o.clients <= 0 || o.duration <= 0 || o.addresses <= 0 ||
        o.addresses > 250 || o.threads <= 0)
        usage();
    return o;
}

// The goals; "ratio" is the figure over its bound (at most 1 meets an
// upper bound, at least 1 a lower one).
void goal(const std::string& what, double value, double bound, bool upper, const char* unit) {
    const bool met = upper ? value <= bound : value >= bound;
    std::printf("  %-62s %10.2f %-6s ratio %.2f  %s\n", what.c_str(), value, unit, value / bound,
                met ? "met" : "MISSED");
}

struct Run {
    Options opt;
    asio::io_context ioc;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<tcp::endpoint> targetOf;  // by client
    std::atomic<int> pending{0};
    std::atomic<int> loggedIn{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> refusedLogins{0};  // registrations and logins
    std::mutex mx;
    std::map<std::string, int> failures;
    std::vector<double> rttMs;  // guarded by mx

    void fail(Client& c, const std::string& what) {
        c.ready = false;
        c.failure = what;
        std::lock_guard lock(mx);
        ++failures[what.substr(0, 80)];
    }
    std::string hostHeader(const tcp::endpoint& e) const {
        return e.address().to_string() + ":" + std::to_string(e.port());
    }
};

// A coroutine of a client on its strand; an escaping exception counts as
// the client's failure.
template <class Awaitable>
void spawn(Run& r, Client& c, Awaitable&& work) {
    asio::co_spawn(c.ws.get_executor(), std::forward<Awaitable>(work), [&r, &c](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            r.fail(c, std::string("exception: ") + ex.what());
        }
    });
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(as_tuple(use_awaitable));
}

// The wait before an attempt refused n times before is made again: a
// random time up to 10 ms doubled with each refusal, at most a second.
std::chrono::milliseconds backoff(int n) {
    thread_local std::mt19937 rng{std::random_device{}()};
    const int most = std::min(1000, 10 << std::min(n, 7));
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(1, most)(rng));
}

// A registration or login step, made again while the server refuses it
// because another attempt of the address is in progress.
asio::awaitable<Error> againWhileRefused(Run& r, Client& c, asio::awaitable<Error> (*step)(Client&)) {
    for (int refused = 0;; ++refused) {
        Error err = co_await step(c);
        if (!err || err.message().find("_FAIL") == std::string::npos) co_return err;
        ++r.refusedLogins;
        co_await pause(backoff(refused));
    }
}

// Registration and login of the clients, one after another (the server
// takes one attempt of an address at a time).
asio::awaitable<void> loginChain(Run& r, std::vector<size_t> chain, std::string source) {
    for (size_t i : chain) {
        Client& c = *r.clients[i];
        Error err = co_await connect(c, r.targetOf[i], source, r.hostHeader(r.targetOf[i]));
        if (!err) err = co_await againWhileRefused(r, c, registerDevice);
        if (!err) err = co_await againWhileRefused(r, c, login);
        if (err) r.fail(c, err.message());
        else {
            c.ready = true;
            ++r.loggedIn;
        }
    }
    --r.pending;
}

// Waits until nothing is left; every 10 s tells the progress, if any.
void waitFor(const std::atomic<int>& left, const std::atomic<int>* progress, const char* what, int total) {
    const auto start = Clock::now();
    auto last = start;
    while (left.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (progress && Clock::now() - last > std::chrono::seconds(10)) {
            last = Clock::now();
            std::fprintf(stderr, "  %s: %d of %d after %.0f s\n", what, progress->load(), total,
                         std::chrono::duration<double>(last - start).count());
        }
    }
}

// Every client logs in; the source addresses take turns, each a chain.
double loginAll(Run& r, bool spreadSources) {
    const int chains = std::min(r.opt.addresses, r.opt.clients);
    std::vector<std::vector<size_t>> lists(static_cast<size_t>(chains));
    for (int i = 0; i < r.opt.clients; ++i) lists[static_cast<size_t>(i % chains)].push_back(static_cast<size_t>(i));
    r.pending = chains;
    const auto start = Clock::now();
    for (int a = 0; a < chains; ++a) {
        Client& head = *r.clients[lists[static_cast<size_t>(a)].front()];
        std::string source = spreadSources ? "127.0.0." + std::to_string(2 + a) : "127.0.0.1";
        spawn(r, head, loginChain(r, lists[static_cast<size_t>(a)], source));
    }
    waitFor(r.pending, &r.loggedIn, "logged in", r.opt.clients);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("logins: %d of %d in %.1f s (%.0f per second), %llu attempts refused and made again\n",
                r.loggedIn.load(), r.opt.clients, seconds, r.loggedIn.load() / seconds,
                static_cast<unsigned long long>(r.refusedLogins.load()));
    return seconds;
}

// ---- throughput ----

// One request after another until the end; counts the answered ones.
asio::awaitable<void> closedLoop(Run& r, Client& c, std::string ressource, std::string action, bool syncPayload,
                                 Clock::time_point end) {
    const bj::value none;
    std::vector<double> rtt;
    while (c.ready && Clock::now() < end) {
        bj::value payload = none;
        if (syncPayload) payload = bj::object{{"syncDate", duvaza::tools::GetTimeUnix() - 60}};
        const auto t0 = Clock::now();
        auto [res, err] = co_await request(c, ressource, action, payload);
        if (err) {
            r.fail(c, err.message());
            break;
        }
        if (res["result"] != bj::value(action + "_OK")) {
            r.fail(c, ressource + ": " + bj::serialize(res));
            break;
        }
        ++r.answered;
        rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::lock_guard lock(r.mx);
    r.rttMs.insert(r.rttMs.end(), rtt.begin(), rtt.end());
    --r.pending;
}

// One phase of closed loops; the requests answered per second.
double phase(Run& r, const std::string& ressource, const std::string& action, bool syncPayload,
             const std::string& label) {
    r.answered = 0;
    r.rttMs.clear();
    int running = 0;
    for (auto& c : r.clients) running += c->ready ? 1 : 0;
    r.pending = running;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.opt.duration));
    for (auto& c : r.clients)
        if (c->ready) spawn(r, *c, closedLoop(r, *c, ressource, action, syncPayload, end));
    waitFor(r.pending, nullptr, label.c_str(), 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = static_cast<double>(r.answered.load()) / seconds;
    std::sort(r.rttMs.begin(), r.rttMs.end());
    std::printf("%s: %llu answered in %.1f s, %.0f per second; round trip p50 %.2f ms, p99 %.2f ms\n", label.c_str(),
                static_cast<unsigned long long>(r.answered.load()), seconds, rate, percentile(r.rttMs, 50),
                percentile(r.rttMs, 99));
    return rate;
}

int throughput(Run& r) {
    const Options& o = r.opt;
    for (int i = 0; i < o.clients; ++i) r.targetOf.push_back(o.targets[static_cast<size_t>(i) % o.targets.size()]);
    loginAll(r, true);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // pushes after the logins go out
    std::printf("%s: %d clients on %zu process(es); host load average %s", o.label.c_str(), r.loggedIn.load(),
                o.targets.size(), loadAverage().c_str());
    const double keepAlive = phase(r, "keepAlive", "PING", false, "keepAlive");
    const double sync = phase(r, "sync", "EXEC", true, "sync that finds nothing new");
    // For the script to pass on to the run it is compared with.
    std::printf("result keepAlive %.1f sync %.1f\n", keepAlive, sync);
    if (o.baselineKeepAlive > 0 && o.baselineSync > 0) {
        std::printf("\n%-28s %12s %12s\n", "per second", "1 process", o.label.c_str());
        std::printf("%-28s %12.0f %12.0f  ratio %.2f\n", "keepAlive", o.baselineKeepAlive, keepAlive,
                    keepAlive / o.baselineKeepAlive);
        std::printf("%-28s %12.0f %12.0f  ratio %.2f\n", "sync that finds nothing new", o.baselineSync, sync,
                    sync / o.baselineSync);
        // Both set-ups share the same two cores: the cluster cannot be
        // faster, but nothing may serialise the processes.
        std::printf("\ngoals (the same two cores for either set-up)\n");
        goal("keepAlive: at least 0.8 of one process's rate", keepAlive, 0.8 * o.baselineKeepAlive, false, "/s");
        goal("sync that finds nothing new: at least 0.8 of one process's", sync, 0.8 * o.baselineSync, false, "/s");
    }
    int ready = 0;
    for (auto& c : r.clients) ready += c->ready ? 1 : 0;
    goal("sessions held", ready, o.clients, false, "");
    return ready == o.clients ? 0 : 1;
}

// ---- failover ----

struct Failover {
    std::atomic<int> dropped{0};
    std::atomic<int> back{0};
    std::atomic<int> lost{0};  // could not log in again
    std::mutex mx;
    std::vector<double> backSeconds;           // since the kill, per client; guarded by mx
    std::vector<std::unique_ptr<Client>> fresh;  // the new clients; guarded by mx
    Clock::time_point killed;
    std::atomic<bool> armed{false};
};

// Waits for pushes until the connection ends; then a new connection
// through the balancer and a login with the secret, made again until they
// succeed (five minutes at most).
asio::awaitable<void> watch(Run& r, Failover& f, Client& c) {
    for (;;) {
        c.buffer.clear();
        auto [ec, n] = co_await c.ws.async_read(c.buffer, as_tuple(use_awaitable));
        if (ec) break;
    }
    if (!f.armed) {
        r.fail(c, "the connection ended before the kill");
        co_return;
    }
    ++f.dropped;
    std::unique_ptr<Client> again;
    const tcp::endpoint balancer = r.opt.targets.front();
    const auto giveUp = f.killed + std::chrono::minutes(5);
    Error err("not tried");
    while (err && Clock::now() < giveUp) {
        again = std::make_unique<Client>(c.ws.get_executor(), r.tls, c.device);
        again->secret = c.secret;
        err = co_await connect(*again, balancer, "", r.hostHeader(balancer));
        if (!err) err = co_await againWhileRefused(r, *again, login);
        // Until the balancer has seen the process go, it may still send a
        // connection there.
        if (err) co_await pause(std::chrono::milliseconds(100));
    }
    if (err) r.fail(*again, "again: " + err.message());
    std::lock_guard lock(f.mx);
    if (err) {
        ++f.lost;
    } else {
        ++f.back;
        f.backSeconds.push_back(std::chrono::duration<double>(Clock::now() - f.killed).count());
    }
    f.fresh.push_back(std::move(again));
}

int failover(Run& r) {
    const Options& o = r.opt;
    for (int i = 0; i < o.clients; ++i) r.targetOf.push_back(o.targets.front());
    const double loginSeconds = loginAll(r, false);
    if (r.loggedIn.load() != o.clients) {
        std::printf("not every client logged in; no failover measured\n");
        std::lock_guard lock(r.mx);
        for (const auto& [what, n] : r.failures) std::printf("  failure x%d: %s\n", n, what.c_str());
        return 1;
    }
    Failover f;
    for (auto& c : r.clients) spawn(r, *c, watch(r, f, *c));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // pushes after the logins go out

    f.killed = Clock::now();
    f.armed = true;
    if (::kill(o.killPid, SIGKILL) != 0) die("cannot kill " + std::to_string(o.killPid));
    // The dropped connections end at once; then wait until each came back.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto last = Clock::now();
    while (f.back.load() + f.lost.load() < f.dropped.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Clock::now() - last > std::chrono::seconds(10)) {
            last = Clock::now();
            std::fprintf(stderr, "  logged in again: %d of %d\n", f.back.load(), f.dropped.load());
        }
    }
    std::vector<double> times;
    {
        std::lock_guard lock(f.mx);
        times = f.backSeconds;
    }
    std::sort(times.begin(), times.end());
    const double all = times.empty() ? 0 : times.back();
    std::printf("killed pid %d: %d of %d clients dropped, %d logged in again through the balancer, %d not\n",
                o.killPid, f.dropped.load(), o.clients, f.back.load(), f.lost.load());
    std::printf("logged in again after the kill: p50 %.1f s, p99 %.1f s, all %.1f s; %llu login attempts refused "
                "in all\n",
                percentile(times, 50), percentile(times, 99), all,
                static_cast<unsigned long long>(r.refusedLogins.load()));
    std::printf("host load average %s", loadAverage().c_str());
    {
        std::lock_guard lock(r.mx);
        for (const auto& [what, n] : r.failures) std::printf("  failure x%d: %s\n", n, what.c_str());
    }
    std::printf("\ngoals\n");
    goal("first logins of every client through the balancer", loginSeconds, o.failoverBound, true, "s");
    goal("every dropped client logged in again within the bound", all, o.failoverBound, true, "s");
    goal("dropped clients logged in again", f.back.load(), std::max(1, f.dropped.load()), false, "");
    return f.dropped.load() > 0 && f.back.load() == f.dropped.load() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Run r;
    r.opt = parseOptions(argc, argv);
    const Options& o = r.opt;
    raiseOpenFilesLimit(static_cast<size_t>(o.clients) * 2 + 64);

    duvaza::db::LibraryInit();
    auto pool = std::make_shared<duvaza::db::Pool>(duvaza::db::Options{o.db.host, o.db.port, o.db.name, o.db.user, o.db.pass});
    std::vector<DeviceRow> devices = createDevices(*pool, o.clients);
    devices.pop_back();  // the administrator's
    pool->close();

    r.tls.set_verify_mode(asio::ssl::verify_none);
    for (auto& d : devices) r.clients.push_back(std::make_unique<Client>(asio::make_strand(r.ioc), r.tls, d));
    auto work = asio::make_work_guard(r.ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) threads.emplace_back([&r] { r.ioc.run(); });

    const int rc = o.mode == "throughput" ? throughput(r) : failover(r);
    {
        std::lock_guard lock(r.mx);
        if (o.mode == "throughput")
            for (const auto& [what, n] : r.failures) std::printf("  failure x%d: %s\n", n, what.c_str());
    }
    // The connections end with the process; nothing is torn down one by one.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
