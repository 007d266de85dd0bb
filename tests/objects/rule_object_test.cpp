/*
 * Tests the rule-object request handler RuleObjectsUpdate_tx, object::RulesUpdate_tx and
 * getObjectIdsAssignedToOnlyThisRule against the fixture's database. Each test starts with one
 * person, a client of that person and three rules. Requests are built as JSON from rule ids and
 * (uuid, type) pairs and passed with session rules that carry a rights value per rule. The checks
 * cover the serialized JSON answer, the object_rule assignments, the 'rule' events with their
 * ADDED or REMOVED order, and the sync log entries written when a request turns into a recovery or
 * a deletion.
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

class RuleObjectTest : public ObjectStoreDb {
protected:
    void SetUp() override {
        ObjectStoreDb::SetUp();
        person_ = addPerson("Alice");
        client_ = addClient(person_);
        ruleA_ = addRule("A");
        ruleB_ = addRule("B");
        ruleC_ = addRule("C");
    }

    // The tests use rights 7 where the session may manage a rule and 3 where a request naming that
    // rule must be refused.
    types::Rule sessionRule(uint64_t id, int64_t rights) { return {id, ruleUuid(id), "rule", rights}; }
    std::vector<types::Rule> managesAll() {
        // Manages all three rules, so only the request's own content decides the outcome.
        return {sessionRule(ruleA_, 7), sessionRule(ruleB_, 7), sessionRule(ruleC_, 7)};
    }

    // The payload naming rules and objects.
    bj::value payload(const std::vector<uint64_t>& rules, const std::vector<std::pair<Uuid, std::string>>& objects,
                      bool state) {
        // The payload holds ruleUuids as strings, objects as {uuid, type} pairs, and state: true
        // asks to put the objects into the rules, false to take them out.
        bj::array ruleUuids, objs;
        for (uint64_t r : rules) ruleUuids.push_back(bj::value(ruleUuid(r).str()));
        for (const auto& [uuid, type] : objects) objs.push_back(bj::object{{"uuid", uuid.str()}, {"type", type}});
        return bj::object{{"ruleUuids", ruleUuids}, {"objects", objs}, {"state", state}};
    }

    rq::Result update(const bj::value& p, const std::vector<types::Rule>& rules) {
        return rq::RuleObjectsUpdate_tx(tx(), &p, client_, person_, rules);
    }

    std::vector<std::string> ruleEvents(uint64_t objectId) {
        std::vector<std::string> out;
        // Each entry reads "EVENT ruleId", in the order the events were written.
        for (const auto& row : query("SELECT event, ruleId FROM object_event WHERE objectId = ? AND type = 'rule' "
                                     "ORDER BY id",
                                     {objectId}))
            out.push_back(row[0].str() + " " + std::to_string(row[1].u64()));
        return out;
    }
    std::set<uint64_t> rulesOf(uint64_t objectId) {
        return ids("SELECT ruleId FROM object_rule WHERE objectId = ?", {objectId});
    }
    uint64_t idOf(const Uuid& uuid) { return query("SELECT id FROM object WHERE uuid = ?", {uuid}).at(0)[0].u64(); }

    uint64_t person_ = 0, client_ = 0, ruleA_ = 0, ruleB_ = 0, ruleC_ = 0;
};

TEST_F(RuleObjectTest, RefusedRequests) {
    const uint64_t foreign = addObject("file", "active");
    assign(foreign, ruleC_);
    const Uuid fresh = Uuid::newRandom().first;
    const std::vector<types::Rule> aRead3 = {sessionRule(ruleA_, 3)};
    const std::vector<types::Rule> aManage = {sessionRule(ruleA_, 7), sessionRule(ruleB_, 3)};
    // Committing keeps foreign through the rollback that follows each case.
    commit();
    begin();
    struct Case {
        std::string name;
        bj::value payload;
        std::vector<types::Rule> rules;
        std::string error;
    };
    // aManage has A at 7 but B only at 3, so naming B is refused, and so is naming C, which the
    // session lacks. foreign is only in C, outside every managed rule. A bad type in the second
    // object is refused even after a valid first object.
    const std::vector<Case> cases = {
        {"rights 3 on the named rule", payload({ruleA_}, {{fresh, "url"}}, true), aRead3, "access denied"},
        {"managing nothing", payload({ruleA_}, {{fresh, "url"}}, true), {}, "access denied"},
        {"one named rule only writable", payload({ruleA_, ruleB_}, {{fresh, "url"}}, true), aManage, "access denied"},
        {"a rule the session does not have", payload({ruleA_, ruleC_}, {{fresh, "url"}}, true), aManage,
         "access denied"},
        {"an existing object outside the managed rules", payload({ruleA_}, {{objectUuid(foreign), "file"}}, true),
         aManage, "access denied"},
        {"no objects", payload({ruleA_}, {}, true), aManage, "invalid request"},
        {"no rules", payload({}, {{fresh, "url"}}, true), aManage, "invalid request"},
        {"unknown type after a good object",
         payload({ruleA_}, {{Uuid::newRandom().first, "url"}, {fresh, "folder"}}, true), aManage,
         "bad object type 'folder'"},
        {"missing type", payload({ruleA_}, {{fresh, ""}}, true), aManage, "bad object type ''"},
        {"objects not a list", json(R"({"ruleUuids":[],"objects":{"uuid":"x"}})"), aManage,
         "cannot decode 'objects': expected an array"},
    };
    for (const auto& c : cases) {
        auto [result, err] = update(c.payload, c.rules);
        // Error messages are compared word for word, and a refused request returns a null result.
        EXPECT_EQ(err.message(), c.error) << c.name;
        EXPECT_TRUE(result.is_null()) << c.name;
        rollback();
        begin();
        // Nothing of a refused request is kept.
        EXPECT_EQ(count("SELECT COUNT(*) FROM object"), 1u) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM object_event"), 0u) << c.name;
    }

    // A missing payload is also refused with a null result.
    auto [result, err] = rq::RuleObjectsUpdate_tx(tx(), nullptr, client_, person_, aManage);
    EXPECT_TRUE(err);
    EXPECT_TRUE(result.is_null());
}

// Each new uuid becomes an object of the given type, assigned to both named rules with an ADDED
// event per rule and a CREATED object event, all recorded with the person and the client. The
// answer lists the objects in request order with status 'active' for url and pack and 'created'
// for file.
TEST_F(RuleObjectTest, NewObjectsAreCreatedAssignedAndAnswered) {
    const Uuid url = Uuid::newRandom().first, file = Uuid::newRandom().first, pack = Uuid::newRandom().first;
    const std::vector<types::Rule> rules = {sessionRule(ruleA_, 7), sessionRule(ruleB_, 7)};
    auto [result, err] = update(payload({ruleA_, ruleB_}, {{url, "url"}, {file, "file"}, {pack, "pack"}}, true), rules);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text(result), R"({"objectsEnabled":[{"uuid":")" + url.str() + R"(","status":"active"},{"uuid":")" +
                                file.str() + R"(","status":"created"},{"uuid":")" + pack.str() +
                                R"(","status":"active"}]})");

    for (const auto& [uuid, type] : std::vector<std::pair<Uuid, std::string>>{{url, "url"}, {file, "file"}, {pack, "pack"}}) {
        const uint64_t id = idOf(uuid);
        auto row = query("SELECT status, type, packId FROM object WHERE id = ?", {id}).at(0);
        // Visible only once the creator's own creation event arrives.
        EXPECT_EQ(row[0].str(), "created") << type;
        EXPECT_EQ(row[1].str(), type);
        EXPECT_TRUE(row[2].isNull());
        EXPECT_EQ(rulesOf(id), (std::set<uint64_t>{ruleA_, ruleB_})) << type;
        EXPECT_EQ(ruleEvents(id), (std::vector<std::string>{"ADDED " + std::to_string(ruleA_),
                                                             "ADDED " + std::to_string(ruleB_)}))
            << type;
        EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ? AND type = 'rule' AND personId = ? "
                        "AND clientId = ?",
                        {id, person_, client_}),
                  2u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ? AND type = 'object' "
                        "AND event = 'CREATED' AND personId = ? AND clientId = ?",
                        {id, person_, client_}),
                  1u)
            << type;
    }
}

// Naming a deleted pack with state true recovers the pack and its member instead of inserting a
// new object. Only the pack appears in objectsEnabled; the already active url is left out. A
// single sync log entry reports the change.
TEST_F(RuleObjectTest, NamingADeletedObjectRecoversItWithItsPack) {
    const uint64_t pack = addObject("pack", "active");
    const uint64_t member = addObject("file", "active", pack);
    const uint64_t active = addObject("url", "active");
    assign(pack, ruleA_);
    assign(active, ruleA_);
    ASSERT_FALSE(object::SetActiveState_tx(tx(), pack, person_, false));

    auto [result, err] =
        update(payload({ruleA_}, {{objectUuid(pack), "pack"}, {objectUuid(active), "url"}}, true), managesAll());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text(result), R"({"objectsEnabled":[{"uuid":")" + objectUuid(pack).str() + R"(","status":"active"}]})");
    EXPECT_EQ(status(pack), "active");
    EXPECT_EQ(status(member), "active");
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE event = 'RECOVERED' AND objectId = ?", {pack}), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE event = 'RECOVERED' AND objectId = ?", {member}), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE event = 'RECOVERED'"), 2u);
    EXPECT_EQ(logMessages(log::srcSync),
              (std::vector<std::string>{"insertion of known but deleted object attempted for ID " +
                                        std::to_string(pack) + ", recovering instead"}));
}

// Only rule B, the one the object lacks, gets an assignment and an ADDED event, and the answer
// lists no objects. Repeating the request with the rules in another order writes nothing more.
TEST_F(RuleObjectTest, AddingToRulesItIsPartlyInWritesOnlyTheMissingAssignment) {
    const uint64_t id = addObject("file", "active");
    assign(id, ruleA_);
    auto [result, err] = update(payload({ruleA_, ruleB_}, {{objectUuid(id), "file"}}, true), managesAll());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text(result), R"({"objectsEnabled":[]})");
    EXPECT_EQ(rulesOf(id), (std::set<uint64_t>{ruleA_, ruleB_}));
    EXPECT_EQ(ruleEvents(id), (std::vector<std::string>{"ADDED " + std::to_string(ruleB_)}));

    // In all of them already: nothing at all.
    ASSERT_FALSE(update(payload({ruleB_, ruleA_}, {{objectUuid(id), "file"}}, true), managesAll()).second);
    EXPECT_EQ(ruleEvents(id).size(), 1u);
}

// Taking the object out of B and C writes REMOVED events in the order the rules were named, and it
// stays active in A.
TEST_F(RuleObjectTest, TakingOutOfSomeRulesWritesRemovedEvents) {
    const uint64_t id = addObject("url", "active");
    assign(id, ruleA_);
    assign(id, ruleB_);
    assign(id, ruleC_);
    // C is named but the object stays in A.
    ASSERT_FALSE(update(payload({ruleB_, ruleC_}, {{objectUuid(id), "url"}}, false), managesAll()).second);
    EXPECT_EQ(status(id), "active");
    EXPECT_EQ(rulesOf(id), (std::set<uint64_t>{ruleA_}));
    EXPECT_EQ(ruleEvents(id), (std::vector<std::string>{"REMOVED " + std::to_string(ruleB_),
                                                         "REMOVED " + std::to_string(ruleC_)}));
    // Naming its last rule among rules it is not in still leaves it in no
    // rule: deleted instead.
    ASSERT_FALSE(object::RulesUpdate_tx(tx(), id, {ruleB_, ruleA_, ruleC_}, client_, person_, false));
    EXPECT_EQ(status(id), "deleted");
    EXPECT_EQ(rulesOf(id), (std::set<uint64_t>{ruleA_}));
    EXPECT_EQ(ruleEvents(id).size(), 2u);
}

// When leaving out every rule the object is in would leave it in none, the rule assignments stay
// and no REMOVED event is written. An active or deleted object is soft-deleted, with a deletion
// event by the person. A 'created' object is deleted outright, together with its assignments and
// events. A rule named twice changes nothing.
TEST_F(RuleObjectTest, TakingOutOfAllRulesDeletesInstead) {
    struct Case {
        std::string name;
        std::string status;
        std::vector<uint64_t> named;
        std::string statusAfter;  // "(gone)" when deleted outright
    };
    const std::vector<Case> cases = {
        {"active object", "active", {ruleA_, ruleB_}, "deleted"},
        {"created object", "created", {ruleB_, ruleA_}, "(gone)"},
        {"deleted object", "deleted", {ruleA_, ruleB_}, "deleted"},
        {"a rule named twice", "active", {ruleA_, ruleB_, ruleA_}, "deleted"},
    };
    for (const auto& c : cases) {
        const uint64_t id = addObject("file", c.status);
        assign(id, ruleA_);
        assign(id, ruleB_);
        addEvent(id, person_, "name", "CHANGED", "x");
        commit();
        begin();
        ASSERT_FALSE(object::RulesUpdate_tx(tx(), id, c.named, client_, person_, false)) << c.name;
        EXPECT_EQ(status(id), c.statusAfter) << c.name;
        EXPECT_EQ(ruleEvents(id).size(), 0u) << c.name;
        if (c.statusAfter == "(gone)") {
            EXPECT_EQ(rulesOf(id).size(), 0u) << c.name;
            EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {id}), 0u) << c.name;
        } else {
            // It keeps its rules and gets a deletion event.
            EXPECT_EQ(rulesOf(id), (std::set<uint64_t>{ruleA_, ruleB_})) << c.name;
            EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE uuid = ? AND personId = ?",
                            {objectUuid(id), person_}),
                      1u)
                << c.name;
        }
        // Each case writes its own log entry, so the newest one is checked.
        EXPECT_EQ(logMessages(log::srcSync).back(),
                  "removal of all object rules attempted for ID " + std::to_string(id) + ", deleting instead")
            << c.name;
    }
}

// Only objects whose single rule is the one asked for are returned, deleted ones included. shared
// is also in B, so it is missing from A's list, and B has no object of its own.
TEST_F(RuleObjectTest, ObjectsOnlyInOneRule) {
    const uint64_t only = addObject("file", "active");
    const uint64_t deletedOnly = addObject("url", "deleted");
    const uint64_t shared = addObject("file", "active");
    assign(only, ruleA_);
    assign(deletedOnly, ruleA_);
    assign(shared, ruleA_);
    assign(shared, ruleB_);

    auto [inA, err] = rq::getObjectIdsAssignedToOnlyThisRule(tx(), ruleA_);
    ASSERT_FALSE(err) << err.message();
    // Compared as sets, because the order of the result is not asserted.
    EXPECT_EQ(std::set<uint64_t>(inA.begin(), inA.end()), (std::set<uint64_t>{only, deletedOnly}));

    auto [inB, berr] = rq::getObjectIdsAssignedToOnlyThisRule(tx(), ruleB_);
    ASSERT_FALSE(berr);
    EXPECT_TRUE(inB.empty());
}

}  // namespace
}  // namespace duvaza::objects_test
