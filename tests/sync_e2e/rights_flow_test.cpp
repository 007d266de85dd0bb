// Rights and their changes as clients see them, end to end: deletions with
// and without write rights, lost rules and objects, newly granted rules,
// deleted rules, and the rule lists of connected sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "sync_e2e/sync_flow.h"

namespace synce2e {
namespace {

// Nudges are spaced a quarter of their 10 seconds apart.
class RightsFlowTest : public SyncFlowTest {
protected:
    // The base setup is kept and only the time scale changes; server->scaled in the last test
    // converts waits with it.
    testsupport::ServerSetup setup() override {
        testsupport::ServerSetup s = SyncFlowTest::setup();
        s.timeScale = "0.25";
        return s;
    }
};

// The entity is checked as well, so that a rule deletion with the same UUID does not count as an
// object echo.
bool echoed(const bj::object& response, const Uuid& uuid) {
    for (const auto& d : response.at("payload").at("deletions").as_array())
        if (text(d.at("uuid")) == uuid.str() && text(d.at("entity")) == "object") return true;
    return false;
}

TEST_F(RightsFlowTest, DeletionsAreAppliedWithWriteRightsAndEchoedOnlyToWriters) {
    Member ann = join("Ann", "Lind"), bob = join("Bob", "Berg"), cyd = join("Cyd", "Sand"), dan = join("Dan", "Holm"),
           eve = join("Eve", "Moor");
    // Within Team, Ann manages (7), Cyd writes (3), and Bob and Dan only read (1). Dan writes only
    // in Side, and Eve is in no rule.
    const uint64_t team = createRule("Team", {{ann.id, 7}, {bob.id, 1}, {cyd.id, 3}, {dan.id, 1}});
    createRule("Side", {{dan.id, 3}});
    const Uuid link = createObject(ann, {ruleUuid(team)}, "url");
    // These three sync now, so their later syncs show only what changes afterwards.
    for (Member* m : {&ann, &bob, &eve}) sync(*m);

    struct Case {
        Member* who;
        bool applied;
        bool echoed;
        std::string log;
    };
    // No object has this UUID. It is sent beside the real one, counts as ignored, and is echoed
    // exactly when the real one is.
    const Uuid unknown = newUuid();
    // The cases run in order against one object. Bob and Dan leave it active, so Cyd's deletion is
    // the first that applies, logged as 1 applied and 1 ignored (the unknown UUID).
    const std::vector<Case> cases = {
        {&bob, false, false, ""},  // reads only: neither applied nor answered
        {&dan, false, true, "0 object deletions were applied, 2 ignored"},  // writes another rule only
        {&cyd, true, true, "1 object deletions were applied, 1 ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who->client->personUuid);
        auto res = syncRaw(*c.who, bj::object{{"syncDate", 1}, {"objectUuidsDeleted", bj::array{link.str(), unknown.str()}}});
        ASSERT_EQ(text(res["result"]), "EXEC_OK") << bj::serialize(res);
        EXPECT_EQ(status(link), c.applied ? "deleted" : "active");
        EXPECT_EQ(echoed(res, link), c.echoed);
        EXPECT_EQ(echoed(res, unknown), c.echoed);
        // Bob's case has no log line to look for.
        if (!c.log.empty()) {
            auto log = server->logMessages("sync");
            EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end()) << c.log;
        }
    }
    // Only Cyd's deletion is recorded, under his person id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE uuid = ? AND personId = ?", {link, cyd.id}), 1u);

    // Every client learns of the deletion, also one that could never read
    // the object.
    tick();
    // Eve never read the object and still gets the deletion. The unknown UUID reaches nobody as a
    // deletion.
    for (Member* m : {&ann, &bob, &eve}) {
        auto got = sync(*m);
        EXPECT_TRUE(got.deleted(link)) << m->client->personUuid;
        EXPECT_FALSE(got.deleted(unknown));
    }
}

TEST_F(RightsFlowTest, ARuleDroppingToNoRightsSendsItWithRightsZeroAndTheObjectsNoOtherRuleReads) {
    Member ann = join("Ann", "Lind"), bob = join("Bob", "Berg");
    // Bob reads through both rules. only is in Team alone; both is in each.
    const uint64_t team = createRule("Team", {{ann.id, 7}, {bob.id, 1}});
    const uint64_t other = createRule("Other", {{ann.id, 7}, {bob.id, 1}});
    const Uuid teamUuid = ruleUuid(team), otherUuid = ruleUuid(other);
    const Uuid only = createObject(ann, {teamUuid}, "url");
    const Uuid both = createObject(ann, {teamUuid, otherUuid}, "url");
    tick();
    auto first = sync(bob);
    EXPECT_EQ(first.eventTypes(only), (std::vector<std::string>{"object CREATED", "rule ADDED"}));
    // both carries one "rule ADDED" event for each rule it is in.
    EXPECT_EQ(first.eventTypes(both), (std::vector<std::string>{"object CREATED", "rule ADDED", "rule ADDED"}));
    EXPECT_EQ(first.ruleRights(teamUuid), 1);
    EXPECT_EQ(first.ruleRights(otherUuid), 1);

    // Team now lists Ann only, so Bob's rights in it drop to 0.
    updateRule(team, {{ann.id, 7}});
    tick();
    auto lost = sync(bob);
    EXPECT_EQ(lost.ruleRights(teamUuid), 0);
    EXPECT_EQ(lost.ruleRights(otherUuid), std::nullopt);  // unchanged rights are not sent
    // only was readable to Bob through Team alone, so it reaches him as a deletion; both still
    // reads through Other.
    EXPECT_TRUE(lost.deleted(only));
    EXPECT_FALSE(lost.deleted(both));
    EXPECT_EQ(status(only), "active");  // lost to Bob, not deleted

    // Bob's session reads through the remaining rule only.
    sync(ann, bj::object{{"objectEvents", eventMap({{only, {up("name", "CHANGED", "hidden")}},
                                                    {both, {up("name", "CHANGED", "seen")}}})}});
    // The name change to only must not reach Bob, while the one to both does.
    auto later = sync(bob);
    EXPECT_EQ(later.events.count(only.str()), 0u);
    EXPECT_EQ(later.eventTypes(both), std::vector<std::string>{"name CHANGED"});
}

TEST_F(RightsFlowTest, AnObjectTakenOutOfOneRuleIsLostOnlyToThoseWhoReadItThroughNoRemainingRule) {
    Member ann = join("Ann", "Lind"), bob = join("Bob", "Berg"), cyd = join("Cyd", "Sand"), eve = join("Eve", "Moor");
    const uint64_t team = createRule("Team", {{ann.id, 7}, {bob.id, 1}});
    // Cyd reads only through Other; Eve is in no rule.
    const uint64_t other = createRule("Other", {{ann.id, 7}, {bob.id, 1}, {cyd.id, 1}});
    const Uuid teamUuid = ruleUuid(team), otherUuid = ruleUuid(other);
    const Uuid shared = createObject(ann, {teamUuid, otherUuid}, "url");
    tick();
    for (Member* m : {&ann, &bob, &cyd, &eve}) sync(*m);

    // false takes shared out of Other and leaves it in Team.
    auto removed = assign(ann, {otherUuid}, {{shared, "url"}}, false);
    ASSERT_EQ(text(removed["result"]), "UPDATE_OK") << bj::serialize(removed);
    EXPECT_EQ(status(shared), "active");
    tick();

    // Bob still reads shared through Team, so he gets a single "rule REMOVED" event naming Other
    // instead of a deletion.
    auto bobGot = sync(bob);
    EXPECT_FALSE(bobGot.deleted(shared));
    ASSERT_EQ(bobGot.eventTypes(shared), std::vector<std::string>{"rule REMOVED"});
    EXPECT_EQ(text(bobGot.events[shared.str()][0].at("ruleUuid")), otherUuid.str());
    // Cyd read shared only through Other, so it comes to him as a deletion and with no events.
    auto cydGot = sync(cyd);
    EXPECT_TRUE(cydGot.deleted(shared));
    EXPECT_EQ(cydGot.events.count(shared.str()), 0u);
    // Also whoever never read it: no remaining rule lets them.
    EXPECT_TRUE(sync(eve).deleted(shared));
    // Ann keeps shared through Team.
    EXPECT_FALSE(sync(ann).deleted(shared));
}

TEST_F(RightsFlowTest, ANewlyGrantedRuleBringsTheWholeHistoryOfItsObjectsOnce) {
    Member ann = join("Ann", "Lind"), dan = join("Dan", "Holm");
    const uint64_t team = createRule("Team", {{ann.id, 7}});
    const Uuid teamUuid = ruleUuid(team);
    const Uuid link = createObject(ann, {teamUuid}, "url");
    sync(ann, bj::object{{"objectEvents", eventMap({{link, {up("name", "CHANGED", "Old name")}}})}});
    tick();
    // Dan is in no rule yet, so nothing comes to him, not even the name change made above.
    auto before = sync(dan);
    EXPECT_EQ(before.eventCount(), 0u);

    updateRule(team, {{ann.id, 7}, {dan.id, 1}});
    tick();
    // Adding Dan with 1 sends the rule and the object's events from its creation, including the
    // name change made before the grant.
    auto granted = sync(dan);
    EXPECT_EQ(granted.ruleRights(teamUuid), 1);
    EXPECT_EQ(granted.eventTypes(link), (std::vector<std::string>{"object CREATED", "rule ADDED", "name CHANGED"}));
    // The history comes with the grant only.
    EXPECT_EQ(sync(dan).eventCount(), 0u);
}

TEST_F(RightsFlowTest, ADeletedRuleReachesClientsAsARuleDeletionAndTakesTheObjectsOnlyInIt) {
    Member ann = join("Ann", "Lind"), bob = join("Bob", "Berg");
    const uint64_t temp = createRule("Temp", {{ann.id, 7}, {bob.id, 1}});
    const uint64_t team = createRule("Team", {{ann.id, 7}, {bob.id, 1}});
    const Uuid tempUuid = ruleUuid(temp), teamUuid = ruleUuid(team);
    const Uuid solo = createObject(ann, {tempUuid}, "url");
    const Uuid shared = createObject(ann, {tempUuid, teamUuid}, "url");
    tick();
    sync(bob);

    // temp is the rule's id, not its UUID. Objects only in Temp go outright, shared loses Temp
    // from its rules, and Temp's rule events are removed.
    auto res = adminCall("rule", "DELETE", bj::object{{"id", temp}});
    ASSERT_EQ(text(res["result"]), "DELETE_OK") << bj::serialize(res);
    EXPECT_EQ(status(solo), "(none)");
    EXPECT_EQ(status(shared), "active");
    // shared keeps one rule, Team.
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_rule WHERE objectId = ?", {objectId(shared)}), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE ruleId = ?", {temp}), 0u);
    tick();

