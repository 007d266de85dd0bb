/*
 * Attaches objects to rules, or detaches them, for a session whose rules (with rights) the caller
 * supplies. The rule UUIDs named in the request must all be session rules that may manage objects.
 * Each listed object is then either found by UUID (recovered if deleted) or inserted with a
 * creation placeholder event. Its rule links are then updated through object::RulesUpdate_tx with
 * the requested state. The answer lists only the objects that were recovered or newly created,
 * with the status the client will see.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "handlers/request/request.h"
#include "log/log.h"
#include "object/object.h"
#include "sync/sync.h"
#include "tools/database.h"
#include "types/json.h"
#include "types/rights.h"

namespace duvaza::handlers::request {

namespace {

// One entry of "objects".
struct objectType {
    Uuid uuid;
    std::string type;
};

// One entry of "objectsEnabled".
struct objectEnabledType {
    Uuid uuid;
    std::string status;
};

// Each element must be an object with "uuid" and "type". The first bad element makes the reader
// fail, and an empty vector is returned.
std::vector<objectType> readObjects(types::Reader& r) {
    std::vector<objectType> out;
    const bj::value* v = r.find("objects");
    if (!v || v->is_null()) return out;
    if (!v->is_array()) {
        r.fail(Error("cannot decode 'objects': expected an array"));
        return out;
    }
    for (const auto& e : v->get_array()) {
        auto [er, err] = types::Reader::of(&e);
        if (err) {
            r.fail(Error("cannot decode 'objects': " + err.message()));
            return {};
        }
        objectType o;
        o.uuid = er.uuid("uuid");
        o.type = er.str("type");
        if (er.error()) {
            r.fail(er.error());
            return {};
        }
        out.push_back(std::move(o));
    }
    return out;
}

// Only checked for new objects; the type of an existing object is taken as it is.
bool knownObjectType(const std::string& type) { return type == "file" || type == "url" || type == "pack"; }

}  // namespace

Result RuleObjectsUpdate_tx(db::Tx& tx, Payload payload, uint64_t clientId, uint64_t personId,
                            const std::vector<types::Rule>& rules) {
    auto [r, rerr] = types::Reader::ofPayload(payload);
    if (rerr) return {nullptr, rerr};
    std::vector<Uuid> ruleUuids = r.uuidList("ruleUuids");
    std::vector<objectType> objects = readObjects(r);
    bool state = r.boolean("state");
    if (r.error()) return {nullptr, r.error()};

    // Both lists must be non-empty; a missing state reads as whatever Reader::boolean yields.
    if (objects.empty() || ruleUuids.empty()) return {nullptr, Error("invalid request")};

    const Error denied("access denied");
    std::vector<uint64_t> managed;
    // Every session rule with the manage right; existing objects must be linked to one of these.
    for (const auto& rule : rules)
        if (types::Rights(rule.Rights).mayManageObjects()) managed.push_back(rule.Id);
    if (managed.empty()) return {nullptr, denied};

    std::vector<uint64_t> ruleIds;
    // Each named UUID is matched against the session rules. A matching rule without the manage
    // right denies the whole request at once.
    for (const auto& uuid : ruleUuids) {
        for (const auto& rule : rules) {
            if (rule.Uuid_ != uuid) continue;
            if (!types::Rights(rule.Rights).mayManageObjects()) return {nullptr, denied};
            ruleIds.push_back(rule.Id);
        }
    }
    // A UUID that is not one of the session's rules.
    if (ruleIds.size() < ruleUuids.size()) return {nullptr, denied};

    const std::string managedSeq = tools::SqlIntSeq(managed);
    std::vector<objectEnabledType> enabled;
    for (const auto& entry : objects) {
        // COUNT and MAX always return one row, so an unknown UUID gives a count of 0 rather than a
        // "no rows" error.
        auto [known, kerr] = tx.queryRow("SELECT COUNT(*), MAX(status) FROM object WHERE uuid = ?", {entry.uuid});
        if (kerr) return {nullptr, kerr};

        uint64_t objectId = 0;
        if (known[0].u64() > 0) {
            const std::string status = known[1].str();
            // The LEFT JOIN restricted to managed rules, grouped per object, counts the object's
            // links to rules the session manages; a count of 0 means no such link.
            auto [row, err] = tx.queryRow(
                "SELECT o.id, COUNT(orl.ruleId) FROM object AS o LEFT JOIN object_rule AS orl ON orl.objectId = o.id "
                "AND orl.ruleId IN (" + managedSeq + ") WHERE o.uuid = ? GROUP BY o.id",
                {entry.uuid});
            if (err) return {nullptr, err};
            objectId = row[0].u64();
            // An existing object only through a rule the session manages,
            // whichever rules the request names.
            if (row[1].u64() == 0) return {nullptr, denied};
            // A deleted object is recovered instead of inserted and reported as active. Existing
            // objects that are not deleted do not appear in the answer.
            if (status == "deleted") {
                log::Info(personId, log::srcSync,
                          "insertion of known but deleted object attempted for ID " + std::to_string(objectId) +
                              ", recovering instead");
                if (Error rerr2 = object::Recover_tx(tx, objectId, personId)) return {nullptr, rerr2};
                enabled.push_back({entry.uuid, "active"});
            }
        } else {
            if (!knownObjectType(entry.type)) return {nullptr, Error("bad object type '" + entry.type + "'")};
            // New objects always start with status 'created'.
            auto [res, err] = tx.exec("INSERT INTO object (uuid, status, type) VALUES (?,'created',?)",
                                      {entry.uuid, entry.type});
            if (err) return {nullptr, err};
            objectId = res.lastId;
            if (Error perr = sync::CreationEventPlaceholderAdd_tx(tx, personId, clientId, objectId))
                return {nullptr, perr};
            // Links and packs become active with their creator's creation
            // event, files with their first upload; the answer tells what the
            // client will see.
            enabled.push_back({entry.uuid, entry.type == "file" ? "created" : "active"});
        }

        // Runs for every listed object, new or existing, with the rule ids resolved above.
        if (Error err = object::RulesUpdate_tx(tx, objectId, ruleIds, clientId, personId, state))
            return {nullptr, err};
    }

    bj::array list;
    list.reserve(enabled.size());
    for (const auto& e : enabled) {
        bj::object o;
        o.reserve(2);
        o["uuid"] = e.uuid.str();
        o["status"] = e.status;
        list.push_back(std::move(o));
    }
    return {bj::object{{"objectsEnabled", std::move(list)}}, Error()};
}

}  // namespace duvaza::handlers::request
