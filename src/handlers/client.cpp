// The connection record: session, challenge and rule lists under the
// record's lock, changed when the request's transaction commits.
#include "handlers/client.h"
#include "tools/crypt.h"

#include "handlers/websocket.h"

namespace duvaza::handlers {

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
    return !session_.sessionKey.empty() && session_.uuid == uuid && tools::EqualConstantTime(session_.sessionKey, sessionKey);
}

bool clientType::hasRules() {
    std::lock_guard lock(access_mx);
    return !rules_.empty();
}

void clientType::setChallenge_tx(db::Tx& tx, std::string challenge) {
    tx.onCommit([self = shared_from_this(), challenge = std::move(challenge)] {
        std::lock_guard lock(self->access_mx);
        self->challenge_ = challenge;
    });
}

void clientType::clearChallenge() {
    std::lock_guard lock(access_mx);
    challenge_.clear();
}

Error clientType::startSession_tx(db::Tx& tx, Session session) {
    const uint64_t clientId = session.id;
    return updateRules_tx(tx, clientId, std::move(session));
}

Error clientType::updateRules_tx(db::Tx& tx) {
    uint64_t clientId;
    {
        std::lock_guard lock(access_mx);
        clientId = session_.id;
    }
    return updateRules_tx(tx, clientId, std::nullopt);
}

Error clientType::updateRules_tx(db::Tx& tx, uint64_t clientId, std::optional<Session> start) {
    auto [rows, err] = tx.query(
        "SELECT r.id, r.uuid, r.name, re.rights FROM rule_effect AS re INNER JOIN rule AS r ON r.id = re.ruleId "
        "WHERE re.personId = (SELECT personId FROM client WHERE id = ?)",
        {clientId});
    if (err) {
        std::lock_guard lock(access_mx);
        rules_.clear();
        ruleIdsRead_.clear();
        ruleIdsWrite_.clear();
        return err;
    }
    std::vector<types::Rule> newRules;
    std::vector<uint64_t> read, write;
    newRules.reserve(rows.size());
    for (const auto& row : rows) {
        types::Rule r{row[0].u64(), row[1].uuid(), row[2].str(), row[3].i64()};
        if (types::Rights(r.Rights).mayRead()) read.push_back(r.Id);
        if (types::Rights(r.Rights).mayWrite()) write.push_back(r.Id);
        newRules.push_back(std::move(r));
    }
    // Shared: the action is copied into a std::function.
    const bool starts = start.has_value();
    auto next = std::make_shared<Snapshot>();
    if (starts) static_cast<Session&>(*next) = std::move(*start);
    next->rules = std::move(newRules);
    next->ruleIdsRead = std::move(read);
    next->ruleIdsWrite = std::move(write);
    tx.onCommit([self = shared_from_this(), next, starts] {
        {
            std::lock_guard lock(self->access_mx);
            if (starts) self->session_ = std::move(static_cast<Session&>(*next));
            self->rules_ = std::move(next->rules);
            self->ruleIdsRead_ = std::move(next->ruleIdsRead);
            self->ruleIdsWrite_ = std::move(next->ruleIdsWrite);
        }
        notifyToSync(self);
    });
    return Error();
}

}  // namespace duvaza::handlers
