// Status, pack membership and existence of objects, and the administrators'
// listing.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log/log.h"
#include "object/object.h"
#include "tools/queryBuilder.h"
#include "tools/tools.h"

namespace duvaza::object {

namespace {

// One object of a status change: its deletion event, its status, and the
// ids of its pack members (the walk continues with them). With a leaving
// rule, members that any other rule holds are not among them.
Res<std::vector<uint64_t>> setOneActiveState_tx(db::Tx& tx, uint64_t id, uint64_t personId, bool state, int64_t now,
                                                std::vector<uint64_t>* changed, uint64_t leavingRuleId) {
    auto [row, err] = tx.queryRow("SELECT uuid, status FROM object WHERE id = ?", {id});
    if (err) return {{}, err};
    db::Param uuid = db::Param::blob(row[0].text());
    if (changed && row[1].str() != (state ? "active" : "deleted")) changed->push_back(id);

    if (state) {
        auto [r, e] = tx.exec("DELETE FROM deletion_event WHERE entity = 'object' AND uuid = ?", {uuid});
        if (e) return {{}, e};
    } else {
        // A second deletion only moves the date; the person recorded first stays.
        auto [r, e] = tx.exec(
            "INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?,'object',?,?) "
            "ON DUPLICATE KEY UPDATE date = ?",
            {personId, now, uuid, now});
        if (e) return {{}, e};
    }

    auto [r, e] = tx.exec("UPDATE object SET status = ? WHERE id = ?", {state ? "active" : "deleted", id});
    if (e) return {{}, e};

    auto [rows, qerr] =
        leavingRuleId == 0
            ? tx.query("SELECT id FROM object WHERE packId = ?", {id})
            : tx.query("SELECT m.id FROM object AS m WHERE m.packId = ? AND NOT EXISTS (SELECT 1 FROM object_rule "
                       "AS orl WHERE orl.objectId = m.id AND orl.ruleId <> ?)",
                       {id, leavingRuleId});
    if (qerr) return {{}, qerr};
    std::vector<uint64_t> members;
    members.reserve(rows.size());
    for (const auto& m : rows) members.push_back(m[0].u64());
    return {std::move(members), Error()};
}

std::string textOrEmpty(const db::Value& v) { return v.isNull() ? std::string() : v.str(); }

}  // namespace

Error SetActiveState_tx(db::Tx& tx, uint64_t id, uint64_t personId, bool state, std::vector<uint64_t>* changed,
                        uint64_t leavingRuleId) {
    const int64_t now = tools::GetTimeUnix();
    // Packs may contain themselves, directly or through other packs: each
    // object is visited once, and the walk keeps its own stack so that deep
    // packs cannot exhaust the call stack. Members are taken in the order the
    // database returns them, each pack's members before its next sibling.
    std::vector<uint64_t> work{id};
    std::unordered_set<uint64_t> visited;
    while (!work.empty()) {
        uint64_t current = work.back();
        work.pop_back();
        if (!visited.insert(current).second) continue;
        auto [members, err] = setOneActiveState_tx(tx, current, personId, state, now, changed, leavingRuleId);
        if (err) return err;
        for (auto it = members.rbegin(); it != members.rend(); ++it)
            if (!visited.count(*it)) work.push_back(*it);
    }
    return Error();
}

Error Recover_tx(db::Tx& tx, uint64_t id, uint64_t personId) {
    const int64_t now = tools::GetTimeUnix();
    auto recovered = [&](uint64_t objectId) {
        auto [uuid, uerr] = Uuid::newRandom();
        if (uerr) return uerr;
        auto [r, err] = tx.exec(
            "INSERT INTO object_event (uuid, objectId, personId, type, event, date) "
            "VALUES (?,?,?,'object','RECOVERED',?)",
            {uuid, objectId, personId, now});
        return err;
    };
    if (Error err = recovered(id)) return err;
    // Pack members come back with the pack, each with an event of its own:
    // clients that were told of a member's deletion learn of its return.
    std::vector<uint64_t> changed;
    if (Error err = SetActiveState_tx(tx, id, personId, true, &changed)) return err;
    for (uint64_t member : changed) {
        if (member == id) continue;
        if (Error err = recovered(member)) return err;
    }
    return Error();
}

Error SetPack_tx(db::Tx& tx, uint64_t objectId, const Uuid& packUuid) {
    db::Param packId = db::Null{};
    if (!packUuid.isNil()) {
        auto [row, err] = tx.queryRow("SELECT id FROM object WHERE uuid = ?", {packUuid});
        // An unknown pack leaves the object in no pack.
        if (err && !err.isNoRows()) return err;
        if (!err) packId = row[0].u64();
    }
    auto [r, err] = tx.exec("UPDATE object SET packId = ? WHERE id = ?", {packId, objectId});
    return err;
}

Res<std::vector<uint64_t>> GetIdsForUuids_tx(db::Tx& tx, const std::vector<Uuid>& objectUuids) {
    std::vector<uint64_t> ids;
    ids.reserve(objectUuids.size());
    for (const auto& uuid : objectUuids) {
        auto [row, err] = tx.queryRow("SELECT id FROM object WHERE uuid = ?", {uuid});
        if (err) return {{}, err};
        ids.push_back(row[0].u64());
    }
    return {std::move(ids), Error()};
}

Error Delete_tx(db::Tx& tx, uint64_t id) {
    auto [versions, verr] =
        tx.query("SELECT version FROM object_event WHERE objectId = ? AND type = 'file' AND event = 'CHANGED'", {id});
    if (verr) return verr;
    // The files go first; a later rollback does not bring them back.
    for (const auto& v : versions) {
        if (v[0].isNull()) continue;
        int64_t version = v[0].i64();
        if (!getFileVersionState(id, version)) continue;
        if (Error err = removeFile(GetFilePath(id, version))) return err;
        // The thumbnail may be missing; that is no reason to stop.
        removeFile(GetThumbnailPath(id));
    }

    const char* const statements[] = {
        "UPDATE object SET packId = NULL WHERE packId = ?",
        "DELETE FROM object_rule WHERE objectId = ?",
        "DELETE FROM object_event WHERE objectId = ?",
        "DELETE FROM object WHERE id = ?",
    };
    for (const char* sql : statements) {
        auto [r, err] = tx.exec(sql, {id});
        if (err) return err;
    }
    return Error();
}

Error Delete(uint64_t id, uint64_t personId) {
    auto pool = db::Con();
    if (!pool) return Error("database not open");
    auto [tx, err] = pool->begin();
    if (err) return err;
    // The deletion is recorded (an earlier record stays as it is), so that
    // every client's sync learns that the object has gone.
    Error derr;
    if (auto [r, e] = tx->exec(
            "INSERT INTO deletion_event (personId, entity, date, uuid) SELECT ?, 'object', ?, uuid FROM object "
            "WHERE id = ? ON DUPLICATE KEY UPDATE personId = deletion_event.personId",
            {personId, tools::GetTimeUnix(), id});
        e)
        derr = e;
    if (!derr) derr = Delete_tx(*tx, id);
    if (derr) {
        tx->rollback();
        return derr;
    }
    return tx->commit();
}

Res<std::vector<std::string>> getTagNamesForObject_tx(db::Tx& tx, uint64_t objectId) {
    auto [rows, err] = tx.query(
        "SELECT event, metaValue FROM object_event WHERE objectId = ? AND type = 'tags' "
        "AND event IN ('ADDED','REMOVED') ORDER BY id ASC",
        {objectId});
    if (err) return {{}, err};

    std::set<std::string> tags;
    for (const auto& row : rows) {
        if (row[1].isNull()) continue;
        const bool added = row[0].str() == "ADDED";
        const std::string value = row[1].str();
        // Every single space separates two names; two in a row give an empty name.
        size_t start = 0;
        for (;;) {
            size_t space = value.find(' ', start);
            std::string name = value.substr(start, space == std::string::npos ? std::string::npos : space - start);
            if (added) tags.insert(name);
            else tags.erase(name);
            if (space == std::string::npos) break;
            start = space + 1;
        }
    }
    return {std::vector<std::string>(tags.begin(), tags.end()), Error()};
}

Res<std::pair<uint64_t, std::vector<types::Object>>> Retrieve_tx(db::Tx& tx, bool deleted, int64_t limit,
                                                                  int64_t offset, const std::string& byString,
                                                                  bool justCount) {
    using Result = std::pair<uint64_t, std::vector<types::Object>>;
    // The latest event of one kind of the listed object.
    auto latest = [](const std::string& alias, const std::string& type) {
        return "LEFT JOIN object_event AS " + alias + " ON " + alias +
               ".id = (SELECT MAX(id) FROM object_event WHERE objectId = o.id AND type = '" + type +
               "' AND event = 'CHANGED')";
    };

    tools::QueryBuilder qb;
    if (justCount) {
        qb.Add("SELECT", "COUNT(o.id)");
    } else {
        qb.AddList("SELECT", {
                                 "o.id",
                                 "o.type",
                                 "en.metaValue",
                                 "ee.metaValue",
                                 "ef.size",
                                 "de.date",
                                 "dp.forename",
                                 "dp.surname",
                                 // Sum of the current versions of the pack's members.
                                 "(SELECT IFNULL(SUM(pf.size),0) FROM object AS pm "
                                 "JOIN object_event AS pf ON pf.id = (SELECT MAX(id) FROM object_event "
                                 "WHERE objectId = pm.id AND type = 'file' AND event = 'CHANGED') "
                                 "WHERE pm.packId = o.id)",
                             });
    }
    qb.Set("FROM", "object AS o");
    qb.Add("JOIN", latest("en", "name"));
    qb.Add("JOIN", latest("ee", "extension"));
    qb.Add("JOIN", latest("ef", "file"));
    qb.Add("JOIN", "LEFT JOIN deletion_event AS de ON de.entity = 'object' AND de.uuid = o.uuid AND o.status = 'deleted'");
    qb.Add("JOIN", "LEFT JOIN person AS dp ON dp.id = de.personId");

    qb.Add("WHERE", "o.packId IS NULL");
    if (deleted) {
        qb.Add("WHERE", "o.status = 'deleted'");
        if (!byString.empty()) {
            qb.Add("WHERE",
                   "(o.type LIKE {BYSTRING} OR en.metaValue LIKE {BYSTRING} OR ee.metaValue LIKE {BYSTRING} "
                   "OR dp.forename LIKE {BYSTRING} OR dp.surname LIKE {BYSTRING} "
                   "OR EXISTS (SELECT 1 FROM object_event AS t WHERE t.objectId = o.id AND t.type = 'tags' "
                   "AND t.metaValue LIKE {BYSTRING}))");
            qb.AddPara("{BYSTRING}", "%" + byString + "%");
        }
    }
    if (!justCount) qb.Add("GROUP", "o.id");
    qb.Set("LIMIT", limit);
    qb.Set("OFFSET", offset);

    auto [sql, qerr] = qb.GetQuery();
    if (qerr) return {Result{}, qerr};
    auto [rows, err] = tx.query(sql, qb.GetParaValues());
    if (err) return {Result{}, err};

    if (justCount) {
        // An offset skips the single counting row, which leaves 0.
        uint64_t count = rows.empty() ? 0 : rows[0][0].u64();
        return {Result{count, {}}, Error()};
    }

    std::vector<types::Object> objects;
    objects.reserve(rows.size());
    for (const auto& row : rows) {
        types::Object o;
        o.Id = row[0].u64();
        o.ObjectType = row[1].str();
        o.Name = textOrEmpty(row[2]);
        o.Extension = textOrEmpty(row[3]);
        o.Size = o.ObjectType == "pack" ? row[8].i64() : row[4].i64();
        o.DeletedDate = row[5].i64();
        if (!row[6].isNull()) o.DeletedPerson = row[6].str() + " " + row[7].str();
        objects.push_back(std::move(o));
    }
    for (auto& o : objects) {
        auto [tags, terr] = getTagNamesForObject_tx(tx, o.Id);
        if (terr) return {Result{}, terr};
        o.TagNames = std::move(tags);
    }
    uint64_t count = objects.size();
    return {Result{count, std::move(objects)}, Error()};
}

}  // namespace duvaza::object
