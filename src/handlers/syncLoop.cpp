// The change loop: nudges every connection that holds a rule whenever new
// object events, deletions or changed effective rights exist.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "client/session.h"
#include "config/config.h"
#include "handlers/websocket.h"
#include "log/log.h"
#include "tools/tools.h"
#include "web/runtime.h"

namespace duvaza::handlers {

namespace asio = boost::asio;

namespace {

// Reloads the rule lists of this process's connections that a change since
// `since` may concern, made by another process sharing the database (or
// here, while another one is alive): changed effective rights or people
// take the connections of those people, a deleted rule takes all, and a
// connection whose device is gone is revoked by its reload. A reload
// changes a connection (and nudges it) only when it finds something new.
void reloadChanged(int64_t since, bool ruleDeleted, bool rightsOrPeople) {
    // A server on its own made every change itself and applied it then.
    if (!client::OthersAlive()) return;
    std::set<uint64_t> people;
    if (rightsOrPeople && !ruleDeleted) {
        auto [rows, err] = db::Con()->query(
            "SELECT personId FROM rule_effect WHERE changeDate >= ? UNION SELECT id FROM person WHERE changeDate >= ?",
            {since, since});
        if (err) {
            log::Error(0, log::srcSync, "loop could not read changed rights", err);
            return;
        }
        for (const auto& row : rows) people.insert(row[0].u64());
    }
    auto [gone, gerr] = client::SessionsOfGoneDevices();
    if (gerr) {
        log::Error(0, log::srcSync, "loop could not read sessions", gerr);
        return;
    }
    if (!ruleDeleted && people.empty() && gone.empty()) return;
    const std::set<uint64_t> goneDevices(gone.begin(), gone.end());
    auto concerned = [&](clientType& c) {
        if (ruleDeleted) return true;
        const clientType::Snapshot s = c.snapshot();
        return people.contains(s.personId) || goneDevices.contains(s.id);
    };
    if (Error err = reloadClientRules(concerned, clientType::Nudge::onChange))
        log::Error(0, log::srcSync, "loop could not reload rules", err);
}

// One pass after the wait: looks for changes since `since`, reloads what
// they concern and nudges.
void checkForChanges(int64_t since) {
    if (getConnectedClientsCount() == 0) return;
    // Changes committed through other database servers before this round
    // count in it: a later round would look only past their dates.
    auto [row, err] = db::Con()->queryRow(
        DURIDA_CAUSAL_READ
        "SELECT (SELECT objectId FROM object_event WHERE date >= ? LIMIT 1), "
        "(SELECT personId FROM deletion_event WHERE date >= ? LIMIT 1), "
        "(SELECT personId FROM rule_effect WHERE changeDate >= ? LIMIT 1), "
        "(SELECT id FROM person WHERE changeDate >= ? LIMIT 1), "
        "(SELECT 1 FROM deletion_event WHERE entity = 'rule' AND date >= ? LIMIT 1)",
        {since, since, since, since, since});
    if (err) {
        log::Error(0, log::srcSync, "loop aborted, error on change lookup", err);
        return;
    }
    reloadChanged(since, !row[4].isNull(), !row[2].isNull() || !row[3].isNull());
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
        timer.expires_after(std::chrono::seconds(config::SyncCheckIntervalSeconds()));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        int64_t now = tools::GetTimeUnix();
        auto check = [previous] {
            // The sessions of this process count on the others while it says so.
            if (Error err = client::MarkAlive()) log::Error(0, log::srcSync, "loop could not mark the process", err);
            checkForChanges(previous);
        };
        co_await web::onBlocking(check);
        previous = now;
    }
}

}  // namespace

void startSyncUpdateLoop() {
    asio::co_spawn(asio::make_strand(web::io()), syncUpdateLoop(), asio::detached);
}

}  // namespace duvaza::handlers
