// The connection record: session, challenge and rule lists under the
// record's lock, changed when the request's transaction commits.
#include "handlers/client.h"

#include <utility>

#include "client/session.h"
#include "tools/crypt.h"

#include "handlers/websocket.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace duvaza::handlers {

namespace {

// The gauge of logged-in connections follows a session's coming and going.
void countSession(bool before, bool after) {
    // Only a change in whether a session is held moves the gauge: false to true adds 1, true to
    // false subtracts 1, and an unchanged state leaves it.
    if (before != after) metrics::counters().sessions.fetch_add(after ? 1 : -1, std::memory_order_relaxed);
}

}  // namespace

// A record destroyed while holding a session takes it off the gauge, so the gauge counts only
// records that exist.
clientType::~clientType() { countSession(!session_.sessionKey.empty(), false); }

// All four fields are copied under one lock, so the session and the rule lists in the copy belong
// together.
clientType::Snapshot clientType::snapshot() {
    std::lock_guard lock(access_mx);
    return Snapshot{session_, rules_, ruleIdsRead_, ruleIdsWrite_};
}

uint64_t clientType::personId() {
    std::lock_guard lock(access_mx);
    return session_.personId;
}

std::string clientType::challenge() {
    std::lock_guard lock(access_mx);
    return challenge_;
}

bool clientType::holdsSession(const Uuid& uuid, const std::string& sessionKey) {
    std::lock_guard lock(access_mx);
    // An empty key never matches. The key is compared in constant time, and only after the UUID
    // matched.
    return !session_.sessionKey.empty() && session_.uuid == uuid && tools::EqualConstantTime(session_.sessionKey, sessionKey);
}

bool clientType::hasRules() {
    std::lock_guard lock(access_mx);
    return !rules_.empty();
}

void clientType::setChallenge_tx(db::Tx& tx, std::string challenge) {
    // The lambda holds shared_from_this, so the record must be owned by a shared_ptr and lives
    // until the commit action runs. After a rollback, the old challenge stays.
    tx.onCommit([self = shared_from_this(), challenge = std::move(challenge)] {
        std::lock_guard lock(self->access_mx);
        self->challenge_ = challenge;
    });
}

void clientType::clearChallenge() {
    std::lock_guard lock(access_mx);
    challenge_.clear();
}

// A different key recorded earlier for this connection has its row removed in the same transaction
// before the new row is written. recordedKey_ changes only on commit, so a rollback keeps the old
// key. The session itself is swapped in by the rule reload with Nudge::always.
Error clientType::startSession_tx(db::Tx& tx, Session session) {
    std::string previous;
    {
        std::lock_guard lock(access_mx);
        previous = recordedKey_;
    }
    // Logging in again with the same key keeps the existing row and does not forget it.
    if (!previous.empty() && previous != session.sessionKey) {
        if (Error err = client::ForgetSession(tx, previous)) return err;
    }
    if (Error err = client::RecordSession_tx(tx, session.sessionKey, session.id, session.personId)) return err;
    tx.onCommit([self = shared_from_this(), key = session.sessionKey] {
        std::lock_guard lock(self->access_mx);
        self->recordedKey_ = key;
    });
    const uint64_t clientId = session.id;
    return updateRules_tx(
        tx, clientId,
        [session = std::move(session)](Session& current) {
            current = session;
            return std::string();
        },
        Nudge::always);
}

Error clientType::updateRules_tx(db::Tx& tx, Nudge nudge) {
    Session current;
    {
        std::lock_guard lock(access_mx);
        current = session_;
    }
    // With no session, only the lists are reloaded; a null change leaves session_ untouched.
    if (current.sessionKey.empty()) return updateRules_tx(tx, current.id, nullptr, nudge);

    // The device must still exist and its person be active; "admin" is taken
    // as it is now.
    auto [row, err] = tx.queryRow(
        "SELECT p.active, p.admin FROM client AS c INNER JOIN person AS p ON p.id = c.personId WHERE c.id = ?",
        {current.id});
    // No row means the device is gone. A row whose active flag is not 1 means the person was
    // deactivated, for example active = 0. Either way the session is revoked on commit and the
    // request still succeeds.
    if (err.isNoRows() || (!err && row[0].u64() != 1)) {
        std::string why = err ? "closing session of deleted device" : "closing session of deactivated person";
        tx.onCommit([self = shared_from_this(), key = current.sessionKey, why = std::move(why)] {
            self->revoke(key, why);
        });
        return Error();
    }
    // Any other query failure empties the lists at once, without waiting for the commit, and fails
    // the request.
    if (err) {
        std::lock_guard lock(access_mx);
        dropRules();
        return err;
    }
    const bool admin = row[1].u64() == 1;
    return updateRules_tx(
        tx, current.id,
        [key = current.sessionKey, admin](Session& session) {
            // Applied only when the connection still holds the same key at commit time and admin
            // differs. Otherwise there is no note, so with Nudge::onChange and unchanged rules
            // nothing is applied.
            if (session.sessionKey != key || session.admin == admin) return std::string();
            session.admin = admin;
            return std::string(admin ? "session gains admin permissions" : "session loses admin permissions");
        },
        nudge);
}

