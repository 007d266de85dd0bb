/*
 * Tests the rule requests (create, update, retrieve, delete) against the database through the
 * ObjectStoreDb fixture. Each test builds people, groups, rules and objects with fixture helpers
 * and raw SQL, calls a handler in the fixture's open transaction, and checks the JSON it answers
 * and the rows it leaves. After a handler fails, a test calls rollback() then begin() before going
 * on. The grant, effect and deletion tables are read back through small query helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers/request/request.h"
#include "object/object.h"
#include "objects/objects_fixture.h"

namespace duvaza::objects_test {
namespace {

namespace rq = handlers::request;

// Fixture helpers that turn payload strings into handler calls and table contents into short
// comparable strings.
class RuleRequestTest : public ObjectStoreDb {
protected:
    // Inserts the group, then one person_group row per member, and returns the group's new id; an
    // empty list makes a group with no members.
    uint64_t addGroup(const std::string& name, const std::vector<uint64_t>& members) {
        const uint64_t id = insert("INSERT INTO .group (name) VALUES (?)", {name});
        for (uint64_t p : members) exec("INSERT INTO person_group (personId, groupId) VALUES (?,?)", {p, id});
        return id;
    }
    // Gives -1 when rule_effect has no row for the pair, so a missing row is told apart from a
    // stored rights value of 0.
    int64_t effective(uint64_t ruleId, uint64_t personId) {
        auto rows = query("SELECT rights FROM rule_effect WHERE ruleId = ? AND personId = ?", {ruleId, personId});
        return rows.empty() ? -1 : rows[0][0].i64();
    }
    // Renders the rule's grants as "id:rights " pairs sorted by id, each with a trailing space, or
    // "" when there are none. Any table other than rule_group is read by personId.
    std::string grants(const std::string& table, uint64_t ruleId) {
        const std::string column = table == "rule_group" ? "groupId" : "personId";
        std::string out;
        for (const auto& row :
             query("SELECT " + column + ", rights FROM " + table + " WHERE ruleId = ? ORDER BY " + column, {ruleId}))
            out += std::to_string(row[0].u64()) + ":" + std::to_string(row[1].u64()) + " ";
        return out;
    }
    // The parsed value lives until the handler returns, so the pointer passed to it stays valid
    // for the whole call.
    rq::Result create(const std::string& payload) {
        const bj::value p = json(payload);
        return rq::RuleCreate_tx(tx(), &p);
    }
    rq::Result updateRule(const std::string& payload) {
        const bj::value p = json(payload);
        return rq::RuleUpdate_tx(tx(), &p);
    }
    rq::Result retrieve(const std::string& payload) {
        const bj::value p = json(payload);
        return rq::RuleRetrieve_tx(tx(), &p);
    }
};

// Shows what the stored rights become: a group grant of 2 is stored as 3 and a person grant of 9
// as 1. Ann gets her effect (3) through group 5 and Ben gets his (1) directly. The name is sent
// under "NAME" and is still read.
TEST_F(RuleRequestTest, CreateStoresNormalisedGrantsAndRecomputes) {
    const uint64_t ann = addPerson("Ann");
    const uint64_t ben = addPerson("Ben");
    // Group 5, as the grant names it.
    exec("INSERT INTO .group (id, name) VALUES (5, 'Office')");
    exec("INSERT INTO person_group (personId, groupId) VALUES (?, 5)", {ann});

    auto [result, err] = create(R"({"NAME":"Projects","groupsRights":{"5":2},"peopleRights":{")" +
                                std::to_string(ben) + R"(":9}})");
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(result.is_object());
    const uint64_t id = result.as_object().at("id").to_number<uint64_t>();
    // A successful create answers an empty error string together with the new id.
    EXPECT_EQ(text(result), R"({"error":"","id":)" + std::to_string(id) + "}");

    auto row = query("SELECT name, uuid FROM rule WHERE id = ?", {id}).at(0);
    EXPECT_EQ(row[0].str(), "Projects");
    const Uuid uuid = row[1].uuid();
    EXPECT_FALSE(uuid.isNil());
    // The high nibble of byte 6 holds the UUID version, so 4 means a random UUID.
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);  // version 4
    EXPECT_EQ(grants("rule_group", id), "5:3 ");
    EXPECT_EQ(grants("rule_person", id), std::to_string(ben) + ":1 ");
    EXPECT_EQ(effective(id, ann), 3);
    EXPECT_EQ(effective(id, ben), 1);

    // Without grants every person still gets a row.
    auto [bare, berr] = create(R"({"name":"Empty"})");
    ASSERT_FALSE(berr) << berr.message();
    const uint64_t bareId = bare.as_object().at("id").to_number<uint64_t>();
    EXPECT_EQ(effective(bareId, ann), 0);
    EXPECT_EQ(effective(bareId, ben), 0);
}

// Each payload is refused, and the message, the answered record and an unchanged rule table are
// checked.
TEST_F(RuleRequestTest, RefusedCreations) {
    // Committed so that "Taken" survives the rollback after every case.
    addRule("Taken");
    commit();
    begin();
    struct Case {
        std::string name;
        std::string payload;
        std::string record;  // "null" for none
        std::string error;
    };
    const std::vector<Case> cases = {
        {"name missing", R"({"groupsRights":{"1":1}})", "null", "missing inputs"},
        {"name empty", R"({"name":""})", "null", "missing inputs"},
        {"name taken", R"({"name":"Taken"})", R"({"error":"NAME_EXISTS","id":0})", "rule name already exists"},
        {"group key not a number", R"({"name":"N","groupsRights":{"x1":1}})", "null",
         "cannot decode 'groupsRights': key 'x1' is not an unsigned integer"},
        {"person key negative", R"({"name":"N","peopleRights":{"-1":1}})", "null",
         "cannot decode 'peopleRights': key '-1' is not an unsigned integer"},
        {"key with a sign", R"({"name":"N","peopleRights":{"+1":1}})", "null",
         "cannot decode 'peopleRights': key '+1' is not an unsigned integer"},
        {"key too large", R"({"name":"N","peopleRights":{"18446744073709551616":1}})", "null",
         "cannot decode 'peopleRights': key '18446744073709551616' is not an unsigned integer"},
        {"empty key", R"({"name":"N","peopleRights":{"":1}})", "null",
         "cannot decode 'peopleRights': key '' is not an unsigned integer"},
        {"negative rights", R"({"name":"N","groupsRights":{"1":-3}})", "null",
         "cannot decode number -3 into 'groupsRights' of type uint64"},
        {"fractional rights", R"({"name":"N","groupsRights":{"1":1.5}})", "null",
         "cannot decode number 1.5E0 into 'groupsRights' of type uint64"},
        {"rights as text", R"({"name":"N","groupsRights":{"1":"3"}})", "null",
         "cannot decode string into 'groupsRights' of type uint64"},
        {"grants as a list", R"({"name":"N","groupsRights":[1]})", "null",
         "cannot decode 'groupsRights': expected an object"},
    };
    // Rolling back and beginning again after each case keeps a refused creation's writes away from
    // the next case.
    for (const auto& c : cases) {
        auto [result, err] = create(c.payload);
        EXPECT_EQ(err.message(), c.error) << c.name;
        EXPECT_EQ(text(result), c.record) << c.name;
        rollback();
        begin();
    }
    // Only "Taken" is left, so no refused case inserted a rule.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule"), 1u);
    // A null payload is answered with an error.
    EXPECT_TRUE(rq::RuleCreate_tx(tx(), nullptr).second);
}

// An update replaces every grant, and rights are stored the same way as on create.
TEST_F(RuleRequestTest, UpdateRenamesAndReplacesAllGrants) {
    const uint64_t ann = addPerson("Ann");
    const uint64_t group = addGroup("Office", {ann});
    auto [made, err] = create(R"({"name":"Old","groupsRights":{")" + std::to_string(group) +
                              R"(":7},"peopleRights":{")" + std::to_string(ann) + R"(":3}})");
    ASSERT_FALSE(err) << err.message();
    const std::string id = std::to_string(made.as_object().at("id").to_number<uint64_t>());
    const uint64_t ruleId = std::stoull(id);
    addRule("Other");

    // Renaming to its own name is no clash.
    auto [same, serr] = updateRule(R"({"id":)" + id + R"(,"name":"Old","peopleRights":{")" + std::to_string(ann) +
                                   R"(":5}})");
    ASSERT_FALSE(serr) << serr.message();
    EXPECT_EQ(text(same), R"({"error":""})");
    EXPECT_EQ(grants("rule_group", ruleId), "");
    EXPECT_EQ(grants("rule_person", ruleId), std::to_string(ann) + ":7 ");

    // With only a name, the person grants are cleared as well, and Ann's effect drops to 0.
    auto [renamed, rerr] = updateRule(R"({"id":)" + id + R"(,"name":"New"})");
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(text(renamed), R"({"error":""})");
    EXPECT_EQ(query("SELECT name FROM rule WHERE id = ?", {ruleId}).at(0)[0].str(), "New");
    EXPECT_EQ(grants("rule_person", ruleId), "");
    EXPECT_EQ(effective(ruleId, ann), 0);

    // A clash answers NAME_EXISTS with no id, unlike create's id of 0. The transaction is then
    // rolled back and begun again.
    auto [clash, cerr] = updateRule(R"({"id":)" + id + R"(,"name":"Other","groupsRights":{"1":1}})");
    EXPECT_EQ(cerr.message(), "rule name already exists");
    EXPECT_EQ(text(clash), R"({"error":"NAME_EXISTS"})");
    rollback();
    begin();

    // A missing id and an id of 0 are both answered "missing inputs".
    for (const char* payload : {R"({"name":"X"})", R"({"id":0,"name":"X"})"}) {
        auto [none, merr] = updateRule(payload);
        EXPECT_EQ(merr.message(), "missing inputs") << payload;
        EXPECT_TRUE(none.is_null()) << payload;
    }
    auto [bad, berr] = updateRule(R"({"id":)" + id + R"(,"peopleRights":{"a":1}})");
    EXPECT_TRUE(berr);
    EXPECT_TRUE(bad.is_null());
}

// With an id, the rule's grant lists are filled and the counts are 0. The list of all rules gives
// the counts and leaves the lists empty.
TEST_F(RuleRequestTest, RetrieveOneRuleOrTheList) {
    auto [empty, eerr] = retrieve(R"({"list":true})");
    ASSERT_FALSE(eerr) << eerr.message();
    EXPECT_EQ(text(empty), R"({"rules":[]})");

    const uint64_t ann = addPerson("Ann", "Active");
    // Gil, added with false, appears neither in peopleRights nor in peopleCount, which is 1
    // although rule_person holds two rows for the rule.
    const uint64_t gone = addPerson("Gil", "Gone", false);
    const uint64_t group = addGroup("Office", {});
    const uint64_t rule = addRule("Shared");
    const uint64_t other = addRule("Quiet");
    exec("INSERT INTO rule_group (ruleId, groupId, rights) VALUES (?,?,3)", {rule, group});
    exec("INSERT INTO rule_person (ruleId, personId, rights) VALUES (?,?,7), (?,?,1)", {rule, ann, rule, gone});

    // Asking by id with list set still answers a one-element "rules" array.
    auto [one, oerr] = retrieve(R"({"id":)" + std::to_string(rule) + R"(,"list":true})");
    ASSERT_FALSE(oerr) << oerr.message();
    EXPECT_EQ(text(one), R"({"rules":[{"id":)" + std::to_string(rule) +
                             R"(,"name":"Shared","groupsCount":0,"groupsRights":[{"id":)" + std::to_string(group) +
                             R"(,"name":"Office","rights":3}],"peopleCount":0,"peopleRights":[{"id":)" +
                             std::to_string(ann) + R"(,"forename":"Ann","surname":"Active","rights":7}]}]})");

    auto [all, aerr] = retrieve(R"({"list":true})");
    ASSERT_FALSE(aerr) << aerr.message();
    // The list is keyed by id because these checks do not rely on its order.
    std::map<uint64_t, std::string> byId;
    for (const auto& r : all.as_object().at("rules").as_array())
        byId[r.as_object().at("id").to_number<uint64_t>()] = text(r);
    EXPECT_EQ(byId.size(), 2u);
    EXPECT_EQ(byId[rule], R"({"id":)" + std::to_string(rule) +
                              R"(,"name":"Shared","groupsCount":1,"groupsRights":[],"peopleCount":1,"peopleRights":[]})");
    EXPECT_EQ(byId[other], R"({"id":)" + std::to_string(other) +
                               R"(,"name":"Quiet","groupsCount":0,"groupsRights":[],"peopleCount":0,"peopleRights":[]})");

    struct Case {
        std::string payload;
        std::string error;
    };
    // A payload without an id needs "list":true; an unknown id gives the database's no-rows error,
    // and an id sent as text fails to decode.
    for (const Case& c : std::vector<Case>{{R"({})", "bad request"},
                                           {R"({"list":false})", "bad request"},
                                           {R"({"id":999})", "no rows in result set"},
                                           {R"({"id":"1"})", "cannot decode string into 'id' of type uint64"}}) {
        auto [none, err] = retrieve(c.payload);
        EXPECT_EQ(err.message(), c.error) << c.payload;
        EXPECT_TRUE(none.is_null()) << c.payload;
    }
}

// Deleting a rule removes the objects held only by that rule, whatever their status, together with
// their events and files. Objects also held by another rule lose only this rule's link and events.
TEST_F(RuleRequestTest, DeleteTakesTheObjectsOnlyInTheRuleAndEverythingHangingOnIt) {
    const uint64_t admin = addPerson("Root");
    const uint64_t client = addClient(admin);
    const uint64_t group = addGroup("Office", {admin});
    const uint64_t doomed = addRule("Doomed");
    const uint64_t kept = addRule("Kept");
    exec("INSERT INTO rule_group (ruleId, groupId, rights) VALUES (?,?,7)", {doomed, group});
    exec("INSERT INTO rule_person (ruleId, personId, rights) VALUES (?,?,7)", {doomed, admin});
    // Kept's rule_effect row is checked at the end to show that only the doomed rule's effects go.
    exec("INSERT INTO rule_effect (ruleId, personId, newAccess, rights, changeDate) VALUES (?,?,1,7,1), (?,?,0,0,1)",
         {doomed, admin, kept, admin});

    const uint64_t alone = addObject("file", "active");
    const uint64_t shared = addObject("url", "active");
    const uint64_t deletedAlone = addObject("url", "deleted");
    for (uint64_t id : {alone, shared, deletedAlone})
        ASSERT_FALSE(object::RulesUpdate_tx(tx(), id, {doomed}, client, admin, true));
    ASSERT_FALSE(object::RulesUpdate_tx(tx(), shared, {kept}, client, admin, true));
    addEvent(alone, admin, "file", "CHANGED", db::Null{}, 4, 1);
    addEvent(shared, admin, "name", "CHANGED", "link");
    // A file at version 1 lets the test check that the deletion removes the object's file.
    touch(object::GetFilePath(alone, 1));
    // The UUIDs are read before the call because the deletion removes the rows they come from.
    const Uuid aloneUuid = objectUuid(alone), deletedUuid = objectUuid(deletedAlone);
    const Uuid ruleUuidBefore = ruleUuid(doomed);
    // A deletion row of the rule from an earlier life only gets a new date.
    exec("INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?, 'rule', 3, ?)",
         {admin, ruleUuidBefore});

    const bj::value p = json(R"({"id":)" + std::to_string(doomed) + "}");
    auto [result, err] = rq::RuleDelete_tx(tx(), &p, admin);
    ASSERT_FALSE(err) << err.message();
    // A successful delete answers an empty object.
    EXPECT_EQ(text(result), "{}");

    EXPECT_EQ(status(alone), "(gone)");
    EXPECT_EQ(status(deletedAlone), "(gone)");
    EXPECT_FALSE(exists(object::GetFilePath(alone, 1)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId IN (?,?)", {alone, deletedAlone}), 0u);
    // Clients learn of both objects and of the rule.
    for (const Uuid& u : {aloneUuid, deletedUuid})
        EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE entity = 'object' AND uuid = ?", {u}), 1u);
    // The rule's earlier deletion row is updated rather than joined by a second one: there is
    // still one row, and its date is now past 3.
    auto rows = query("SELECT personId, date FROM deletion_event WHERE entity = 'rule'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].u64(), admin);
    EXPECT_GT(rows[0][1].i64(), 3);

    EXPECT_EQ(status(shared), "active");
    EXPECT_EQ(ids("SELECT ruleId FROM object_rule WHERE objectId = ?", {shared}), (std::set<uint64_t>{kept}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE ruleId = ?", {doomed}), 0u);
    // Shared keeps its name event and the ADDED event for Kept; the events tied to Doomed are
    // gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {shared}), 2u);  // name + ADDED to Kept

    for (const char* table : {"object_rule", "rule_group", "rule_person", "rule_effect"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE ruleId = ?", {doomed}), 0u) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule WHERE id = ?", {doomed}), 0u);
    // Kept's effect row is untouched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule_effect WHERE ruleId = ?", {kept}), 1u);
}

}  // namespace
}  // namespace duvaza::objects_test
