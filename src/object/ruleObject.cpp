// Assignment of one object to rules, with a "rule" event for every change.
#include <string>
#include <vector>

#include "log/log.h"
#include "object/object.h"
#include "tools/database.h"
#include "tools/tools.h"

namespace duvaza::object {

namespace {

Res<uint64_t> count_tx(db::Tx& tx, const std::string& sql, const db::Params& params) {
    auto [row, err] = tx.queryRow(sql, params);
    if (err) return {0, err};
    return {row[0].u64(), Error()};
}

}  // namespace

Error RulesUpdate_tx(db::Tx& tx, uint64_t objectId, const std::vector<uint64_t>& ruleIds, uint64_t clientId,
                     uint64_t personId, bool state) {
    auto [row, serr] = tx.queryRow("SELECT status FROM object WHERE id = ?", {objectId});
    if (serr) return serr;
    const std::string status = row[0].str();
    auto [affected, aerr] = count_tx(
        tx, "SELECT COUNT(*) FROM object_rule WHERE objectId = ? AND ruleId IN (" + tools::SqlIntSeq(ruleIds) + ")",
        {objectId});
    if (aerr) return aerr;
    auto [total, terr] = count_tx(tx, "SELECT COUNT(*) FROM object_rule WHERE objectId = ?", {objectId});
    if (terr) return terr;

    if (state && affected == ruleIds.size()) return Error();  // in all of them already

    // Every rule of the object is named (also when further rules that it is
    // not in are named, or one is named twice): it would be left in no rule
    // at all, readable by nobody and never reported lost, so it is deleted
    // instead and keeps its rules.
    if (!state && total > 0 && affected == total) {
        log::Info(personId, log::srcSync,
                  "removal of all object rules attempted for ID " + std::to_string(objectId) + ", deleting instead");
        if (status == "created") return Delete_tx(tx, objectId);
        return SetActiveState_tx(tx, objectId, personId, false);
    }

    for (uint64_t ruleId : ruleIds) {
        auto [inRule, cerr] =
            count_tx(tx, "SELECT COUNT(*) FROM object_rule WHERE ruleId = ? AND objectId = ?", {ruleId, objectId});
        if (cerr) return cerr;
        auto [eventUuid, uerr] = Uuid::newRandom();
        if (uerr) return uerr;

        const char* eventName = nullptr;
        if (state) {
            if (inRule > 0) continue;
            auto [r, err] = tx.exec("INSERT INTO object_rule (objectId, ruleId) VALUES (?,?)", {objectId, ruleId});
            if (err) return err;
            eventName = "ADDED";
        } else {
            if (inRule == 0) continue;
            auto [r, err] = tx.exec("DELETE FROM object_rule WHERE objectId = ? AND ruleId = ?", {objectId, ruleId});
            if (err) return err;
            eventName = "REMOVED";
        }
        auto [r, err] = tx.exec(
            "INSERT INTO object_event (objectId, uuid, personId, clientId, ruleId, type, event, date) "
            "VALUES (?,?,?,?,?,'rule',?,?)",
            {objectId, eventUuid, personId, db::nullIfZeroU(clientId), ruleId, eventName, tools::GetTimeUnix()});
        if (err) return err;
    }
    return Error();
}

}  // namespace duvaza::object
