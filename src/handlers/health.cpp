// "/healthz" and "/metrics": how the server is doing, for load balancers and
// monitoring. Neither needs a login; "/metrics" answers the configured
// addresses only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "db/db.h"
#include "db/retry.h"
#include "handlers/routes.h"
#include "handlers/stats.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "web/address.h"
#include "web/runtime.h"

namespace duvaza::handlers {

namespace {

namespace asio = boost::asio;
namespace http = web::http;

constexpr auto pingTimeout = std::chrono::seconds(1);

// One ping of the database on the blocking pool. Requests that come while
// it is under way wait for it instead of starting another: a database that
// does not answer holds one thread of the pool, not one per request.
class Probe {
public:
    enum State { running, answered, failed };

    State state() const { return state_.load(); }
    // Sets the outcome and calls what waits for it.
    void finish(State outcome) {
        std::map<uint64_t, std::function<void()>> told;
        {
            std::lock_guard lock(mx_);
            state_.store(outcome);
            told.swap(waiting_);
        }
        for (auto& [id, wake] : told) wake();
    }
    // wake is called once the probe has an outcome: at once when it has.
    // What forget() takes back when the waiter gives up first: a probe that
    // hangs keeps no more than the requests that wait for it now.
    uint64_t onFinish(std::function<void()> wake) {
        {
            std::lock_guard lock(mx_);
            if (state_.load() == running) {
                waiting_.emplace(++lastId_, std::move(wake));
                return lastId_;
            }
        }
        wake();
        return 0;
    }
    void forget(uint64_t id) {
        std::lock_guard lock(mx_);
        waiting_.erase(id);
    }

private:
    std::atomic<State> state_{running};
    std::mutex mx_;
    uint64_t lastId_ = 0;                                 // guarded by mx_
    std::map<uint64_t, std::function<void()>> waiting_;  // guarded by mx_
};

std::mutex probeMx;
std::shared_ptr<Probe> lastProbe;  // guarded by probeMx

std::shared_ptr<Probe> currentProbe() {
    std::lock_guard lock(probeMx);
    if (lastProbe && lastProbe->state() == Probe::running) return lastProbe;
    auto probe = std::make_shared<Probe>();
    lastProbe = probe;
    web::blocking().post([probe] {
        auto pool = db::Con();
        const bool ok = pool && !pool->closed() && !pool->ping();
        probe->finish(ok ? Probe::answered : Probe::failed);
    });
    return probe;
}

// GET and HEAD only; any other method is answered 405 here.
asio::awaitable<bool> readOnly(web::Exchange& ex) {
    if (ex.method() == http::verb::get || ex.method() == http::verb::head) co_return true;
    http::response<http::string_body> res{http::status::method_not_allowed, ex.request().version()};
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "405 method not allowed\n";
    co_await ex.send(res);
    co_return false;
}

std::string render() {
    metrics::Exposition out;
    const metrics::Counters& c = metrics::counters();
    auto gauge = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
    out.single("duvaza_connections_open", "gauge", "Open connections, WebSocket connections included.",
               gauge(c.connections.load(std::memory_order_relaxed)));
    out.single("duvaza_sessions_logged_in", "gauge", "WebSocket connections with a logged-in session.",
               gauge(c.sessions.load(std::memory_order_relaxed)));
    requestStats().write(out);
    out.single("duvaza_upload_bytes_total", "counter", "Bytes of upload request bodies read.",
               c.uploadBytes.load(std::memory_order_relaxed));
    out.single("duvaza_download_bytes_total", "counter", "Bytes of file versions and thumbnails sent.",
               c.downloadBytes.load(std::memory_order_relaxed));

    db::PoolStats pool;
    if (auto con = db::Con()) pool = con->stats();
    out.single("duvaza_db_connections_in_use", "gauge", "Database connections taken by statements and transactions.",
               pool.inUse);
    out.single("duvaza_db_connections_idle", "gauge", "Database connections waiting in the pool for their next use.",
               pool.idle);
    out.single("duvaza_db_work_waiting", "gauge", "Database work waiting for a thread of the blocking pool.",
               gauge(web::blockingWaiting().load(std::memory_order_relaxed)));
    const db::RetryCounts retried = db::Retried();
    out.family("duvaza_db_transaction_retries_total", "counter",
               "Transactions started over, by cause: a conflict with another transaction, or a broken connection.");
    out.sample("duvaza_db_transaction_retries_total", {{"cause", "conflict"}}, retried.conflict);
    out.sample("duvaza_db_transaction_retries_total", {{"cause", "broken"}}, retried.broken);

    out.single("duvaza_log_queue_entries", "gauge", "Log entries waiting to be written.", log::Queued());
    out.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", metrics::ResidentBytes());
    return out.text();
}

}  // namespace

asio::awaitable<void> Healthz(web::Exchange& ex) {
    if (!co_await readOnly(ex)) co_return;
    std::shared_ptr<Probe> probe = currentProbe();
    // The wait ends with the probe's outcome or after the timeout. The
    // cancel goes through the connection's strand, so it cannot come before
    // the wait has begun.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, pingTimeout);
    const uint64_t waiter =
        probe->onFinish([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    probe->forget(waiter);
    if (probe->state() == Probe::answered) co_await ex.sendText(http::status::ok, "ok");
    else co_await ex.sendText(http::status::service_unavailable, "database unavailable");
}

asio::awaitable<void> Metrics(web::Exchange& ex) {
    if (!web::AddressListed(config::File.WebServer.MetricsAllow, ex.remoteIp())) {
        co_await ex.sendText(http::status::forbidden, "403 forbidden\n");
        co_return;
    }
    if (!co_await readOnly(ex)) co_return;
    const std::string text = render();
    co_await ex.sendText(http::status::ok, text, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace duvaza::handlers
