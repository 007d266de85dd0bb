#include "handlers/transferAuth.h"

#include "client/session.h"
#include "tools/database.h"

namespace duvaza::handlers::transfer {

namespace {

// The object with this UUID, if one of the rules holds it.
Res<db::Row> reachObject(const std::string& ruleSeq, const Uuid& objectUuid) {
    return db::Con()->queryRow(
        "SELECT orl.objectId FROM object_rule AS orl INNER JOIN object AS o ON o.id = orl.objectId "
        "WHERE o.uuid = ? AND orl.ruleId IN (" + ruleSeq + ") LIMIT 1",
        {objectUuid});
}

// The object of the event with this UUID and the event's version, if one of
// the rules holds the object.
Res<db::Row> reachEvent(const std::string& ruleSeq, const Uuid& eventUuid) {
    return db::Con()->queryRow(
        "SELECT oe.objectId, oe.version FROM object_event AS oe INNER JOIN object_rule AS oru ON oru.objectId = "
        "oe.objectId AND oru.ruleId IN (" + ruleSeq + ") WHERE oe.uuid = ? GROUP BY oe.objectId",
        {eventUuid});
}

// The id of the object with this UUID, 0 when there is none or it cannot be
// read.
uint64_t knownObject(const Uuid& objectUuid) {
    auto [row, err] = db::Con()->queryRow("SELECT id FROM object WHERE uuid = ?", {objectUuid});
    return err ? 0 : row[0].u64();
}

// The session from the sessions table, held by another process (or by a
// connection of this one that is just ending), with its rule lists read now.
Res<clientType::Snapshot> storedSession(const Credentials& who) {
    clientType::Snapshot s;
    auto [stored, err] = client::FindSession(who.clientUuid, who.sessionKey);
    if (err) return {s, err};
    s.id = stored.clientId;
    s.uuid = who.clientUuid;
    s.personId = stored.personId;
    s.admin = stored.admin;
    s.sessionKey = who.sessionKey;
    if (Error lerr = loadRules(*db::Con(), stored.clientId, s)) return {s, lerr};
    return {std::move(s), Error()};
}

}  // namespace

Decision Authorize(const Credentials& who, Access access, const Target& what) {
    Decision d;
    Session session;
    // Sessions of this process first: no database work.
    if (auto [local, lerr] = getClientBySession(who.clientUuid, who.sessionKey); !lerr) {
        session.client = local->snapshot();
    } else {
        auto [stored, serr] = storedSession(who);
        if (serr) {
            if (!serr.isNoRows()) d.verdict = Verdict::noLookup;
            d.err = serr.isNoRows() ? lerr : serr;
            return d;
        }
        session.client = std::move(stored);
    }
    session.access = access;
    // The lists were judged by the rights when the rules were loaded.
    session.ruleIds = access == Access::read ? session.client.ruleIdsRead : session.client.ruleIdsWrite;
    return Authorize(session, what);
}

Decision Authorize(const Session& session, const Target& what) {
    Decision d;
    d.session = session;
    if (what.unreadable) {
        d.verdict = Verdict::badTarget;
        d.err = what.unreadable;
        return d;
    }
    if (session.ruleIds.empty()) {
        d.verdict = Verdict::noRights;
        return d;
    }
    const std::string ruleSeq = tools::SqlIntSeq(session.ruleIds);
    const bool byEvent = what.kind == Target::Kind::event;
    auto [row, err] = byEvent ? reachEvent(ruleSeq, what.uuid) : reachObject(ruleSeq, what.uuid);
    if (err.isNoRows()) {
        d.verdict = Verdict::noObject;
        if (!byEvent) d.objectId = knownObject(what.uuid);
        return d;
    }
    if (err) {
        d.verdict = Verdict::failed;
        d.err = err;
        return d;
    }
    d.verdict = Verdict::granted;
    d.objectId = row[0].u64();
    if (byEvent) d.version = row[1];
    return d;
}

}  // namespace duvaza::handlers::transfer