    auto got = sync(bob);
    // The rule itself arrives as a deletion with entity "rule".
    EXPECT_TRUE(got.deleted(tempUuid, "rule"));
    EXPECT_TRUE(got.deleted(solo));
    EXPECT_FALSE(got.deleted(shared));
    // The remaining rule still carries the shared object to Bob.
    sync(ann, bj::object{{"objectEvents", eventMap({{shared, {up("name", "CHANGED", "still here")}}})}});
    EXPECT_EQ(sync(bob).eventTypes(shared), std::vector<std::string>{"name CHANGED"});
}

TEST_F(RightsFlowTest, SessionRuleListsFollowARuleUpdateWithANudge) {
    Member ann = join("Ann", "Lind");
    // Team exists before Bob joins, so his session starts with no rule.
    const uint64_t team = createRule("Team", {{ann.id, 7}});
    const Uuid teamUuid = ruleUuid(team);
    Member bob = join("Bob", "Berg");
    // The login's nudge is consumed here, so the final wait can only be satisfied by a later one.
    ASSERT_TRUE(bob.client->waitSyncUpdate(std::chrono::seconds(5)));  // the login's nudge
    const Uuid link = newUuid();
    // Bob is in no rule, so he cannot assign an object to Team.
    EXPECT_EQ(text(assign(bob, {teamUuid}, {{link, "url"}}, true)["result"]), "UPDATE_FAIL");
    sync(bob);
    // The log is searched for the line the server writes when a session has no access.
    auto log = server->logMessages("sync");
    EXPECT_NE(std::find(log.begin(), log.end(), "no access permissions, finishing request early"), log.end());

    // Bob is given 7 in Team, the same as Ann.
    updateRule(team, {{ann.id, 7}, {bob.id, 7}});
    // The reload has happened before the answer: Bob manages the rule now.
    auto created = assign(bob, {teamUuid}, {{link, "url"}}, true);
    EXPECT_EQ(text(created["result"]), "UPDATE_OK") << bj::serialize(created);
    tick();
    auto got = sync(bob);
    // Team is the only rule in Bob's list, now with rights 7.
    ASSERT_EQ(got.rules.size(), 1u);
    EXPECT_EQ(text(got.rules[0].at("name")), "Team");
    EXPECT_EQ(got.ruleRights(teamUuid), 7);
    // The reload nudges the connection (the change loop is quiet here), at
    // most one nudge in 10 seconds of the server's time.
    EXPECT_TRUE(bob.client->waitSyncUpdate(server->scaled(std::chrono::seconds(12))));
}

}  // namespace
}  // namespace synce2e
