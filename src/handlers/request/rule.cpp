/*
 * Serves the rule create, update, retrieve and delete requests. Grants arrive as JSON objects that
 * map decimal group or person ids to rights values; readRights turns them into maps for
 * rule::RightsSet_tx. Retrieve either loads one rule with its group and active-person grants, or
 * lists every rule with counts only; both paths yield ruleType vectors that toJson serialises.
 * Delete first removes the objects held by no other rule, then records a deletion event, and then
 * clears the dependent rows before the rule row itself.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "handlers/request/request.h"
#include "object/object.h"
#include "rule/rule.h"
#include "tools/database.h"
#include "tools/tools.h"
#include "types/json.h"

namespace duvaza::handlers::request {

namespace {

// Error message returned beside the NAME_EXISTS answer when a rule name is taken.
const char* const nameExists = "rule name already exists";

struct groupRightsType {
    uint64_t id = 0;
    std::string name;
    uint64_t rights = 0;
};

struct personRightsType {
    uint64_t id = 0;
    std::string forename;
    std::string surname;
    uint64_t rights = 0;
};

// One element of "rules".
struct ruleType {
    // A single-rule retrieve fills groupsRights and peopleRights and leaves both counts at 0. The
    // list retrieve fills the counts and leaves both vectors empty.
    uint64_t id = 0;
    std::string name;
    uint64_t groupsCount = 0;
    std::vector<groupRightsType> groupsRights;
    uint64_t peopleCount = 0;
    std::vector<personRightsType> peopleRights;
};

// Always emits all six keys, so a list entry carries empty grant arrays and a single rule carries
// zero counts.
bj::value toJson(const ruleType& r) {
    bj::array groups;
    groups.reserve(r.groupsRights.size());
    for (const auto& g : r.groupsRights) {
        bj::object o;
        o.reserve(3);
        o["id"] = g.id;
        o["name"] = g.name;
        o["rights"] = g.rights;
        groups.push_back(std::move(o));
    }
    bj::array people;
    people.reserve(r.peopleRights.size());
    for (const auto& p : r.peopleRights) {
        bj::object o;
        o.reserve(4);
        o["id"] = p.id;
        o["forename"] = p.forename;
        o["surname"] = p.surname;
        o["rights"] = p.rights;
        people.push_back(std::move(o));
    }
    bj::object o;
    o.reserve(6);
    o["id"] = r.id;
    o["name"] = r.name;
    o["groupsCount"] = r.groupsCount;
    o["groupsRights"] = std::move(groups);
    o["peopleCount"] = r.peopleCount;
    o["peopleRights"] = std::move(people);
    return o;
}

// Grants keyed by decimal ids ("12": 3). A key that is not a decimal unsigned
// integer or a value that is not an unsigned integer makes the payload
// unreadable; a missing or null member is no grant at all.
std::map<uint64_t, uint64_t> readRights(types::Reader& r, std::string_view key) {
    std::map<uint64_t, uint64_t> out;
    const bj::value* v = r.find(key);
    // An absent member gives an empty map; on update this clears that kind of grant.
    if (!v || v->is_null()) return out;
    if (!v->is_object()) {
        r.fail(Error("cannot decode '" + std::string(key) + "': expected an object"));
        return out;
    }
    for (const auto& kv : v->get_object()) {
        std::string_view name(kv.key().data(), kv.key().size());
        uint64_t id = 0;
        // Parsing is base 10 and must consume the whole key. For example, "12" gives 12; "12x"
        // stops early and is rejected; "-3" and "+3" fail; a key above 2^64-1 gives
        // result_out_of_range.
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id, 10);
        if (name.empty() || ec != std::errc() || end != name.data() + name.size()) {
            r.fail(Error("cannot decode '" + std::string(key) + "': key '" + std::string(name) +
                         "' is not an unsigned integer"));
            // On any bad entry the map is emptied, never returned partly filled, and the reader
            // keeps the failure.
            return {};
        }
        uint64_t rights = 0;
        // The member name is passed as context, so the error names "groupsRights" or
        // "peopleRights".
        if (Error err = types::readU64(kv.value(), key, rights)) {
            r.fail(err);
            return {};
        }
        out[id] = rights;  // the last of equal keys ("7" and "07") wins
    }
    return out;
}

// An unknown id makes queryRow fail, and that error is the request's error. The single rule is
// returned in a one-element vector so RuleRetrieve_tx treats both modes alike.
Res<std::vector<ruleType>> retrieveOne_tx(db::Tx& tx, uint64_t id) {
    auto [row, err] = tx.queryRow("SELECT id, name FROM rule WHERE id = ?", {id});
    if (err) return {{}, err};
    ruleType r;
    r.id = row[0].u64();
    r.name = row[1].str();

    auto [groups, gerr] = tx.query(
        "SELECT g.id, g.name, rg.rights FROM rule_group AS rg JOIN .group AS g ON g.id = rg.groupId "
        "WHERE rg.ruleId = ?",
        {id});
    if (gerr) return {{}, gerr};
    for (const auto& g : groups) r.groupsRights.push_back({g[0].u64(), g[1].str(), g[2].u64()});

    auto [people, perr] = tx.query(
        "SELECT p.id, p.forename, p.surname, rp.rights FROM rule_person AS rp JOIN person AS p ON p.id = rp.personId "
        "WHERE rp.ruleId = ? AND p.active = 1",
        {id});
    if (perr) return {{}, perr};
    for (const auto& p : people) r.peopleRights.push_back({p[0].u64(), p[1].str(), p[2].str(), p[3].u64()});
    return {{std::move(r)}, Error()};
}

// Both counts come from correlated subqueries. The person count also excludes inactive persons,
// matching what retrieveOne_tx would list.
Res<std::vector<ruleType>> retrieveList_tx(db::Tx& tx) {
    auto [rows, err] = tx.query(
        "SELECT r.id, r.name, (SELECT COUNT(*) FROM rule_group WHERE ruleId = r.id), "
        "(SELECT COUNT(*) FROM rule_person AS rp JOIN person AS p ON p.id = rp.personId "
        "WHERE rp.ruleId = r.id AND p.active = 1) "
        "FROM rule AS r");
    if (err) return {{}, err};
    std::vector<ruleType> rules;
    rules.reserve(rows.size());
    for (const auto& row : rows) {
        ruleType r;
        r.id = row[0].u64();
        r.name = row[1].str();
        r.groupsCount = row[2].u64();
        r.peopleCount = row[3].u64();
        rules.push_back(std::move(r));
    }
    return {std::move(rules), Error()};
}

}  // namespace

Result RuleCreate_tx(db::Tx& tx, Payload payload) {
    auto [r, rerr] = types::Reader::ofPayload(payload);
    if (rerr) return {nullptr, rerr};
    std::string name = r.str("name");
    auto groupsRights = readRights(r, "groupsRights");
    auto peopleRights = readRights(r, "peopleRights");
    if (r.error()) return {nullptr, r.error()};
    if (name.empty()) return {nullptr, Error("missing inputs")};

    auto [existing, eerr] = tx.queryRow("SELECT id FROM rule WHERE name = ?", {name});
    // No error means a row was found, so the name is taken. The answer still carries error code
    // NAME_EXISTS and id 0 beside the error.
    if (!eerr) return {bj::object{{"error", "NAME_EXISTS"}, {"id", 0}}, Error(nameExists)};
    // Any error other than "no rows" is a real database failure.
    if (!eerr.isNoRows()) return {nullptr, eerr};

    auto [uuid, uerr] = Uuid::newRandom();
    if (uerr) return {nullptr, uerr};
    auto [res, ierr] = tx.exec("INSERT INTO rule (uuid, name) VALUES (?,?)", {uuid, name});
    if (ierr) return {nullptr, ierr};
    // The new rule's id comes from the insert, and the grants are then written against it.
    const uint64_t id = res.lastId;

    if (Error err = rule::RightsSet_tx(tx, id, groupsRights, peopleRights)) return {nullptr, err};
    // An empty "error" string tells the client the rule was created.
    return {bj::object{{"error", ""}, {"id", id}}, Error()};
}

Result RuleUpdate_tx(db::Tx& tx, Payload payload) {
    auto [r, rerr] = types::Reader::ofPayload(payload);
    if (rerr) return {nullptr, rerr};
    uint64_t id = r.u64("id");
    std::string name = r.str("name");
    auto groupsRights = readRights(r, "groupsRights");
    auto peopleRights = readRights(r, "peopleRights");
    if (r.error()) return {nullptr, r.error()};
    if (id == 0) return {nullptr, Error("missing inputs")};

    if (!name.empty()) {
        auto [code, err] = rule::UpdateName_tx(tx, id, name);
        // The code from UpdateName_tx goes back to the client together with the error.
        if (err) return {bj::object{{"error", code}}, err};
    }
    // Both kinds of grant are replaced as a whole: an absent member removes them.
    Error err = rule::RightsSet_tx(tx, id, groupsRights, peopleRights);
    // The answer object is returned even when setting the grants failed, with that error beside
    // it.
    return {bj::object{{"error", ""}}, err};
}

Result RuleRetrieve_tx(db::Tx& tx, Payload payload) {
    auto [r, rerr] = types::Reader::ofPayload(payload);
    if (rerr) return {nullptr, rerr};
    uint64_t id = r.u64("id");
    bool list = r.boolean("list");
    if (r.error()) return {nullptr, r.error()};

    Res<std::vector<ruleType>> found;
    // A nonzero id wins over "list"; if neither is given, the request is refused.
    if (id != 0) found = retrieveOne_tx(tx, id);
    else if (list) found = retrieveList_tx(tx);
    else return {nullptr, Error("bad request")};
    if (found.second) return {nullptr, found.second};

    bj::array rules;
    rules.reserve(found.first.size());
    for (const auto& rule : found.first) rules.push_back(toJson(rule));
    return {bj::object{{"rules", std::move(rules)}}, Error()};
}

Result RuleDelete_tx(db::Tx& tx, Payload payload, uint64_t personId) {
    auto [r, rerr] = types::Reader::ofPayload(payload);
    if (rerr) return {nullptr, rerr};
    uint64_t id = r.u64("id");
    if (r.error()) return {nullptr, r.error()};

    // The id is checked against the rule table before anything is changed.
    if (Error err = tools::CheckTableId_tx(tx, "rule", id, "rule")) return {nullptr, err};

    // Objects that would be left without any rule go with it; they are
    // recorded as deleted for the clients first. Their pack members that
    // another rule holds stay.
    auto [objectIds, oerr] = getObjectIdsAssignedToOnlyThisRule(tx, id);
    if (oerr) return {nullptr, oerr};
    // For each such object, its active state is set off (with this rule's id) before it is
    // deleted.
    for (uint64_t objectId : objectIds) {
        if (Error err = object::SetActiveState_tx(tx, objectId, personId, false, nullptr, id)) return {nullptr, err};
        if (Error err = object::Delete_tx(tx, objectId)) return {nullptr, err};
    }

    const int64_t now = tools::GetTimeUnix();
    // The uuid subselect needs the rule row, so this runs before the rule is deleted. ON DUPLICATE
    // KEY refreshes the date when a deletion of the same uuid is already recorded.
    if (auto [res, err] = tx.exec(
            "INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?,'rule',?,(SELECT uuid FROM rule "
            "WHERE id = ?)) ON DUPLICATE KEY UPDATE date = ?",
            {personId, now, id, now});
        err)
        return {nullptr, err};

    // Rows that reference the rule go first, and the rule row itself goes last.
    const char* const statements[] = {
        "DELETE FROM object_event WHERE ruleId = ?", "DELETE FROM object_rule WHERE ruleId = ?",
        "DELETE FROM rule_group WHERE ruleId = ?",   "DELETE FROM rule_person WHERE ruleId = ?",
        "DELETE FROM rule_effect WHERE ruleId = ?",  "DELETE FROM rule WHERE id = ?",
    };
    for (const char* sql : statements) {
        if (auto [res, err] = tx.exec(sql, {id}); err) return {nullptr, err};
    }
    return {bj::object(), Error()};
}

// The subquery counts all of an object's rule links. A count of 1 means its only link is to this
// rule. For example, an object linked to rules 4 and 9 has a count of 2 and is kept when rule 4 is
// deleted.
Res<std::vector<uint64_t>> getObjectIdsAssignedToOnlyThisRule(db::Tx& tx, uint64_t id) {
    auto [rows, err] = tx.query(
        "SELECT orl.objectId, (SELECT COUNT(*) FROM object_rule WHERE objectId = orl.objectId) "
        "FROM object_rule AS orl WHERE orl.ruleId = ?",
        {id});
    if (err) return {{}, err};
    std::vector<uint64_t> ids;
    for (const auto& row : rows)
        if (row[1].u64() == 1) ids.push_back(row[0].u64());
    return {std::move(ids), Error()};
}

}  // namespace duvaza::handlers::request
