/*
 * Tests the people and group request handlers against a test database, calling each handler
 * directly with a parsed JSON payload. Each test runs inside one transaction held by the fixture,
 * so handlers, helpers and checks all see the same uncommitted rows. The checks read tables such
 * as person, person_group and rule_effect back with SQL, and compare answers by exact key order
 * through serialization. The rollback test is the only one that commits, and it reopens a
 * transaction with begin() after each commit or rollback.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "handlers/request/request.h"
#include "person/person.h"
#include "rule/rule.h"
#include "support/testdb.h"
#include "tools/tools.h"

namespace duvaza::handlers::request {
namespace {

// bj::parse without an error code throws on malformed text, so a bad literal in a case aborts the
// test instead of reaching a handler.
bj::value json(std::string_view text) { return bj::parse(text); }

// Keeps the object's own key order, which lets tests assert the exact shape and order of an
// answer; as_object throws if the value is not an object.
std::vector<std::string> keys(const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

// Helpers all go through tx_, so every row they create or read lives in the fixture's current
// transaction.
class PeopleGroupsTest : public ::testing::Test {
protected:
    void SetUp() override { begin(); }

    // Called from SetUp and again after commit or rollback; the ASSERT here only returns from
    // begin, so a failure leaves tx_ unchanged while the test goes on.
    void begin() {
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        tx_ = std::move(tx);
    }

    // A failing statement is recorded as a non-fatal failure and its rows are still returned, so
    // callers must cope with an empty result.
    db::Rows query(const std::string& sql, const db::Params& params = {}) {
        auto [rows, err] = tx_->query(sql, params);
        EXPECT_FALSE(err) << sql << ": " << err.message();
        return rows;
    }
    // Indexes the first row without checking, so it is only meant for statements such as COUNT(*)
    // that always return one row.
    uint64_t count(const std::string& sql, const db::Params& params = {}) { return query(sql, params)[0][0].u64(); }

    uint64_t createPerson(const std::string& forename, const std::string& surname) {
        auto [id, err] = person::Create_tx(*tx_, forename, surname, 1, 0);
        EXPECT_FALSE(err) << err.message();
        return id;
    }
    // memberIdsAdd is always sent, as an empty array when no members are given; a non-object
    // answer yields 0 as the id.
    uint64_t createGroup(const std::string& name, const std::vector<uint64_t>& members = {}) {
        bj::object p{{"name", name}};
        bj::array a;
        for (uint64_t m : members) a.push_back(m);
        p["memberIdsAdd"] = std::move(a);
        bj::value payload = p;
        auto [res, err] = GroupCreate_tx(*tx_, &payload);
        EXPECT_FALSE(err) << err.message();
        return res.is_object() ? res.at("id").to_number<uint64_t>() : 0;
    }
    std::set<uint64_t> members(uint64_t groupId) {
        std::set<uint64_t> out;
        for (const auto& r : query("SELECT personId FROM person_group WHERE groupId = ?", {groupId}))
            out.insert(r[0].u64());
        return out;
    }
    // Returns -1 when no rule_effect row exists, so a missing row is told apart from a row holding
    // rights 0.
    int64_t rights(uint64_t ruleId, uint64_t personId) {
        auto rows = query("SELECT rights FROM rule_effect WHERE ruleId = ? AND personId = ?", {ruleId, personId});
        return rows.empty() ? -1 : rows[0][0].i64();
    }
    // Inserts the rule straight into the table with a random UUID and returns the id reported by
    // the insert.
    uint64_t addRule(const std::string& name) {
        auto [r, err] = tx_->exec("INSERT INTO rule (uuid, name) VALUES (?, ?)", {Uuid::newRandom().first, name});
        EXPECT_FALSE(err) << err.message();
        return r.lastId;
    }

    testsupport::TestDb db_;
    std::unique_ptr<db::Tx> tx_;
};

// ---- person ----

TEST_F(PeopleGroupsTest, PersonCreateMakesAnActivePersonWithRowsForEveryRule) {
    uint64_t rule = addRule("r");
    // The payload carries id 77 to show that a client-chosen id is ignored on create.
    bj::value payload = json(R"({"Admin":1,"forename":"Ann","surname":"Zivev","id":77})");
    // Taken before the call so that changeDate can be checked as not earlier than the request.
    int64_t before = tools::GetTimeUnix();
    auto [res, err] = PersonCreate_tx(*tx_, &payload);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(keys(res), std::vector<std::string>{"id"});
    uint64_t id = res.at("id").as_uint64();
    EXPECT_NE(id, 77u);

    auto rows = query("SELECT uuid, forename, surname, active, admin, changeDate FROM person WHERE id = ?", {id});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0][0].uuid().isNil());
    EXPECT_EQ(rows[0][1].str(), "Ann");
    EXPECT_EQ(rows[0][2].str(), "Zivev");
    EXPECT_EQ(rows[0][3].u64(), 1u);
    EXPECT_EQ(rows[0][4].u64(), 1u);
    EXPECT_GE(rows[0][5].i64(), before);
    // Creating a person adds no client rows, but it does add a rule_effect row with rights 0 for
    // each existing rule.
    EXPECT_EQ(count("SELECT COUNT(*) FROM client WHERE personId = ?", {id}), 0u);
    EXPECT_EQ(rights(rule, id), 0);
}

TEST_F(PeopleGroupsTest, PersonRequestsRefuseMissingOrUnreadableInputs) {
    uint64_t ann = createPerson("Ann", "Zivev");
    struct Case {
        std::string name;
        Result (*handler)(db::Tx&, Payload);
        std::optional<std::string> payload;  // nullopt: no payload at all
        std::string error;                   // empty: only "some error"
    };
    const std::string id = std::to_string(ann);
    const std::vector<Case> cases = {
        {"create without payload", PersonCreate_tx, std::nullopt, "unexpected end of JSON input"},
        {"create without forename", PersonCreate_tx, R"({"surname":"X"})", "missing inputs"},
        {"create without surname", PersonCreate_tx, R"({"forename":"X","surname":""})", "missing inputs"},
        {"create with null payload", PersonCreate_tx, "null", "missing inputs"},
        {"create with a number as name", PersonCreate_tx, R"({"forename":5,"surname":"X"})", ""},
        {"create with a text as admin", PersonCreate_tx, R"({"forename":"X","surname":"Y","admin":"1"})", ""},
        {"create with an array payload", PersonCreate_tx, "[]", ""},
        {"update without id", PersonUpdate_tx, R"({"forename":"X","surname":"Y"})", "missing inputs"},
        {"update without forename", PersonUpdate_tx, R"({"id":)" + id + R"(,"surname":"Y"})", "missing inputs"},
        {"update without surname", PersonUpdate_tx, R"({"id":)" + id + R"(,"forename":"X"})", "missing inputs"},
        {"update without payload", PersonUpdate_tx, std::nullopt, "unexpected end of JSON input"},
        {"update with a negative id", PersonUpdate_tx, R"({"id":-1,"forename":"X","surname":"Y"})", ""},
    };
    // A nullopt payload is passed as a null pointer, which the handlers report as "unexpected end
    // of JSON input"; a JSON null is a present payload and gives "missing inputs" instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bj::value payload = c.payload ? json(*c.payload) : bj::value();
        auto [res, err] = c.handler(*tx_, c.payload ? &payload : nullptr);
        ASSERT_TRUE(err);
        if (!c.error.empty()) {
            EXPECT_EQ(err.message(), c.error);
        }
        EXPECT_TRUE(res.is_null());
    }
    // After every refused request only Ann exists and her forename is unchanged, so no case wrote
    // anything before failing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person"), 1u);
    EXPECT_EQ(query("SELECT forename FROM person WHERE id = ?", {ann})[0][0].str(), "Ann");
}

TEST_F(PeopleGroupsTest, PersonUpdateChangesDataAndDateButNotRights) {
    uint64_t rule = addRule("r");
    uint64_t ann = createPerson("Ann", "Zivev");
    // Ann is granted rights 3 directly, so the update can be checked for leaving computed rights
    // alone.
    ASSERT_FALSE(rule::PeopleRightsSet_tx(*tx_, rule, {{ann, 3}}));
    // Setting every changeDate to 5 makes the refreshed date after the update clearly
    // distinguishable.
    ASSERT_FALSE(tx_->exec("UPDATE person SET changeDate = 5").second);

    bj::value payload = json(R"({"id":)" + std::to_string(ann) + R"(,"active":0,"admin":1,"forename":"Anna","surname":"Z"})");
    int64_t before = tools::GetTimeUnix();
    auto [res, err] = PersonUpdate_tx(*tx_, &payload);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(bj::serialize(res), "{}");
    auto row = query("SELECT forename, surname, active, admin, changeDate FROM person WHERE id = ?", {ann})[0];
    EXPECT_EQ(row[0].str(), "Anna");
    EXPECT_EQ(row[1].str(), "Z");
    EXPECT_EQ(row[2].u64(), 0u);
    EXPECT_EQ(row[3].u64(), 1u);
    EXPECT_GE(row[4].i64(), before);
    EXPECT_EQ(rights(rule, ann), 3);  // an inactive person keeps the computed rights

    // An id that names nobody changes nothing and succeeds.
    bj::value nobody = json(R"({"id":999999,"forename":"X","surname":"Y"})");
    // An update naming a missing id reports no error and creates no person.
    EXPECT_FALSE(PersonUpdate_tx(*tx_, &nobody).second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person"), 1u);
}

// The search matches "forename surname" case-insensitively: "ann" finds Ann, Annabel and Cyd
// Annsen, and "l Sm" spans the space in "Annabel Smith". total stays 0 unless "total":true is
// sent, and otherwise counts every match regardless of paging. With limit 2 that gives 2 people
// but a total of 4, and limit 3 with offset 2 gives the last 2 people.
TEST_F(PeopleGroupsTest, PersonRetrieveSearchesPagesAndCounts) {
    uint64_t ann = createPerson("Ann", "Zivev");
    uint64_t anna = createPerson("Annabel", "Smith");
    uint64_t bob = createPerson("Bob", "Smith");
    uint64_t cyd = createPerson("Cyd", "Annsen");
    // Cyd is inactive so that activeOnly can drop him: "ann" with activeOnly gives 2 matches
    // instead of 3.
    ASSERT_FALSE(tx_->exec("UPDATE person SET active = 0 WHERE id = ?", {cyd}).second);
    // Devices of Ann: two, one of them connected at 500 and one at 900.
    for (auto [name, date] : {std::pair{"laptop", 500}, std::pair{"desk", 900}})
        ASSERT_FALSE(tx_->exec("INSERT INTO client (uuid, personId, name, secret, connectDate) VALUES (?, ?, ?, 's', ?)",
                               {Uuid::newRandom().first, ann, name, date})
                         .second);
    // Bob has a device that never connected.
    ASSERT_FALSE(tx_->exec("INSERT INTO client (uuid, personId, name, token, tokenValid, secret) "
                           "VALUES (?, ?, 'phone', 't', 1, 's')",
                           {Uuid::newRandom().first, bob})
                     .second);

    struct Case {
        std::string payload;
        std::set<uint64_t> ids;
        uint64_t total;
        size_t size;  // number of people answered (when ids is empty and paging decides)
    };
    const std::string annId = std::to_string(ann);
    const std::vector<Case> cases = {
        {"{}", {ann, anna, bob, cyd}, 0, 4},
        {R"({"byString":"Ann Zi"})", {ann}, 0, 1},  // forename and surname joined by a space
        {R"({"byString":"ann","total":true})", {ann, anna, cyd}, 3, 3},
        {R"({"byString":"ann","activeOnly":true,"total":true})", {ann, anna}, 2, 2},
        {R"({"byString":"l Sm"})", {anna}, 0, 1},
        {R"({"byString":"A%v"})", {ann}, 0, 1},  // LIKE wildcards of the search text stay wildcards
        {R"({"id":)" + annId + R"(,"total":true})", {ann}, 1, 1},
        {R"({"byString":"nobody","total":true})", {}, 0, 0},
        {R"({"limit":2,"total":true})", {}, 4, 2},
        {R"({"limit":10,"total":true})", {ann, anna, bob, cyd}, 4, 4},
        {R"({"limit":3,"offset":2,"total":true})", {}, 4, 2},
        {R"({"offset":2,"total":true})", {}, 4, 0},  // LIMIT 0 OFFSET 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        bj::value payload = json(c.payload);
        auto [res, err] = PersonRetrieve_tx(*tx_, &payload);
        ASSERT_FALSE(err) << err.message();
        // Both keys are present in every answer, including when no total was requested.
        EXPECT_EQ(keys(res), (std::vector<std::string>{"people", "total"}));
        const auto& people = res.at("people").as_array();
        EXPECT_EQ(people.size(), c.size);
        if (!c.ids.empty()) {
            std::set<uint64_t> got;
            for (const auto& p : people) got.insert(p.at("id").to_number<uint64_t>());
            EXPECT_EQ(got, c.ids);
        }
        EXPECT_EQ(res.at("total").to_number<uint64_t>(), c.total);
    }

    // Details: device counts and the latest connection; zeros without them.
    bj::value withDetails = json(R"({"details":true})");
    bj::value without = json("{}");
    auto [detailed, derr] = PersonRetrieve_tx(*tx_, &withDetails);
    ASSERT_FALSE(derr) << derr.message();
    auto [plain, perr] = PersonRetrieve_tx(*tx_, &without);
    ASSERT_FALSE(perr) << perr.message();
    struct Want {
        uint64_t countClients, connectDate;
    };
    // Ann has two devices, so her connectDate is the later 900; Bob's only device never connected,
    // so his is 0, as for people without devices.
    std::map<uint64_t, Want> want = {{ann, {2, 900}}, {anna, {0, 0}}, {bob, {1, 0}}, {cyd, {0, 0}}};
    for (const auto& p : detailed.at("people").as_array()) {
        uint64_t id = p.at("id").to_number<uint64_t>();
        SCOPED_TRACE(id);
        EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "active", "admin", "forename", "surname", "countClients",
                                                     "connectDate"}));
        EXPECT_EQ(p.at("countClients").to_number<uint64_t>(), want[id].countClients);
        EXPECT_EQ(p.at("connectDate").to_number<uint64_t>(), want[id].connectDate);
        EXPECT_EQ(p.at("active").to_number<uint64_t>(), id == cyd ? 0u : 1u);
    }
    // Without details the two fields are still sent, both as 0.
    for (const auto& p : plain.at("people").as_array()) {
        EXPECT_EQ(p.at("countClients").to_number<uint64_t>(), 0u);
        EXPECT_EQ(p.at("connectDate").to_number<uint64_t>(), 0u);
    }
}

// ---- group ----

TEST_F(PeopleGroupsTest, GroupCreateAddsMembersAndRecomputes) {
    uint64_t rule = addRule("r");
    uint64_t ann = createPerson("Ann", "Zivev");
    uint64_t bob = createPerson("Bob", "Smith");
    uint64_t first = createGroup("first");
    // Rights are granted to the id the next group will receive, first + 1, before that group
    // exists; this relies on group ids rising by one.
    ASSERT_FALSE(rule::GroupsRightsSet_tx(*tx_, rule, {{first + 1, 3}}));  // the next group's id
    // Ann is not yet in any group, so her row still shows 0.
    EXPECT_EQ(rights(rule, ann), 0);

    bj::value payload = json(R"({"name":"second","memberIdsAdd":[)" + std::to_string(ann) + "]}");
    auto [res, err] = GroupCreate_tx(*tx_, &payload);
    ASSERT_FALSE(err) << err.message();
    // A successful create answers with an empty error text followed by the new id.
    EXPECT_EQ(bj::serialize(res), R"({"error":"","id":)" + std::to_string(first + 1) + "}");
    EXPECT_EQ(members(first + 1), std::set<uint64_t>{ann});
    // Creating the group with Ann as a member recomputes rule_effect, lifting her to 3 while Bob
    // stays at 0.
    EXPECT_EQ(rights(rule, ann), 3);
    EXPECT_EQ(rights(rule, bob), 0);
}

// A taken name is reported both as an error message and as NAME_EXISTS in the answer, with id 0 on
// create. Missing inputs give a null answer, an update to the group's own name is accepted, and an
// empty name leaves the old name in place.
TEST_F(PeopleGroupsTest, GroupNamesMustBeFreeAndPresent) {
    uint64_t alpha = createGroup("Alpha");
    uint64_t beta = createGroup("Beta");
    const std::string a = std::to_string(alpha);
    struct Case {
        std::string name;
        Result (*handler)(db::Tx&, Payload);
        std::string payload;
        std::string error;
        std::string answer;  // serialised; "null" for none
    };
    const std::vector<Case> cases = {
        {"create taken", GroupCreate_tx, R"({"name":"Beta"})", "group name already exists",
         R"({"error":"NAME_EXISTS","id":0})"},
        {"create without name", GroupCreate_tx, R"({"memberIdsAdd":[]})", "missing inputs", "null"},
        {"update to another's name", GroupUpdate_tx, R"({"id":)" + a + R"(,"name":"Beta"})",
         "group name already exists", R"({"error":"NAME_EXISTS"})"},
        {"update without id", GroupUpdate_tx, R"({"name":"Gamma"})", "missing inputs", "null"},
        {"update to its own name", GroupUpdate_tx, R"({"id":)" + a + R"(,"name":"Alpha"})", "", R"({"error":""})"},
        {"update with empty name keeps it", GroupUpdate_tx, R"({"id":)" + a + R"(,"name":""})", "", R"({"error":""})"},
        {"create new", GroupCreate_tx, R"({"name":"Gamma"})", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bj::value payload = json(c.payload);
        auto [res, err] = c.handler(*tx_, &payload);
        // Compared even on success, where the message is empty.
        EXPECT_EQ(err.message(), c.error);
        if (!c.answer.empty()) {
            EXPECT_EQ(bj::serialize(res), c.answer);
        }
    }
    // Exactly three groups remain: only "create new" added a row, and neither refused nor
    // empty-name updates renamed Alpha.
    auto rows = query("SELECT id, name FROM .group ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][1].str(), "Alpha");
    EXPECT_EQ(rows[1][1].str(), "Beta");
    EXPECT_EQ(rows[1][0].u64(), beta);
    EXPECT_EQ(rows[2][1].str(), "Gamma");

    // A rename to a free name is applied.
    bj::value rename = json(R"({"id":)" + a + R"(,"name":"Omega"})");
    ASSERT_FALSE(GroupUpdate_tx(*tx_, &rename).second);
    EXPECT_EQ(query("SELECT name FROM .group WHERE id = ?", {alpha})[0][0].str(), "Omega");
}

TEST_F(PeopleGroupsTest, MemberStepsRefuseInvalidLists) {
    uint64_t ann = createPerson("Ann", "Zivev");
    uint64_t bob = createPerson("Bob", "Smith");
    uint64_t cyd = createPerson("Cyd", "Annsen");
    uint64_t g = createGroup("g", {ann});
    struct Case {
        std::string name;
        bool add;
        std::vector<uint64_t> ids;
        std::string error;
    };
    // A duplicate id in either list gives the same error as an unknown id, while adding an
    // existing member or removing a non-member each has its own message.
    const std::vector<Case> cases = {
        {"add unknown person", true, {bob, 999999}, "found invalid IDs in table ID check"},
        {"add one person twice", true, {bob, bob}, "found invalid IDs in table ID check"},
        {"add a member again", true, {bob, ann}, "some members to add were already assigned to group"},
        {"remove unknown person", false, {999999}, "found invalid IDs in table ID check"},
        {"remove a non-member", false, {ann, cyd}, "not all members to remove are members of this group"},
        {"remove one member twice", false, {ann, ann}, "found invalid IDs in table ID check"},
        {"add nothing", true, {}, ""},
        {"remove nothing", false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error err = c.add ? groupMembersAdd_tx(*tx_, g, c.ids) : groupMembersRemove_tx(*tx_, g, c.ids);
        EXPECT_EQ(err.message(), c.error);
        // Membership stays exactly {Ann} after every case, so a refused list changes nothing and
        // an empty list is a no-op that succeeds.
        EXPECT_EQ(members(g), std::set<uint64_t>{ann});
    }

    // The same person added and removed in one update ends outside.
    bj::value both = json(R"({"id":)" + std::to_string(g) + R"(,"memberIdsAdd":[)" + std::to_string(bob) +
                          R"(],"memberIdsRemove":[)" + std::to_string(bob) + "]}");
    auto [res, err] = GroupUpdate_tx(*tx_, &both);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(members(g), std::set<uint64_t>{ann});

    // A non-numeric member id makes the update fail.
    bj::value badType = json(R"({"id":1,"memberIdsAdd":["x"]})");
    EXPECT_TRUE(GroupUpdate_tx(*tx_, &badType).second);
}

TEST_F(PeopleGroupsTest, AFailedMemberStepLeavesNothingAfterRollback) {
    uint64_t ann = createPerson("Ann", "Zivev");
    uint64_t g = createGroup("kept", {ann});
    // Committing makes Ann and the "kept" group survive the rollbacks below; a new transaction is
    // opened for the cases.
    ASSERT_FALSE(tx_->commit());
    begin();

    struct Case {
        std::string name;
        Result (*handler)(db::Tx&, Payload);
        std::string payload;
        std::string error;
    };
    const std::string a = std::to_string(ann);
    const std::vector<Case> cases = {
        {"create with an unknown member", GroupCreate_tx, R"({"name":"new","memberIdsAdd":[)" + a + ",999999]}",
         "found invalid IDs in table ID check"},
        {"rename then add a member twice", GroupUpdate_tx,
         R"({"id":)" + std::to_string(g) + R"(,"name":"renamed","memberIdsAdd":[)" + a + "]}",
         "some members to add were already assigned to group"},
        {"remove a non-member after renaming", GroupUpdate_tx,
         R"({"id":)" + std::to_string(g) + R"(,"name":"renamed","memberIdsRemove":[)" + a + ",999999]}",
         "found invalid IDs in table ID check"},
    };
    // Each case ends with a rollback and a fresh transaction, after which only "kept" and its
    // single membership remain. Whatever the handler wrote before its member step failed, such as
    // a rename or a new group row, is discarded by the caller's rollback.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bj::value payload = json(c.payload);
        auto [res, err] = c.handler(*tx_, &payload);
        EXPECT_EQ(err.message(), c.error);
        ASSERT_FALSE(tx_->rollback());
        begin();
        auto rows = query("SELECT id, name FROM .group");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][1].str(), "kept");
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_group"), 1u);
    }
}

TEST_F(PeopleGroupsTest, GroupDeleteTakesItsGrantsAway) {
    uint64_t rule = addRule("r");
    uint64_t ann = createPerson("Ann", "Zivev");
    uint64_t bob = createPerson("Bob", "Smith");
    uint64_t g = createGroup("g", {ann, bob});
    uint64_t other = createGroup("other", {bob});
    // Bob belongs to both groups and the combined result for him is 7.
    ASSERT_FALSE(rule::GroupsRightsSet_tx(*tx_, rule, {{g, 7}, {other, 1}}));
    EXPECT_EQ(rights(rule, ann), 7);
    EXPECT_EQ(rights(rule, bob), 7);

    bj::value payload = json(R"({"id":)" + std::to_string(g) + "}");
    auto [res, err] = GroupDelete_tx(*tx_, &payload);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(bj::serialize(res), "{}");
    EXPECT_EQ(count("SELECT COUNT(*) FROM .group WHERE id = ?", {g}), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_group WHERE groupId = ?", {g}), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule_group WHERE groupId = ?", {g}), 0u);
    // Once the group is gone Ann keeps a row but with rights 0, and Bob falls back to the 1 from
    // "other".
    EXPECT_EQ(rights(rule, ann), 0);
    EXPECT_EQ(rights(rule, bob), 1);

    // Deleting an id that does not exist succeeds and leaves other groups' members untouched.
    bj::value nothing = json(R"({"id":999999})");
    EXPECT_FALSE(GroupDelete_tx(*tx_, &nothing).second);
    EXPECT_EQ(members(other), std::set<uint64_t>{bob});
}

// With "list" every group is returned with memberCount, ignoring byString and id. With byString
// only matching groups come back and memberCount stays 0. With id alone one group is returned with
// its members' id, forename and surname.
TEST_F(PeopleGroupsTest, GroupRetrieveInItsThreeModes) {
    uint64_t ann = createPerson("Ann", "Zivev");
    uint64_t bob = createPerson("Bob", "Smith");
    uint64_t red = createGroup("Red team", {ann, bob});
    uint64_t blue = createGroup("Blue team", {bob});
    uint64_t empty = createGroup("Empty");

    auto retrieve = [&](const std::string& text) {
        bj::value payload = json(text);
        return GroupRetrieve_tx(*tx_, &payload);
    };
    // (id → memberCount) of an answer; members must be empty.
    auto listed = [](const bj::value& res) {
        std::map<uint64_t, uint64_t> out;
        for (const auto& g : res.at("groups").as_array()) {
            EXPECT_EQ(keys(g), (std::vector<std::string>{"id", "name", "members", "memberCount"}));
            EXPECT_TRUE(g.at("members").as_array().empty());
            out[g.at("id").to_number<uint64_t>()] = g.at("memberCount").to_number<uint64_t>();
        }
        return out;
    };

    auto [all, lerr] = retrieve(R"({"list":true,"byString":"Red","id":1})");
    ASSERT_FALSE(lerr) << lerr.message();
    EXPECT_EQ(listed(all), (std::map<uint64_t, uint64_t>{{red, 2}, {blue, 1}, {empty, 0}}));

    auto [found, serr] = retrieve(R"({"byString":"team","id":1})");
    ASSERT_FALSE(serr) << serr.message();
    EXPECT_EQ(listed(found), (std::map<uint64_t, uint64_t>{{red, 0}, {blue, 0}}));
    // A search with no match answers with an empty groups array, not an error.
    auto [none, nerr] = retrieve(R"({"byString":"nothing"})");
    ASSERT_FALSE(nerr);
    EXPECT_EQ(bj::serialize(none), R"({"groups":[]})");

    auto [one, ierr] = retrieve(R"({"id":)" + std::to_string(red) + "}");
    ASSERT_FALSE(ierr) << ierr.message();
    const auto& groups = one.at("groups").as_array();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].at("name").as_string(), "Red team");
    EXPECT_EQ(groups[0].at("memberCount").to_number<uint64_t>(), 2u);
    std::map<uint64_t, std::string> names;
    for (const auto& m : groups[0].at("members").as_array()) {
        EXPECT_EQ(keys(m), (std::vector<std::string>{"id", "forename", "surname"}));
        names[m.at("id").to_number<uint64_t>()] =
            std::string(m.at("forename").as_string()) + " " + std::string(m.at("surname").as_string());
    }
    EXPECT_EQ(names, (std::map<uint64_t, std::string>{{ann, "Ann Zivev"}, {bob, "Bob Smith"}}));

    auto [emptyOne, eerr] = retrieve(R"({"id":)" + std::to_string(empty) + "}");
    ASSERT_FALSE(eerr);
    EXPECT_EQ(emptyOne.at("groups").as_array()[0].at("memberCount").to_number<uint64_t>(), 0u);

    // An unknown id gives a no-rows error rather than an empty list, and a missing payload gives
    // the JSON end-of-input error.
    auto [missing, merr] = retrieve(R"({"id":999999})");
    EXPECT_TRUE(merr.isNoRows()) << merr.message();
    auto [absent, aerr] = GroupRetrieve_tx(*tx_, nullptr);
    EXPECT_EQ(aerr.message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace duvaza::handlers::request
