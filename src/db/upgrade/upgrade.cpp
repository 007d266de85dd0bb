#include "db/upgrade/upgrade.h"

#include <functional>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"

namespace duvaza::upgrade {

namespace {

struct Step {
    const char* from;
    const char* to;
    std::function<Error(db::Tx&)> changes;
};

// 0.9 to 0.10: the sessions that every server process can check and the
// processes that hold them, and the key that keeps an object's version
// numbers single. Statements that change tables end the transaction on
// their own, so each is written to be run again should the step as a whole
// not have been recorded.
Error sessionsAndVersionKey(db::Tx& tx) {
    if (auto [r, err] = tx.exec(
            "CREATE TABLE IF NOT EXISTS client_session ("
            "keyHash BINARY(32) NOT NULL, clientId BIGINT UNSIGNED NOT NULL, personId BIGINT UNSIGNED NOT NULL, "
            "process VARCHAR(255) NOT NULL, loginDate BIGINT NOT NULL, PRIMARY KEY (keyHash), "
            "KEY client_session_process (process, clientId)"
            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci");
        err)
        return Error("cannot create the sessions table, " + err.message());
    if (auto [r, err] = tx.exec(
            "CREATE TABLE IF NOT EXISTS server_process (name VARCHAR(255) NOT NULL, aliveDate BIGINT NOT NULL, "
            "PRIMARY KEY (name)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci");
        err)
        return Error("cannot create the table of server processes, " + err.message());
    auto [doubles, derr] = tx.query(
        "SELECT objectId, version FROM object_event WHERE version IS NOT NULL GROUP BY objectId, version "
        "HAVING COUNT(*) > 1 LIMIT 1");
    if (derr) return derr;
    if (!doubles.empty())
        return Error("object " + std::to_string(doubles[0][0].u64()) + " has more than one event of version " +
                     std::to_string(doubles[0][1].i64()) + ", remove all but one before the upgrade");
    if (auto [r, err] = tx.exec(
            "ALTER TABLE object_event ADD UNIQUE KEY IF NOT EXISTS object_event_version (objectId, version)");
        err)
        return Error("cannot add the key of object versions, " + err.message());
    return Error();
}

// The chain of known steps, each identified by the version it starts from.
const std::vector<Step>& chain() {
    static const std::vector<Step> steps = {
        {"0.8", "0.9", [](db::Tx&) { return Error(); }},
        {"0.9", "0.10", sessionsAndVersionKey},
    };
    return steps;
}

}  // namespace

Error Start() {
    for (;;) {
        auto [tx, err] = db::Con()->begin();
        if (err) {
            log::Error(0, log::srcApp, "error starting transaction for version upgrade", err);
            return err;
        }
        std::string current = config::GetString("appVersion");
        const Step* step = nullptr;
        for (const auto& s : chain())
            if (current == s.from) step = &s;
        if (!step) {
            tx->rollback();
            return Error("DB version '" + current +
                         "' is unknown to this application, make sure you have the latest version installed");
        }
        log::Info(0, log::srcApp,
                  "version '" + current + "' recognized, starting upgrade to '" + std::string(step->to) + "'");
        if (Error e = step->changes(*tx)) {
            tx->rollback();
            return e;
        }
        if (Error e = config::SetString_tx(*tx, "appVersion", step->to)) {
            tx->rollback();
            return e;
        }
        if (Error e = tx->commit()) return e;
        log::Info(0, log::srcApp, "upgrade to '" + std::string(step->to) + "' was successful");
        if (config::GetAppVersionCut() == config::GetString("appVersion")) {
            log::Info(0, log::srcApp, "version discrepancy has been resolved");
            return Error();
        }
    }
}

}  // namespace duvaza::upgrade
