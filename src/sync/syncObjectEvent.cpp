#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "log/log.h"
#include "object/object.h"
#include "sync/sync.h"
#include "tools/database.h"
#include "tools/tools.h"

namespace duvaza::sync {

namespace {

// The event types and names a client may send; "rule" and "RECOVERED" are
// written by the server only.
constexpr std::array<std::string_view, 7> clientEventTypes = {"object", "file", "name", "extension",
                                                               "url",    "tags", "pack"};
constexpr std::array<std::string_view, 4> clientEventNames = {"CREATED", "ADDED", "REMOVED", "CHANGED"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    for (auto v : list)
        if (v == value) return true;
    return false;
}

// The columns of both reads, in the order parseObjectEventRow expects them.
// The caller supplies the FROM clause: object_event as e, object as o, and
// the person, pack and rule joins below.
constexpr std::string_view eventColumns =
    "SELECT e.uuid, o.uuid, p.uuid, r.uuid, e.type, e.event, e.size, e.version, e.metaValue, e.date, o.type, "
    "pk.uuid ";
constexpr std::string_view eventJoins =
    " INNER JOIN person AS p ON p.id = e.personId"
    " INNER JOIN object AS o ON o.id = e.objectId"
    " LEFT JOIN object AS pk ON pk.id = o.packId"
    " LEFT JOIN rule AS r ON r.id = e.ruleId";
// The same columns read in one walk of object_event from the offset up:
// each event is checked (its object active and readable) before anything
// else is looked up for it. The person, rule and pack are looked up by
// subqueries of the kept rows, not joined: a join with a small table may be
// planned through a join buffer, which gives up the order of the walk for a
// sort of everything above the offset. People are never deleted, so the
// person's subquery finds what the join finds.
constexpr std::string_view eventWalk =
    "SELECT STRAIGHT_JOIN e.uuid, o.uuid, (SELECT p.uuid FROM person AS p WHERE p.id = e.personId),"
    " (SELECT r.uuid FROM rule AS r WHERE r.id = e.ruleId), e.type, e.event, e.size, e.version, e.metaValue, e.date,"
    " o.type, (SELECT pk.uuid FROM object AS pk WHERE pk.id = o.packId)"
    " FROM object_event AS e INNER JOIN object AS o ON o.id = e.objectId";

Res<Uuid> uuidColumn(const db::Value& v, std::string_view what) {
    auto [u, err] = Uuid::fromRaw(v.text());
    if (err || v.kind() != db::Value::Kind::text) return {Uuid{}, Error("cannot read " + std::string(what))};
    return {u, Error()};
}

// Reads one row of the event reads and files it under its object; a "pack"
// event also records the object's current pack. The event is moved into its
// object's list, and the answer points to it there.
Res<const types::ObjectEventDown*> parseObjectEventRow(const db::Row& row, types::EventMapDown& events,
                                                       types::PackMap& eventsPacks) {
    types::ObjectEventDown e;
    if (row.size() != 12) return {nullptr, Error("cannot read object event row: unexpected column count")};

    Error err;
    std::tie(e.Uuid_, err) = uuidColumn(row[0], "event uuid");
    if (err) return {nullptr, err};
    Uuid objectUuid;
    std::tie(objectUuid, err) = uuidColumn(row[1], "object uuid");
    if (err) return {nullptr, err};
    std::tie(e.PersonUuid, err) = uuidColumn(row[2], "person uuid");
    if (err) return {nullptr, err};
    if (!row[3].isNull()) {
        Uuid ruleUuid;
        std::tie(ruleUuid, err) = uuidColumn(row[3], "rule uuid");
        if (err) return {nullptr, err};
        e.RuleUuid = ruleUuid;
    }
    e.EventType = row[4].str();
    e.Event = row[5].str();
    e.Size = row[6].i64();
    e.Version = row[7].u64();
    e.MetaValue = row[8].str();
    e.Date = row[9].i64();
    e.ObjectType = row[10].str();
    Uuid packUuid;
    if (!row[11].isNull()) {
        std::tie(packUuid, err) = uuidColumn(row[11], "pack uuid");
        if (err) return {nullptr, err};
    }

    if (e.EventType == "pack") eventsPacks[objectUuid] = packUuid;
    auto& list = events[objectUuid];
    list.push_back(std::move(e));
    return {&list.back(), Error()};
}

// The readable objects: in at least one of the rules. Applied to e.objectId.
std::string readableCondition(const std::vector<uint64_t>& ruleIds) {
    return "EXISTS (SELECT 1 FROM object_rule AS rr WHERE rr.objectId = e.objectId AND rr.ruleId IN (" +
           tools::SqlIntSeq(ruleIds) + "))";
}

}  // namespace

Error ObjectEventsSet_tx(db::Tx& tx, uint64_t personId, uint64_t clientId, const std::vector<uint64_t>& ruleIdsWrite,
                         const types::EventMapUp& objectEvents, const types::PackMap& eventsPacks) {
    const std::string findObject =
        "SELECT o.id, o.type FROM object AS o INNER JOIN object_rule AS orl ON orl.objectId = o.id "
        "WHERE o.uuid = ? AND orl.ruleId IN (" +
        tools::SqlIntSeq(ruleIdsWrite) + ") AND o.status <> 'deleted' LIMIT 1";

    uint64_t applied = 0;
    for (const auto& [objectUuid, list] : objectEvents) {
        auto [obj, err] = tx.queryRow(findObject, {objectUuid});
        if (err.isNoRows()) continue;  // unknown, deleted or not writable: skipped silently
        if (err) return err;
        const uint64_t objectId = obj[0].u64();
        const std::string objectType = obj[1].str();

        for (const auto& ev : list) {
            auto [dup, derr] =
                tx.queryRow("SELECT COUNT(*) FROM object_event WHERE uuid = ? AND objectId = ?", {ev.Uuid_, objectId});
            if (derr) return derr;
            // Stored before: the copy is neither validated nor written again.
            if (dup[0].u64() > 0) continue;

            if (!contains(clientEventTypes, ev.EventType)) return Error("invalid object event type");
            if (!contains(clientEventNames, ev.Event)) return Error("invalid object event");

            if (ev.EventType == "object" && ev.Event == "CREATED") {
                if (Error e = CreationEventPlaceholderUpdate_tx(tx, objectId, ev.Uuid_)) return e;
                // A file becomes active with its first upload.
                if (objectType != "file") {
                    if (Error e = object::SetActiveState_tx(tx, objectId, personId, true)) return e;
                }
            } else {
                auto [res, ierr] = tx.exec(
                    "INSERT INTO object_event (uuid, objectId, personId, clientId, type, event, size, metaValue, date) "
                    "VALUES (?,?,?,?,?,?,?,?,?)",
                    {ev.Uuid_, objectId, personId, db::nullIfZeroU(clientId), ev.EventType, ev.Event,
                     db::nullIfZero(ev.Size), ev.MetaValue, tools::GetTimeUnix()});
                if (ierr) return ierr;
            }

            if (ev.EventType == "pack") {
                auto it = eventsPacks.find(objectUuid);
                const Uuid pack = it == eventsPacks.end() ? Uuid::nil() : it->second;
                if (Error e = object::SetPack_tx(tx, objectId, pack)) return e;
            }
            ++applied;
        }
    }

    if (applied > 0)
        log::Info(personId, log::srcSync,
                  std::to_string(applied) + " events were applied for " + std::to_string(objectEvents.size()) +
                      " objects");
    return Error();
}

Error ObjectEventsGetByFullSync_tx(db::Tx& tx, uint64_t personId, const std::vector<uint64_t>& ruleIds,
                                   types::EventMapDown& events, types::PackMap& eventsPacks,
                                   const std::vector<uint64_t>& objectIdsFullSync) {
    std::string sql(eventColumns);
    sql += "FROM object_event AS e";
    sql += eventJoins;
    sql += " WHERE o.status = 'active' AND e.objectId IN (" + tools::SqlIntSeq(objectIdsFullSync) + ") AND " +
           readableCondition(ruleIds) + " ORDER BY e.id";
    auto [rows, err] = tx.query(sql);
    if (err) return err;
    for (const auto& row : rows) {
        auto [ev, perr] = parseObjectEventRow(row, events, eventsPacks);
        if (perr) return perr;
    }
    if (!rows.empty())
        log::Info(personId, log::srcSync,
                  std::to_string(rows.size()) + " events were returned for " +
                      std::to_string(objectIdsFullSync.size()) + " fully sync objects");
    return Error();
}

// The page is the lowest pageSize event ids above the offset that pass every
// condition. One select with "date >= start OR newly granted rule" lets the
// server walk object_event from the offset up, so that a sync that finds
// nothing new costs the whole history. Instead the ids come from two
// branches that each reach their rows through an index and are each fully
// filtered and cut to a page; the union of the two cut lists still holds the
// lowest pageSize ids of the whole set:
//   - events at or after syncStart: object_event goes first (STRAIGHT_JOIN),
//     so that the server either reads the few recent rows through the date
//     index or, for a large backlog, walks the primary key from the offset
//     and stops at a full page; left free, it prefers to read every event of
//     every active object and sort them, for every page;
//   - events of objects in rules newly granted to the person since syncStart
//     (rule_effect, object_rule, object_event by objectId), which bring their
//     whole history.
// The second branch is left out when it cannot add anything, which is the
// common case: when the person has no rule newly granted since syncStart
// (one look at the person's rule_effect rows; with small tables the server
// otherwise plans the branch as a walk over every event, on every sync),
// and on a first sync (syncStart 0), where the first branch already takes
// every event because event dates are server times and never negative; the
// branch would read the whole history of every readable rule for every page.
// The page's ids are then joined with the columns in a second step: the
// whole select in one step, with its joins inside the walk, is planned badly
// as a prepared statement when it has the date condition (the date index
// and a sort of the whole table). A first sync has no date condition, so its
// page is read in one step: a walk of the primary key from the offset that
// reads the columns of the events it keeps, a third less work for the
// database than the two steps.
Error ObjectEventsGetBySyncStart_tx(db::Tx& tx, uint64_t personId, const std::vector<uint64_t>& ruleIds,
                                    types::EventMapDown& events, types::PackMap& eventsPacks, int64_t syncStart,
                                    int64_t& syncEnd, const std::vector<uint64_t>& objectIdsFullSync,
                                    const Uuid& prevLastUuid, Uuid& lastUuid) {
    uint64_t offsetId = 0;
    if (!prevLastUuid.isNil()) {
        auto [row, err] = tx.queryRow("SELECT id FROM object_event WHERE uuid = ? LIMIT 1", {prevLastUuid});
        if (err && !err.isNoRows()) return err;
        if (!err) offsetId = row[0].u64();
        log::Info(personId, log::srcSync,
                  "offset provided, starting at object event ID " + std::to_string(offsetId) +
                      ", UUID: " + prevLastUuid.str());
    }

    bool newlyGranted = false;
    if (syncStart > 0) {
        auto [row, err] = tx.queryRow(
            "SELECT 1 FROM rule_effect WHERE personId = ? AND newAccess = 1 AND changeDate >= ? LIMIT 1",
            {personId, syncStart});
        if (err && !err.isNoRows()) return err;
        newlyGranted = !err;
    }

    const std::string filters = " AND o.status = 'active' AND e.objectId NOT IN (" +
                                tools::SqlIntSeq(objectIdsFullSync) + ") AND " + readableCondition(ruleIds);
    const std::string limit = " ORDER BY e.id LIMIT " + std::to_string(pageSize);

    std::string sql;
    db::Params params;
    if (syncStart <= 0) {
        sql = std::string(eventWalk) + " WHERE e.id > ?" + filters + limit;
        params = {offsetId};
    } else {
        sql = std::string(eventColumns) +
              "FROM ((SELECT STRAIGHT_JOIN e.id FROM object_event AS e INNER JOIN object AS o ON o.id = e.objectId"
              " WHERE e.date >= ? AND e.id > ?" +
              filters + limit;
        params = {syncStart, offsetId};
        if (newlyGranted) {
            sql += ") UNION (SELECT e.id FROM object_event AS e INNER JOIN object AS o ON o.id = e.objectId"
                   " WHERE e.objectId IN (SELECT nr.objectId FROM rule_effect AS ne"
                   " INNER JOIN object_rule AS nr ON nr.ruleId = ne.ruleId"
                   " WHERE ne.personId = ? AND ne.newAccess = 1 AND ne.changeDate >= ?) AND e.id > ?";
            sql += filters + limit;
            params.insert(params.end(), {personId, syncStart, offsetId});
        }
        sql += ")) AS page INNER JOIN object_event AS e ON e.id = page.id";
        sql += eventJoins;
        sql += limit;
    }

    auto [rows, err] = tx.query(sql, params);
    if (err) return err;

    int64_t count = 0;
    for (const auto& row : rows) {
        auto [ev, perr] = parseObjectEventRow(row, events, eventsPacks);
        if (perr) return perr;
        if (count == pageSize - 1) {
            syncEnd = ev->Date;
            lastUuid = ev->Uuid_;
        }
        ++count;
    }
    if (count > 0)
        log::Info(personId, log::srcSync,
                  std::to_string(count) + " events were returned for " + std::to_string(events.size()) + " objects");
    return Error();
}

// Each read of a window asks for rows dated at or after syncStart in one of
// these tables (a newly granted rule and a lost one are rule_effect rows of
// the person; a rule removed from an object is an event).
Res<bool> ChangedSince_tx(db::Tx& tx, uint64_t personId, int64_t syncStart) {
    auto [row, err] = tx.queryRow(
        "SELECT EXISTS (SELECT 1 FROM object_event WHERE date >= ?)"
        " OR EXISTS (SELECT 1 FROM rule_effect WHERE personId = ? AND changeDate >= ?)"
        " OR EXISTS (SELECT 1 FROM person WHERE changeDate >= ?)"
        " OR EXISTS (SELECT 1 FROM deletion_event WHERE date >= ?)",
        {syncStart, personId, syncStart, syncStart, syncStart});
    if (err) return {true, err};
    return {row[0].u64() != 0, Error()};
}

Error CreationEventPlaceholderAdd_tx(db::Tx& tx, uint64_t personId, uint64_t clientId, uint64_t objectId) {
    auto [uuid, uerr] = Uuid::newRandom();
    if (uerr) return uerr;
    auto [res, err] = tx.exec(
        "INSERT INTO object_event (uuid, objectId, personId, clientId, type, event, date) "
        "VALUES (?,?,?,?,'object','CREATED',?)",
        {uuid, objectId, personId, db::nullIfZeroU(clientId), tools::GetTimeUnix()});
    return err;
}

Error CreationEventPlaceholderUpdate_tx(db::Tx& tx, uint64_t objectId, const Uuid& eventUuid) {
    auto [res, err] = tx.exec(
        "UPDATE object_event SET uuid = ? WHERE objectId = ? AND type = 'object' AND event = 'CREATED'",
        {eventUuid, objectId});
    return err;
}

}  // namespace duvaza::sync
