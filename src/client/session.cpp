/*
 * Maintains the client_session and server_process tables, through which server processes sharing
 * one database see each other's logins. A session row is stored under a hash of its key and tagged
 * with this process's name. Each process refreshes its aliveDate through MarkAlive, and a session
 * counts only while its process has said so within AliveSeconds. OthersAlive keeps its last answer
 * in static atomics, so FindSession can skip the table when no other process is alive.
 */
#include "client/session.h"

#include <atomic>
#include <chrono>

#include "config/config.h"
#include "tools/crypt.h"
#include "tools/tools.h"

namespace duvaza::client {

namespace {

// Uses the raw digest bytes as the key column, not a hex text.
std::string keyHash(const std::string& sessionKey) {
    auto digest = tools::HashAsByteArray(sessionKey);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

Error RecordSession_tx(db::Tx& tx, const std::string& sessionKey, uint64_t clientId, uint64_t personId) {
    // REPLACE, so a row with the same key hash gets the new clientId, personId, process and date.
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
    // Removes rows left under this process name, then records the process as alive.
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

// Example: an interval of 5 seconds gives 3·5 + 2 = 17 seconds.
int64_t AliveSeconds() { return static_cast<int64_t>(3 * config::SyncCheckIntervalSeconds()) + 2; }

bool OthersAlive() {
    using clock = std::chrono::steady_clock;
    // Steady-clock ticks of the last query; alive starts as true.
    static std::atomic<int64_t> askedAt{0};  // 0: never
    static std::atomic<bool> alive{true};
    const int64_t now = clock::now().time_since_epoch().count();
    const int64_t second = std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1)).count();
    const int64_t asked = askedAt.load(std::memory_order_relaxed);
    // Within one second of the last query the cached answer is used. Callers racing past this
    // check may each query, and the last store wins.
    if (asked != 0 && now - asked < second) return alive.load(std::memory_order_relaxed);
    auto [rows, err] = db::Con()->query(
        DURIDA_CAUSAL_READ "SELECT 1 FROM server_process WHERE name <> ? AND aliveDate >= ? LIMIT 1",
        {config::ProcessName(), tools::GetTimeUnix() - AliveSeconds()});
    // A query error counts as alive, so FindSession still reads the table.
    const bool answer = err || !rows.empty();  // unsure: look
    alive.store(answer, std::memory_order_relaxed);
    askedAt.store(now, std::memory_order_relaxed);
    return answer;
}

Res<StoredSession> FindSession(const Uuid& clientUuid, const std::string& sessionKey) {
    // When alone, the table is not read, and the result is the no-rows error.
    if (!OthersAlive()) return {{}, Error::noRows()};
    // A login committed through another database server a moment ago counts.
    auto [row, err] = db::Con()->queryRow(
        DURIDA_CAUSAL_READ
        "SELECT s.clientId, s.personId, p.admin FROM client_session AS s "
        "INNER JOIN server_process AS sp ON sp.name = s.process "
        "INNER JOIN client AS c ON c.id = s.clientId INNER JOIN person AS p ON p.id = s.personId "
        "WHERE s.keyHash = ? AND sp.aliveDate >= ? AND c.uuid = ? AND p.active = 1",
        {keyHash(sessionKey), tools::GetTimeUnix() - AliveSeconds(), clientUuid});
    if (err) return {{}, err};
    // admin is true only for the value 1.
    return {{row[0].u64(), row[1].u64(), row[2].u64() == 1}, Error()};
}

Res<std::vector<uint64_t>> SessionsOfGoneDevices() {
    auto [rows, err] = db::Con()->query(
        "SELECT s.clientId FROM client_session AS s LEFT JOIN client AS c ON c.id = s.clientId "
        "WHERE s.process = ? AND c.id IS NULL",
        {config::ProcessName()});
    std::vector<uint64_t> out;
    for (const auto& row : rows) out.push_back(row[0].u64());
    // The error is returned together with whatever rows were read.
    return {std::move(out), err};
}

}  // namespace duvaza::client