std::string clientType::takeRecordedKey() {
    std::lock_guard lock(access_mx);
    // The key is swapped out for an empty string, so a second call returns empty and the row is
    // removed at most once.
    return std::exchange(recordedKey_, std::string());
}

// A rule goes into ruleIdsRead, ruleIdsWrite, both or neither, depending on its rights. An unknown
// client makes the subquery NULL, so no row matches and the lists stay empty.
Error loadRules(db::Executor& ex, uint64_t clientId, clientType::Snapshot& into) {
    auto [rows, err] = ex.query(
        "SELECT r.id, r.uuid, r.name, re.rights FROM rule_effect AS re INNER JOIN rule AS r ON r.id = re.ruleId "
        "WHERE re.personId = (SELECT personId FROM client WHERE id = ?)",
        {clientId});
    if (err) return err;
    into.rules.reserve(rows.size());
    for (const auto& row : rows) {
        types::Rule r{row[0].u64(), row[1].uuid(), row[2].str(), row[3].i64()};
        if (types::Rights(r.Rights).mayRead()) into.ruleIdsRead.push_back(r.Id);
        if (types::Rights(r.Rights).mayWrite()) into.ruleIdsWrite.push_back(r.Id);
        into.rules.push_back(std::move(r));
    }
    return Error();
}

Error clientType::updateRules_tx(db::Tx& tx, uint64_t clientId, SessionChange change, Nudge nudge) {
    // Shared: the action is copied into a std::function.
    auto next = std::make_shared<Snapshot>();
    // A failed read empties the lists at once and returns the error, with nothing queued for the
    // commit.
    if (Error err = loadRules(tx, clientId, *next)) {
        std::lock_guard lock(access_mx);
        dropRules();
        return err;
    }
    // At commit, under the lock, the session change is applied and the gauge updated. Then the
    // lists are swapped in unless the check below finds nothing new. Logging and the nudge run
    // after the lock is released.
    tx.onCommit([self = shared_from_this(), next, change = std::move(change), nudge] {
        std::string note;
        uint64_t personId;
        {
            std::lock_guard lock(self->access_mx);
            if (change) {
                const bool before = !self->session_.sessionKey.empty();
                note = change(self->session_);
                countSession(before, !self->session_.sessionKey.empty());
            }
            personId = self->session_.personId;
            // A check that found what the connection holds already is done.
            if (nudge == Nudge::onChange && note.empty() && self->rules_ == next->rules) return;
            self->rules_ = std::move(next->rules);
            self->ruleIdsRead_ = std::move(next->ruleIdsRead);
            self->ruleIdsWrite_ = std::move(next->ruleIdsWrite);
        }
        if (!note.empty()) log::Info(personId, log::srcWww, note);
        notifyToSync(self);
    });
    return Error();
}

void clientType::dropRules() {
    rules_.clear();
    ruleIdsRead_.clear();
    ruleIdsWrite_.clear();
}

// The key check leaves a newer session alone if one replaced the revoked one before the commit
// ran.
void clientType::revoke(const std::string& sessionKey, const std::string& why) {
    uint64_t personId;
    {
        std::lock_guard lock(access_mx);
        if (session_.sessionKey != sessionKey) return;
        personId = session_.personId;
        countSession(!session_.sessionKey.empty(), false);
        session_ = Session{};
        dropRules();
    }
    log::Info(personId, log::srcWww, why);
    // The connection is closed after the lock is released and the reason logged.
    closeForPolicy(shared_from_this());
}

}  // namespace duvaza::handlers
