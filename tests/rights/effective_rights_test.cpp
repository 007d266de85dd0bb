/*
 * Exercises the rule rights code against a test database. Grants to people and to groups are
 * written through the rule, person and request functions, and the resulting rule_effect rows are
 * read back and compared with the expected rights, newAccess flags and change dates. The
 * RightsTest fixture opens one transaction per test. Its helpers insert bare rows, read
 * rule_effect, age rows to marker values and trigger a full recomputation. Tests age the rows
 * before a change, so any row that still holds the markers afterwards is known to be unwritten.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "handlers/request/request.h"
#include "person/person.h"
#include "rule/rule.h"
#include "support/testdb.h"
#include "tools/tools.h"

namespace duvaza::rule {
namespace {

// One rule_effect row as read back. The defaults only show up in map entries that operator[]
// creates for a missing key.
struct effectRow {
    uint64_t newAccess = 0;
    int64_t rights = 0;
    int64_t changeDate = 0;
};

// A fresh database with an open transaction; everything runs inside it and
// is rolled back at the end.
class RightsTest : public ::testing::Test {
protected:
    // Starts the transaction every helper uses. A fatal failure here makes gtest skip the test
    // body.
    void SetUp() override {
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        tx_ = std::move(tx);
    }

    // ASSERT_FALSE only returns from this helper. The failure is recorded, but the calling test
    // keeps running after a failed statement.
    void exec(const std::string& sql, const db::Params& params = {}) {
        auto [r, err] = tx_->exec(sql, params);
        ASSERT_FALSE(err) << sql << ": " << err.message();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
    db::Rows query(const std::string& sql, const db::Params& params = {}) {
        auto [rows, err] = tx_->query(sql, params);
        EXPECT_FALSE(err) << sql << ": " << err.message();
        return rows;
    }

    // Rows inserted without recomputing, like a bare set-up of the tables.
    uint64_t addPerson(const std::string& forename) {
        // The person is active, not an admin, has surname Test and changeDate 1. No rule_effect
        // rows exist for it until something recomputes.
        auto [r, err] = tx_->exec(
            "INSERT INTO person (uuid, forename, surname, active, admin, changeDate) VALUES (?, ?, 'Test', 1, 0, 1)",
            {Uuid::newRandom().first, forename});
        EXPECT_FALSE(err) << err.message();
        return r.lastId;
    }
    // Adds a rule with a fresh random uuid and no grants. Like addPerson, it leaves rule_effect
    // untouched.
    uint64_t addRule(const std::string& name) {
        auto [r, err] = tx_->exec("INSERT INTO rule (uuid, name) VALUES (?, ?)", {Uuid::newRandom().first, name});
        EXPECT_FALSE(err) << err.message();
        return r.lastId;
    }
    // Links each given person through person_group directly, so this membership never triggers a
    // recomputation.
    uint64_t addGroup(const std::string& name, const std::vector<uint64_t>& members) {
        auto [r, err] = tx_->exec("INSERT INTO .group (name) VALUES (?)", {name});
        EXPECT_FALSE(err) << err.message();
        for (uint64_t p : members) exec("INSERT INTO person_group (personId, groupId) VALUES (?, ?)", {p, r.lastId});
        return r.lastId;
    }

    // A nullopt result means no row exists, which lets tests tell a missing pair apart from one
    // with zero rights.
    std::optional<effectRow> effect(uint64_t ruleId, uint64_t personId) {
        auto rows = query("SELECT newAccess, rights, changeDate FROM rule_effect WHERE ruleId = ? AND personId = ?",
                          {ruleId, personId});
        if (rows.empty()) return std::nullopt;
        return effectRow{rows[0][0].u64(), rows[0][1].i64(), rows[0][2].i64()};
    }

    // Every row of rule_effect, keyed by (ruleId, personId).
    std::map<std::pair<uint64_t, uint64_t>, effectRow> allEffects() {
        std::map<std::pair<uint64_t, uint64_t>, effectRow> out;
        for (const auto& r : query("SELECT ruleId, personId, newAccess, rights, changeDate FROM rule_effect"))
            out[{r[0].u64(), r[1].u64()}] = effectRow{r[2].u64(), r[3].i64(), r[4].i64()};
        return out;
    }

    // Marks every row as old so that a write shows in changeDate and newAccess.
    void ageEffects() { exec("UPDATE rule_effect SET changeDate = 1000, newAccess = 9"); }

    // Recomputes rule_effect over the current grants. Tests call it after writing the tables
    // directly.
    void recompute() {
        Error err = UpdateEffectiveRights_tx(*tx_);
        ASSERT_FALSE(err) << err.message();
    }

    // Declared before tx_, so tx_ is destroyed first, while the test database still exists.
    testsupport::TestDb db_;
    std::unique_ptr<db::Tx> tx_;
};

// Each input is paired with its stored value: 2 becomes 3, 4 to 6 become 7, and the sampled values
// above 7 (8, 255 and UINT64_MAX) all become 1.
TEST(FixRightsTest, NormalisesToTheFourStoredValues) {
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 7}, {5, 7}, {6, 7}, {7, 7}, {8, 1}, {255, 1}, {UINT64_MAX, 1},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(FixRights(in), want) << in;
}

TEST_F(RightsTest, GrantsAreStoredNormalisedAndReplacedAsAWhole) {
    // Both kinds of grant take the same ten pairs, so one table of stored values checks the people
    // and group writes alike.
    uint64_t rule = addRule("r");
    // Ids are not checked against person or group.
    const std::vector<std::pair<uint64_t, uint64_t>> submitted = {
        {1001, 0}, {1002, 1}, {1003, 2}, {1004, 3}, {1005, 4}, {1006, 5}, {1007, 6}, {1008, 7}, {1009, 8}, {1010, 300},
    };
    // What each submitted value is stored as: for example, 1003 submitted with 2 is stored as 3,
    // and 1010 submitted with 300 is stored as 1.
    const std::map<uint64_t, int64_t> stored = {
        {1001, 0}, {1002, 1}, {1003, 3}, {1004, 3}, {1005, 7}, {1006, 7}, {1007, 7}, {1008, 7}, {1009, 1}, {1010, 1},
    };
    types::PeopleRights people(submitted.begin(), submitted.end());
    types::GroupsRights groups(submitted.begin(), submitted.end());
    ASSERT_FALSE(PeopleRightsSet_tx(*tx_, rule, people));
    ASSERT_FALSE(GroupsRightsSet_tx(*tx_, rule, groups));

    std::map<uint64_t, int64_t> gotPeople, gotGroups;
    for (const auto& r : query("SELECT personId, rights FROM rule_person WHERE ruleId = ?", {rule}))
        gotPeople[r[0].u64()] = r[1].i64();
    for (const auto& r : query("SELECT groupId, rights FROM rule_group WHERE ruleId = ?", {rule}))
        gotGroups[r[0].u64()] = r[1].i64();
    EXPECT_EQ(gotPeople, stored);
    EXPECT_EQ(gotGroups, stored);

    // A second set replaces all grants of that kind of this rule only.
    uint64_t other = addRule("other");
    // The other rule's grant is set first; replacing this rule's group grants afterwards must not
    // delete it.
    ASSERT_FALSE(GroupsRightsSet_tx(*tx_, other, {{1002, 3}}));
    ASSERT_FALSE(GroupsRightsSet_tx(*tx_, rule, {{1003, 1}}));
    // The expected order assumes that rule, inserted first, has the smaller id. Of rule's earlier
    // ten group rows, none is left; only 1003 remains.
    auto rows = query("SELECT ruleId, groupId, rights FROM rule_group ORDER BY ruleId");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::make_tuple(rows[0][0].u64(), rows[0][1].u64(), rows[0][2].i64()), std::make_tuple(rule, 1003ul, 1l));
    EXPECT_EQ(std::make_tuple(rows[1][0].u64(), rows[1][1].u64(), rows[1][2].i64()), std::make_tuple(other, 1002ul, 3l));
}

TEST_F(RightsTest, EffectiveRightsAreTheGreaterOfDirectAndGroupGrants) {
    // One person's grants per case. want is the larger of the direct grant and every group grant.
    struct Case {
        std::string name;
        std::optional<uint64_t> direct;
        std::vector<uint64_t> groupGrants;  // one group per value, the person in each
        int64_t want;
    };
    const std::vector<Case> cases = {
        {"direct 1, group 3", 1, {3}, 3},
        {"direct 7, group 1", 7, {1}, 7},
        {"two groups 1 and 7", std::nullopt, {1, 7}, 7},
        {"two groups 7 and 1", std::nullopt, {7, 1}, 7},
        {"direct only", 3, {}, 3},
        {"direct 0 does not lower a group grant", 0, {3}, 3},
        {"group 0 does not lower a direct grant", 1, {0}, 1},
        {"nothing granted", std::nullopt, {}, 0},
    };
    // Each case gets its own rule, person and bystander, so earlier cases cannot leak into later
    // ones.
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        uint64_t rule = addRule("rule " + std::to_string(i));
        uint64_t person = addPerson("member " + std::to_string(i));
        uint64_t bystander = addPerson("bystander " + std::to_string(i));
        types::GroupsRights groups;
        for (size_t g = 0; g < c.groupGrants.size(); ++g)
            groups[addGroup("g" + std::to_string(i) + "_" + std::to_string(g), {person})] = c.groupGrants[g];
        types::PeopleRights people;
        if (c.direct) people[person] = *c.direct;
        // Both calls recompute; the value checked is the state after the second call.
        ASSERT_FALSE(GroupsRightsSet_tx(*tx_, rule, groups));
        ASSERT_FALSE(PeopleRightsSet_tx(*tx_, rule, people));

        auto got = effect(rule, person);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rights, c.want);
        // The bystander has no grants yet still has a row with 0 rights, so setting grants writes
        // rows even for people the rule does not name.
        auto other = effect(rule, bystander);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->rights, 0);
    }
}

TEST_F(RightsTest, NewAccessAndChangeDateFollowTheChange) {
    struct Case {
        uint64_t from;
        uint64_t to;
        uint64_t newAccess;  // 9 = untouched marker
        bool written;
    };
    // newAccess becomes 1 only when rights go from 0 to above 0, becomes 0 on any other change,
    // and stays at the marker 9 when the value is unchanged. For example, 1 -> 3 writes the row
    // with newAccess 0.
    const std::vector<Case> cases = {
        {0, 3, 1, true},  {0, 1, 1, true},  {1, 3, 0, true},  {3, 0, 0, true},
        {7, 1, 0, true},  {3, 3, 9, false}, {0, 0, 9, false},
    };
    uint64_t rule = addRule("r");
    uint64_t person = addPerson("p");
    // The cases share one rule and person. Each first sets the start value and then ages the row,
    // so only the second write can change newAccess and changeDate.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        ASSERT_FALSE(PeopleRightsSet_tx(*tx_, rule, {{person, c.from}}));
        ageEffects();
        // Read before the write so changeDate can be bounded from both sides; the upper bound is
        // read afterwards.
        int64_t before = tools::GetTimeUnix();
        ASSERT_FALSE(PeopleRightsSet_tx(*tx_, rule, {{person, c.to}}));
        auto got = effect(rule, person);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rights, static_cast<int64_t>(c.to));
        EXPECT_EQ(got->newAccess, c.newAccess);
        if (c.written) {
            EXPECT_GE(got->changeDate, before);
            EXPECT_LE(got->changeDate, tools::GetTimeUnix());
        } else {
            EXPECT_EQ(got->changeDate, 1000);
        }
    }
}

TEST_F(RightsTest, NewPeopleAndRulesGetRowsWithoutRights) {
    uint64_t r1 = addRule("r1");
    uint64_t r2 = addRule("r2");
    uint64_t p1 = addPerson("p1");
    // This call recomputes all pairs, creating (r1, p1) with 3 and (r2, p1) with 0.
    ASSERT_FALSE(PeopleRightsSet_tx(*tx_, r1, {{p1, 3}}));
    ageEffects();

    int64_t before = tools::GetTimeUnix();
    // Create_tx adds a zero-rights row for every existing rule, here r1 and r2, with newAccess 0
    // and a fresh changeDate.
    auto [p2, err] = person::Create_tx(*tx_, "Ann", "Zivev", 1, 0);
    ASSERT_FALSE(err) << err.message();
    for (uint64_t r : {r1, r2}) {
        auto got = effect(r, p2);
        ASSERT_TRUE(got) << r;
        EXPECT_EQ(got->rights, 0);
        EXPECT_EQ(got->newAccess, 0u);
        EXPECT_GE(got->changeDate, before);
    }
    // The rows of the person who was there already are not written again.
    EXPECT_EQ(effect(r1, p1)->changeDate, 1000);
    EXPECT_EQ(effect(r1, p1)->rights, 3);

    // r3 is a bare insert, so only the explicit recompute gives it rows.
    uint64_t r3 = addRule("r3");
    recompute();
    for (uint64_t p : {p1, p2}) {
        auto got = effect(r3, p);
        ASSERT_TRUE(got) << p;
        EXPECT_EQ(got->rights, 0);
        EXPECT_EQ(got->newAccess, 0u);
    }
    // Three rules by two people make six rows.
    EXPECT_EQ(query("SELECT COUNT(*) FROM rule_effect")[0][0].u64(), 6u);
}

TEST_F(RightsTest, RecomputingWithNothingChangedWritesNothing) {
    uint64_t r1 = addRule("r1");
    uint64_t r2 = addRule("r2");
    uint64_t p1 = addPerson("p1");
    uint64_t p2 = addPerson("p2");
    // p2 has rights to r2 only through g, so the direct path and the group path are both covered.
    uint64_t g = addGroup("g", {p2});
    ASSERT_FALSE(PeopleRightsSet_tx(*tx_, r1, {{p1, 7}}));
    ASSERT_FALSE(GroupsRightsSet_tx(*tx_, r2, {{g, 1}}));
    ageEffects();
    auto before = allEffects();
    ASSERT_EQ(before.size(), 4u);

    // Neither a recompute nor setting the same direct grant again may touch any row, so every row
    // must keep the aged markers.
    recompute();
    ASSERT_FALSE(PeopleRightsSet_tx(*tx_, r1, {{p1, 7}}));
    EXPECT_EQ(allEffects().size(), before.size());
    for (const auto& [key, row] : allEffects()) {
        EXPECT_EQ(row.changeDate, 1000) << key.first << "/" << key.second;
        EXPECT_EQ(row.newAccess, 9u) << key.first << "/" << key.second;
        EXPECT_EQ(row.rights, before[key].rights);
    }
}

TEST_F(RightsTest, RowsOfVanishedRulesAndPeopleAreLeftAlone) {
    uint64_t r = addRule("r");
    uint64_t p = addPerson("p");
    // These rows have a rule id or person id with no matching row. A recompute neither deletes nor
    // rewrites them.
    exec("INSERT INTO rule_effect (ruleId, personId, newAccess, rights, changeDate) VALUES (?, ?, 1, 3, 77)",
         {r + 100, p});
    exec("INSERT INTO rule_effect (ruleId, personId, newAccess, rights, changeDate) VALUES (?, ?, 0, 7, 78)",
         {r, p + 100});
    recompute();
    auto goneRule = effect(r + 100, p);
    auto gonePerson = effect(r, p + 100);
    ASSERT_TRUE(goneRule);
    ASSERT_TRUE(gonePerson);
    EXPECT_EQ(std::make_tuple(goneRule->newAccess, goneRule->rights, goneRule->changeDate), std::make_tuple(1ul, 3l, 77l));
    EXPECT_EQ(std::make_tuple(gonePerson->newAccess, gonePerson->rights, gonePerson->changeDate),
              std::make_tuple(0ul, 7l, 78l));
    // The real pair still gets its own row from the same recompute.
    EXPECT_TRUE(effect(r, p));
}

TEST_F(RightsTest, LosingTheOnlyGroupOrItsGrantKeepsTheRowAtZero) {
    uint64_t r = addRule("r");
    uint64_t p = addPerson("p");
    uint64_t stays = addPerson("stays");
    uint64_t g = addGroup("g", {});
    // Membership goes through the request functions rather than addGroup, so removing p later is
    // reflected in rule_effect.
    ASSERT_FALSE(handlers::request::groupMembersAdd_tx(*tx_, g, {p, stays}));
    ASSERT_FALSE(GroupsRightsSet_tx(*tx_, r, {{g, 3}}));
    EXPECT_EQ(effect(r, p)->rights, 3);
    ageEffects();

    // p loses its only source of rights. Its row stays, with 0 rights and a fresh changeDate,
    // while the row of stays is not rewritten.
    ASSERT_FALSE(handlers::request::groupMembersRemove_tx(*tx_, g, {p}));
    auto got = effect(r, p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rights, 0);
    EXPECT_EQ(got->newAccess, 0u);
    EXPECT_NE(got->changeDate, 1000);
    EXPECT_EQ(effect(r, stays)->rights, 3);
    EXPECT_EQ(effect(r, stays)->changeDate, 1000);

    // An empty map takes the group's grant away from the remaining member.
    ASSERT_FALSE(GroupsRightsSet_tx(*tx_, r, {}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM rule_group WHERE ruleId = ?", {r})[0][0].u64(), 0u);
    // stays had rights only through g, so its rights drop from 3 to 0.
    EXPECT_EQ(effect(r, stays)->rights, 0);
}

// Many pairs, written in several batches, checked against the grants folded
// by the database itself; then a mixed set of changes.
TEST_F(RightsTest, LargeRecomputationMatchesTheGrantsAndMarksOnlyChanges) {
    // 41 rules by 29 people give 1189 pairs.
    std::vector<uint64_t> rules, people, groups;
    for (int i = 0; i < 41; ++i) rules.push_back(addRule("rule " + std::to_string(i)));
    for (int i = 0; i < 29; ++i) people.push_back(addPerson("person " + std::to_string(i)));
    // Group i holds the people whose index p satisfies (p + i) % 3 == 0. Group 0 holds indexes 0,
    // 3, 6 and so on, and group 3 has the same members.
    for (int i = 0; i < 5; ++i) {
        std::vector<uint64_t> members;
        for (size_t p = 0; p < people.size(); ++p)
            if ((p + static_cast<size_t>(i)) % 3 == 0) members.push_back(people[p]);
        groups.push_back(addGroup("group " + std::to_string(i), members));
    }
    const uint64_t values[] = {0, 1, 3, 7};
    // All grants replaced at once, then one recomputation: every pair goes
    // from its first value straight to its second.
    auto grant = [&](unsigned seed) {
        // Direct deletes and inserts bypass the Set functions, so nothing is recomputed until the
        // end of the lambda.
        exec("DELETE FROM rule_group");
        exec("DELETE FROM rule_person");
        for (size_t r = 0; r < rules.size(); ++r) {
            // Since 7 ≡ 3 mod 4, the condition holds only when r + i is a multiple of 4. Every
            // group grant therefore gets values[seed]: 0 in the first round and 1 in the second.
            for (size_t i = 0; i < groups.size(); ++i)
                if ((r * 7 + i * 3) % 4 == 0)
                    exec("INSERT INTO rule_group (ruleId, groupId, rights) VALUES (?, ?, ?)",
                         {rules[r], groups[i], values[(r + i + seed) % 4]});
            // A group that does not exist grants nobody anything.
            exec("INSERT INTO rule_group (ruleId, groupId, rights) VALUES (?, 999999, 7)", {rules[r]});
            // For example, with seed 0, rule 0 grants person 0 values[0] = 0 and person 6
            // values[2] = 3.
            for (size_t p = 0; p < people.size(); ++p)
                if ((r * 5 + p * 11 + seed) % 6 == 0)
                    exec("INSERT INTO rule_person (ruleId, personId, rights) VALUES (?, ?, ?)",
                         {rules[r], people[p], values[(r * 3 + p + seed) % 4]});
        }
        recompute();
    };
    // The folding as one statement over all pairs.
    auto expected = [&]() {
        // For each pair this takes the direct grant or 0, then the highest grant of any group the
        // person is in or 0, and keeps the larger. Group 999999 has no members, so it adds
        // nothing.
        std::map<std::pair<uint64_t, uint64_t>, int64_t> out;
        for (const auto& row : query(
                 "SELECT r.id, p.id, IFNULL((SELECT rights FROM rule_person WHERE ruleId = r.id AND personId = p.id),0) "
                 "AS pRights, IFNULL((SELECT MAX(rights) FROM rule_group WHERE ruleId = r.id AND groupId IN (SELECT "
                 "groupId FROM person_group WHERE personId = p.id)),0) AS gRights FROM rule AS r, person AS p"))
            out[{row[0].u64(), row[1].u64()}] = std::max(row[2].i64(), row[3].i64());
        return out;
    };

    grant(0);
    auto first = expected();
    auto got = allEffects();
    // Every pair has a row after the first recompute, although the bare inserts created none.
    ASSERT_EQ(got.size(), rules.size() * people.size());
    size_t granted = 0;
    for (const auto& [key, rights] : first) {
        EXPECT_EQ(got[key].rights, rights) << key.first << "/" << key.second;
        if (rights > 0) ++granted;
    }
    // Guards against a grant pattern that leaves nearly everything at 0 and so checks little.
    EXPECT_GT(granted, 50u);

    ageEffects();
    int64_t before = tools::GetTimeUnix();
    grant(1);
    auto second = expected();
    got = allEffects();
    ASSERT_EQ(got.size(), rules.size() * people.size());
    size_t gained = 0, lost = 0, altered = 0;
    for (const auto& [key, rights] : second) {
        SCOPED_TRACE(std::to_string(key.first) + "/" + std::to_string(key.second));
        const auto& row = got[key];
        EXPECT_EQ(row.rights, rights);
        // A pair with the same value in both rounds must not be written. Any other pair must carry
        // a new changeDate, and newAccess 1 only if it had 0 before.
        if (rights == first[key]) {
            EXPECT_EQ(row.changeDate, 1000);
            EXPECT_EQ(row.newAccess, 9u);
        } else {
            // Changes are counted as gained from 0, lost to 0, or moved between two nonzero
            // values.
            if (first[key] == 0) ++gained;
            else if (rights == 0) ++lost;
            else ++altered;
            EXPECT_GE(row.changeDate, before);
            EXPECT_EQ(row.newAccess, first[key] == 0 ? 1u : 0u);
        }
    }
    // Every kind of change occurs often enough to matter.
    EXPECT_GT(gained, 20u);
    EXPECT_GT(lost, 20u);
    EXPECT_GT(altered, 20u);
}

// Requests that change grants of both kinds, or members added and removed,
// at once: every pair goes from its state before the request straight to
// the one after it, so a gain from no access is new access even when both
// changes grant something.
TEST_F(RightsTest, CombinedChangesOfOneRequestCountFromTheStateBeforeIt) {
    namespace rq = handlers::request;
    const uint64_t both = addPerson("both");      // in the group and granted directly
    const uint64_t member = addPerson("member");  // in the group only
    const uint64_t steady = addPerson("steady");  // granted directly, unchanged
    const uint64_t outside = addPerson("outside");
    const uint64_t joiner = addPerson("joiner");
    const uint64_t g = addGroup("g", {both, member});
    // JSON object keys must be strings, so ids used as keys of the rights maps are quoted.
    auto id = [](uint64_t v) { return "\"" + std::to_string(v) + "\""; };
    // Parses the text, passes the handler the address of the parsed value and returns its result.
    // An error is recorded without stopping the test.
    auto run = [&](rq::Result (*handler)(db::Tx&, rq::Payload), const std::string& json) {
        const boost::json::value payload = boost::json::parse(json);
        auto [result, err] = handler(*tx_, &payload);
        EXPECT_FALSE(err) << json << ": " << err.message();
        return result;
    };
    struct Want {
        uint64_t person;
        int64_t rights;
        uint64_t newAccess;  // 9: the row was not written
    };
    uint64_t rule = 0;
    auto check = [&](const std::vector<Want>& wants) {
        for (const auto& w : wants) {
            auto got = effect(rule, w.person);
            ASSERT_TRUE(got) << w.person;
            EXPECT_EQ(got->rights, w.rights) << w.person;
            EXPECT_EQ(got->newAccess, w.newAccess) << w.person;
        }
    };

    // group g grants 1, and both and steady get 3 directly. Every person gets a row, and every
    // granted person has newAccess 1; member gets 1 through g alone.
    auto made = run(rq::RuleCreate_tx, R"({"name":"r","groupsRights":{)" + id(g) + R"(:1},"peopleRights":{)" +
                                           id(both) + ":3," + id(steady) + ":3}}");
    ASSERT_TRUE(made.is_object());
    rule = made.as_object().at("id").to_number<uint64_t>();
    check({{both, 3, 1}, {member, 1, 1}, {steady, 3, 1}, {outside, 0, 0}, {joiner, 0, 0}});

    ageEffects();
    // The update drops the direct grant of both, raises g to 7 and adds outside at 1. both goes 3
    // -> 7 and member 1 -> 7 with newAccess 0, outside goes 0 -> 1 with newAccess 1, and steady
    // and joiner are untouched.
    run(rq::RuleUpdate_tx, R"({"id":)" + std::to_string(rule) + R"(,"groupsRights":{)" + id(g) +
                               R"(:7},"peopleRights":{)" + id(steady) + ":3," + id(outside) + ":1}}");
    check({{both, 7, 0}, {member, 7, 0}, {steady, 3, 9}, {outside, 1, 1}, {joiner, 0, 9}});

    ageEffects();
    // joiner goes 0 -> 7 and counts as new access. outside goes 1 -> 7 and does not, since it
    // already had 1. member falls 7 -> 0.
    run(rq::GroupUpdate_tx, R"({"id":)" + std::to_string(g) + R"(,"memberIdsAdd":[)" + std::to_string(outside) +
                                "," + std::to_string(joiner) + R"(],"memberIdsRemove":[)" + std::to_string(member) +
                                "]}");
    check({{both, 7, 9}, {member, 0, 0}, {steady, 3, 9}, {outside, 7, 0}, {joiner, 7, 1}});
}

TEST_F(RightsTest, RenameRefusesAnotherRulesName) {
    uint64_t a = addRule("Alpha");
    uint64_t b = addRule("Beta");
    // Each case renames one id and states the expected code, error text and both names afterwards.
    // Names carry over from one case to the next.
    struct Case {
        uint64_t id;
        std::string name;
        std::string code;
        std::string error;
        std::string nameOfA, nameOfB;
    };
    // Renaming a rule to its own name succeeds. The rename of a to Gamma sticks for later cases.
    // Id b + 100 has no rule: renaming it to Delta changes nothing and reports no error, yet
    // renaming it to Gamma, which a now holds, still gives NAME_EXISTS.
    const std::vector<Case> cases = {
        {a, "Alpha", "", "", "Alpha", "Beta"},
        {a, "Beta", "NAME_EXISTS", "rule name already exists", "Alpha", "Beta"},
        {a, "Gamma", "", "", "Gamma", "Beta"},
        {b + 100, "Delta", "", "", "Gamma", "Beta"},
        {b + 100, "Gamma", "NAME_EXISTS", "rule name already exists", "Gamma", "Beta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.name);
        auto [code, err] = UpdateName_tx(*tx_, c.id, c.name);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(err.message(), c.error);
        EXPECT_EQ(query("SELECT name FROM rule WHERE id = ?", {a})[0][0].str(), c.nameOfA);
        EXPECT_EQ(query("SELECT name FROM rule WHERE id = ?", {b})[0][0].str(), c.nameOfB);
    }
}

}  // namespace
}  // namespace duvaza::rule
