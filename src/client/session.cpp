#include "client/session.h"

#include "config/config.h"
#include "tools/crypt.h"
#include "tools/tools.h"

namespace duvaza::client {

namespace {

std::string keyHash(const std::string& sessionKey) {
    auto digest = tools::HashAsByteArray(sessionKey);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

Error RecordSession_tx(db::Tx& tx, const std::string& sessionKey, uint64_t clientId, uint64_t personId) {
    auto [r, err] = tx.exec(
        "REPLACE INTO client_session (keyHash, clientId, personId, process, loginDate) VALUES (?, ?, ?, ?, ?)",
        {keyHash(sessionKey), clientId, personId, config::ProcessName(), tools::GetTimeUnix()});
    if (err) return Error("cannot record session, " + err.message());
    return Error();
}

Error ForgetSession(db::Executor& ex, const std::string& sessionKey) {
    auto [r, err] = ex.exec("DELETE FROM client_session WHERE keyHash = ?", {keyHash(sessionKey)});
    if (err) return Error("cannot remove session, " + err.message());
    return Error();
}

Error ForgetOwnSessions() {
    auto [r, err] = db::Con()->exec("DELETE FROM client_session WHERE process = ?", {config::ProcessName()});
    if (err) return Error("cannot remove sessions left by an earlier run, " + err.message());
    return MarkAlive();
}

Error MarkAlive() {
    auto [r, err] = db::Con()->exec("REPLACE INTO server_process (name, aliveDate) VALUES (?, ?)",
                                    {config::ProcessName(), tools::GetTimeUnix()});
    if (err) return Error("cannot record the process as alive, " + err.message());
    return Error();
}

int64_t AliveSeconds() {
    uint64_t interval = config::GetUint64("syncCheckIntervalSeconds");
    if (interval == 0) interval = 1;
    return static_cast<int64_t>(3 * interval) + 2;
}

Res<StoredSession> FindSession(const Uuid& clientUuid, const std::string& sessionKey) {
    // A login committed through another database server a moment ago counts.
    auto [row, err] = db::Con()->queryRow(
        DURIDA_CAUSAL_READ
        "SELECT s.clientId, s.personId, p.admin FROM client_session AS s "
        "INNER JOIN server_process AS sp ON sp.name = s.process "
        "INNER JOIN client AS c ON c.id = s.clientId INNER JOIN person AS p ON p.id = s.personId "
        "WHERE s.keyHash = ? AND sp.aliveDate >= ? AND c.uuid = ? AND p.active = 1",
        {keyHash(sessionKey), tools::GetTimeUnix() - AliveSeconds(), clientUuid});
    if (err) return {{}, err};
    return {{row[0].u64(), row[1].u64(), row[2].u64() == 1}, Error()};
}

Res<std::vector<uint64_t>> SessionsOfGoneDevices() {
    auto [rows, err] = db::Con()->query(
        "SELECT s.clientId FROM client_session AS s LEFT JOIN client AS c ON c.id = s.clientId "
        "WHERE s.process = ? AND c.id IS NULL",
        {config::ProcessName()});
    std::vector<uint64_t> out;
    for (const auto& row : rows) out.push_back(row[0].u64());
    return {std::move(out), err};
}

}  // namespace duvaza::client
