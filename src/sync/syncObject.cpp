/*
 * Two object passes of a sync. One applies a client's deletions by deactivating the objects the
 * person may write. The other finds objects the person can no longer read after a rule effect fell
 * to no rights or a rule was removed from an object within the window.
 */
#include <string>

#include "log/log.h"
#include "object/object.h"
#include "sync/sync.h"
#include "tools/database.h"

namespace duvaza::sync {

Error ObjectsDelete_tx(db::Tx& tx, uint64_t personId, const std::vector<uint64_t>& ruleIdsWrite,
                       const std::vector<Uuid>& objectUuids) {
    // GROUP BY and LIMIT 1 give one row even when several write rules hold the object.
    const std::string findWritable =
        "SELECT orl.objectId FROM object_rule AS orl INNER JOIN object AS o ON o.id = orl.objectId "
        "WHERE o.uuid = ? AND orl.ruleId IN (" +
        tools::SqlIntSeq(ruleIdsWrite) + ") GROUP BY orl.objectId LIMIT 1";

    uint64_t applied = 0, ignored = 0;
    for (const auto& uuid : objectUuids) {
        auto [row, err] = tx.queryRow(findWritable, {uuid});
        // Unknown or unwritable uuids are counted and skipped, not failed.
        if (err.isNoRows()) {
            ++ignored;
            continue;
        }
        if (err) return err;
        if (Error e = object::SetActiveState_tx(tx, row[0].u64(), personId, false)) return e;
        ++applied;
    }

    if (applied > 0 || ignored > 0)
        log::Info(personId, log::srcSync,
                  std::to_string(applied) + " object deletions were applied, " + std::to_string(ignored) +
                      " ignored");
    return Error();
}

// Both sets are found through indexes: the person's rule_effect rows by
// (personId, changeDate), and "rule" "REMOVED" events by date. Each object
// found is kept only where the person reads it through none of its current
// rules.
Res<std::vector<Uuid>> ObjectsLostRetrieve_tx(db::Tx& tx, uint64_t personId, int64_t syncStart, int64_t syncEnd) {
    // An object is kept only when every current rule effect of the person on it has zero rights.
    // The inner joins drop any object with no current rule_effect row for the person.
    static const std::string noRightsLeft =
        " GROUP BY o.id HAVING MAX(ce.rights) = 0";
    static const std::string currentRights =
        "SELECT o.uuid FROM object AS o"
        " INNER JOIN object_rule AS cr ON cr.objectId = o.id"
        " INNER JOIN rule_effect AS ce ON ce.ruleId = cr.ruleId AND ce.personId = ?";
    static const std::string sql =
        currentRights +
        " WHERE o.id IN (SELECT lr.objectId FROM rule_effect AS le"
        " INNER JOIN object_rule AS lr ON lr.ruleId = le.ruleId"
        " WHERE le.personId = ? AND le.rights = 0 AND le.changeDate >= ? AND le.changeDate < ?)" +
        noRightsLeft + " UNION " + currentRights +
        " WHERE o.id IN (SELECT ev.objectId FROM object_event AS ev"
        " WHERE ev.date >= ? AND ev.date < ? AND ev.type = 'rule' AND ev.event = 'REMOVED')" +
        noRightsLeft;

    // Parameters follow the placeholders: personId for the first join, then the first subquery's
    // person and window, then the second join's personId and window.
    auto [rows, err] = tx.query(sql, {personId, personId, syncStart, syncEnd, personId, syncStart, syncEnd});
    if (err) return {{}, err};
    std::vector<Uuid> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto [u, uerr] = Uuid::fromRaw(row[0].text());
        if (uerr) return {{}, Error("cannot read object uuid")};
        out.push_back(u);
    }
    return {std::move(out), Error()};
}

}  // namespace duvaza::sync
