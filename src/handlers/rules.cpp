// Rule lists of connections, their reload after administrative changes,
// and finding and counting connected clients.
#include <set>

#include "handlers/websocket.h"

namespace duvaza::handlers {

Error clientType::updateRules_tx(db::Tx& tx) {
    uint64_t clientId;
    {
        std::lock_guard lock(access_mx);
        // The id is copied under access_mx so that the query below runs without holding the
        // client's lock.
        clientId = id;
    }
    auto [rows, err] = tx.query(
        "SELECT r.id, r.uuid, r.name, re.rights FROM rule_effect AS re INNER JOIN rule AS r ON r.id = re.ruleId "
        "WHERE re.personId = (SELECT personId FROM client WHERE id = ?)",
        {clientId});
    // A failed query empties the lists instead of leaving old ones, so the client holds no rules
    // until a later reload succeeds.
    if (err) {
        std::lock_guard lock(access_mx);
        rules.clear();
        ruleIdsRead.clear();
        ruleIdsWrite.clear();
        return err;
    }
    // The new lists are built without the lock and swapped in together, so readers never see rules
    // and id lists from different reads.
    std::vector<types::Rule> newRules;
    std::vector<uint64_t> read, write;
    newRules.reserve(rows.size());
    for (const auto& row : rows) {
        types::Rule r{row[0].u64(), row[1].uuid(), row[2].str(), row[3].i64()};
        // By its rights, a rule can land in both id lists, in one, or in neither.
        if (types::Rights(r.Rights).mayRead()) read.push_back(r.Id);
        if (types::Rights(r.Rights).mayWrite()) write.push_back(r.Id);
        newRules.push_back(std::move(r));
    }
    {
        std::lock_guard lock(access_mx);
        rules = std::move(newRules);
        ruleIdsRead = std::move(read);
        ruleIdsWrite = std::move(write);
    }
    notifyToSync();
    return Error();
}

// Each client gets its own transaction under change_mx. The first failure stops the loop, so
// earlier clients keep their reloaded rules and later ones keep their old rules.
Error reloadAllClientRules() {
    std::lock_guard lock(change_mx);
    for (const auto& c : clientHub.clients) {
        auto [tx, err] = db::Con()->begin();
        if (err) return err;
        if (Error e = c->updateRules_tx(*tx)) {
            tx->rollback();
            return e;
        }
        tx->commit();
    }
    return Error();
}

Res<ClientPtr> getClientBySession(const Uuid& uuid, const std::string& sessionKey) {
    std::lock_guard lock(change_mx);
    for (const auto& c : clientHub.clients) {
        std::lock_guard clientLock(c->access_mx);
        if (!c->sessionKey.empty() && c->uuid == uuid && c->sessionKey == sessionKey) return {c, Error()};
    }
    return {nullptr, Error("no client found")};
}

uint64_t getConnectedPeopleCount() {
    std::lock_guard lock(change_mx);
    // Clients with an empty sessionKey are skipped, and the set counts each person once: persons
    // 5, 5 and 7 give 2.
    std::set<uint64_t> people;
    for (const auto& c : clientHub.clients) {
        std::lock_guard clientLock(c->access_mx);
        if (!c->sessionKey.empty()) people.insert(c->personId);
    }
    return people.size();
}

uint64_t getConnectedClientsCount() {
    std::lock_guard lock(change_mx);
    return clientHub.clients.size();
}

}  // namespace duvaza::handlers
