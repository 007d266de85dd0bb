// The change loop: nudges every connection that holds a rule whenever new
// object events, deletions or changed effective rights exist.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.h"
#include "handlers/websocket.h"
#include "log/log.h"
#include "tools/tools.h"
#include "web/runtime.h"

namespace duvaza::handlers {

namespace asio = boost::asio;

namespace {

// One pass after the wait: looks for changes since `since` and nudges.
void checkForChanges(int64_t since) {
    if (getConnectedClientsCount() == 0) return;
    auto [row, err] = db::Con()->queryRow(
        "SELECT (SELECT objectId FROM object_event WHERE date >= ? LIMIT 1), "
        "(SELECT personId FROM deletion_event WHERE date >= ? LIMIT 1), "
        "(SELECT personId FROM rule_effect WHERE changeDate >= ? LIMIT 1)",
        {since, since, since});
    if (err) {
        log::Error(0, log::srcSync, "loop aborted, error on change lookup", err);
        return;
    }
    if (row[0].isNull() && row[1].isNull() && row[2].isNull()) return;
    uint64_t count = 0;
    {
        std::lock_guard lock(change_mx);
        for (const auto& c : clientHub.clients) {
            if (!c->hasRules()) continue;
            notifyToSync(c);
            ++count;
        }
    }
    log::Info(0, log::srcSync, "loop ran, " + std::to_string(count) + " clients were notified about changes");
}

asio::awaitable<void> syncUpdateLoop() {
    int64_t previous = tools::GetTimeUnix();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        uint64_t interval = config::GetUint64("syncCheckIntervalSeconds");
        if (interval == 0) interval = 1;
        timer.expires_after(std::chrono::seconds(interval));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        int64_t now = tools::GetTimeUnix();
        auto check = [previous] { checkForChanges(previous); };
        co_await web::onBlocking(check);
        previous = now;
    }
}

}  // namespace

void startSyncUpdateLoop() {
    asio::co_spawn(asio::make_strand(web::io()), syncUpdateLoop(), asio::detached);
}

}  // namespace duvaza::handlers
