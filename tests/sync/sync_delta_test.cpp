/*
 * Checks the delta side of a synchronisation, one function per test. ObjectsDelete_tx applies
 * deletions a person sends, ObjectsLostRetrieve_tx finds objects a person can no longer read, and
 * GetDeletions_tx gathers the deletions of a window. RetrievePeople_tx and RetrieveRules_tx return
 * changed records. Each test writes its rows straight into the fixture's transaction, calls the
 * function with that transaction, then checks rows, returned lists and sync log messages. Windows
 * are a start and an end date, and the tests pin the start as inclusive and the end as exclusive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync/sync.h"
#include "sync_fixture.h"

namespace duvaza::sync {
namespace {

using testing::newUuid;

class DeltaTest : public testing::SyncFixture {
protected:
    // Fails the test if the lookup reports an error, then sorts, so expectations built with
    // sorted() match whatever order the query returns.
    std::vector<Uuid> lost(uint64_t personId, int64_t start, int64_t end) {
        auto [uuids, err] = ObjectsLostRetrieve_tx(*tx_, personId, start, end);
        EXPECT_FALSE(err) << err.message();
        std::sort(uuids.begin(), uuids.end());
        return uuids;
    }
    // Takes its argument by value, so a braced list can be sorted in place and compared with the
    // result of lost().
    std::vector<Uuid> sorted(std::vector<Uuid> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // Writes a "rule"/"REMOVED" event dated date for ruleId, with a NULL meta value, as person id
    // 1. The positional initialiser follows the field order of EventRow, so reordering that struct
    // changes what this writes.
    void removedFromRule(uint64_t objectId, uint64_t ruleId, int64_t date) {
        EventRow e{"rule", "REMOVED", date, ruleId, 0, 0, true, "", 0};
        addEvent(objectId, 1, e);
    }
};

TEST_F(DeltaTest, DeletionsAreAppliedThroughAnyWritableRuleAndCountedOtherwise) {
    uint64_t me = addPerson("Ann");
    uint64_t w1 = addRule("w1"), w2 = addRule("w2"), ro = addRule("ro");
    uint64_t inTwo = addObject("url");  // writable through w2 only; also in a read-only rule
    assign(inTwo, ro);
    assign(inTwo, w2);
    uint64_t readOnly = addObject("url");
    assign(readOnly, ro);
    uint64_t created = addObject("file", "created");  // the status before is not checked
    assign(created, w1);
    uint64_t pack = addObject("pack");
    assign(pack, w1);
    uint64_t member = addObject("url", "active", pack);
    assign(member, ro);  // members follow their pack whatever their rules

    // The five UUIDs include a random one that matches no object, and readOnly, reachable only
    // through ro, which is not in the writable list. Those two are the ignored ones and the other
    // three are applied. member is not sent and is deleted through its pack.
    ASSERT_FALSE(ObjectsDelete_tx(*tx_, me, {w1, w2},
                                  {objectUuid(inTwo), newUuid(), objectUuid(readOnly), objectUuid(created),
                                   objectUuid(pack)}));
    struct Want {
        uint64_t id;
        std::string status;
        bool deletionEvent;
    };
    // Each expected row gives the final status and whether exactly one deletion_event row exists
    // for the object and me.
    for (const auto& w : std::vector<Want>{{inTwo, "deleted", true},
                                           {readOnly, "active", false},
                                           {created, "deleted", true},
                                           {pack, "deleted", true},
                                           {member, "deleted", true}}) {
        SCOPED_TRACE(w.id);
        EXPECT_EQ(status(w.id), w.status);
        EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE uuid = ? AND entity = 'object' AND personId = ?",
                        {objectUuid(w.id), me}),
                  w.deletionEvent ? 1u : 0u);
    }
    // Only the sent UUIDs are counted: 3 applied (inTwo, created, pack) plus 2 ignored makes 5,
    // and the member deleted with its pack adds nothing.
    EXPECT_EQ(syncLog(), std::vector<std::string>{"3 object deletions were applied, 2 ignored"});

    // Deleting again renews the date and keeps the person recorded first.
    uint64_t other = addPerson("Bob");
    // Backdating the row to 5 lets the renewed date be seen as greater.
    exec("UPDATE deletion_event SET date = 5 WHERE uuid = ?", {objectUuid(inTwo)});
    ASSERT_FALSE(ObjectsDelete_tx(*tx_, other, {w2}, {objectUuid(inTwo)}));
    auto rows = query("SELECT personId, date FROM deletion_event WHERE uuid = ?", {objectUuid(inTwo)});
    ASSERT_EQ(rows.size(), 1u);
    // The row is still the only one and still names me, not other.
    EXPECT_EQ(rows[0][0].u64(), me);
    EXPECT_GT(rows[0][1].i64(), 5);

    // Nothing to delete: nothing logged.
    ASSERT_FALSE(ObjectsDelete_tx(*tx_, me, {w1}, {}));
    // One entry comes from each of the two calls above, and the empty call adds none.
    EXPECT_EQ(syncLog().size(), 2u);
}

TEST_F(DeltaTest, ObjectsOfALostRuleAreLostUnlessAnotherRuleStillReadsThem) {
    uint64_t me = addPerson("Ann");
    uint64_t lostRule = addRule("lost"), kept = addRule("kept"), earlier = addRule("earlier"),
             noRow = addRule("no row");
    // Rights 0 with change date 2000 marks lostRule as lost to me at 2000, and earlier is lost the
    // same way at 1999, while kept still gives rights 1.
    grant(lostRule, me, 0, 2000);
    grant(kept, me, 1, 100);
    grant(earlier, me, 0, 1999);

    uint64_t onlyLost = addObject("url");
    assign(onlyLost, lostRule);
    uint64_t alsoKept = addObject("url");
    assign(alsoKept, lostRule);
    assign(alsoKept, kept);
    uint64_t alsoEarlier = addObject("url", "deleted");  // status is not tested
    assign(alsoEarlier, lostRule);
    assign(alsoEarlier, earlier);
    uint64_t lostBefore = addObject("url");
    assign(lostBefore, earlier);
    uint64_t withRuleWithoutRow = addObject("url");  // the other rule has no rights row: still lost
    assign(withRuleWithoutRow, lostRule);
    assign(withRuleWithoutRow, noRow);

    // onlyLost is in lostRule only. alsoEarlier's other rule also has rights 0, and
    // withRuleWithoutRow's other rule has no rights row, so none of them is still readable.
    // alsoKept stays readable through kept, and lostBefore's loss at 1999 falls before the window.
    EXPECT_EQ(lost(me, 2000, 3000),
              sorted({objectUuid(onlyLost), objectUuid(alsoEarlier), objectUuid(withRuleWithoutRow)}));
    // The window: start inclusive, end exclusive.
    EXPECT_TRUE(lost(me, 2001, 3000).empty());
    // Now 1999 is inside and 2000 is the excluded end, so only the objects of earlier are lost:
    // lostBefore, and alsoEarlier, whose loss through lostRule does not count here.
    EXPECT_EQ(lost(me, 1000, 2000), sorted({objectUuid(lostBefore), objectUuid(alsoEarlier)}));
}

TEST_F(DeltaTest, AnObjectTakenOutOfARuleIsLostToWhoeverReadsItThroughNoRemainingRule) {
    uint64_t reader = addPerson("Ann");     // reads it through the remaining rule
    uint64_t outsider = addPerson("Bob");   // never could, is reported all the same
    uint64_t dropped = addPerson("Cy");     // read it through the removed rule only
    uint64_t removedRule = addRule("removed"), remaining = addRule("remaining");
    // All three may read the removed rule, so what makes the objects lost is the REMOVED event,
    // not a rights change.
    for (auto p : {reader, outsider, dropped}) grant(removedRule, p, 1, 100);
    grant(remaining, reader, 1, 100);
    grant(remaining, outsider, 0, 100);
    grant(remaining, dropped, 0, 100);

    uint64_t obj = addObject("url");
    assign(obj, remaining);
    removedFromRule(obj, removedRule, 2000);
    uint64_t orphan = addObject("url");  // in no rule at all any more: a deletion, not a loss
    removedFromRule(orphan, removedRule, 2000);
    uint64_t atEnd = addObject("url");
    assign(atEnd, remaining);
    removedFromRule(atEnd, removedRule, 3000);
    uint64_t added = addObject("url");
    assign(added, remaining);
    // An ADDED event in the window is not a removal, so added is not lost until its rule's rights
    // change below.
    EventRow addedEv{"rule", "ADDED", 2000, remaining, 0, 0, true, "", 0};
    addEvent(added, reader, addedEv);

    // reader still reads obj and atEnd through remaining with rights 1, and orphan, in no rule, is
    // not reported as lost to anyone.
    EXPECT_TRUE(lost(reader, 2000, 3000).empty());
    EXPECT_EQ(lost(outsider, 2000, 3000), std::vector<Uuid>{objectUuid(obj)});
    EXPECT_EQ(lost(dropped, 2000, 3000), std::vector<Uuid>{objectUuid(obj)});
    // atEnd's removal at 3000 counts only once the end moves to 3001.
    EXPECT_EQ(lost(dropped, 2000, 3001), sorted({objectUuid(obj), objectUuid(atEnd)}));

    // Found both ways at once (its remaining rule dropped to 0 in the
    // window too), an object is reported once.
    exec("UPDATE rule_effect SET changeDate = 2500 WHERE ruleId = ? AND personId = ?", {remaining, dropped});
    EXPECT_EQ(lost(dropped, 2000, 3000), sorted({objectUuid(obj), objectUuid(atEnd), objectUuid(added)}));
}

TEST_F(DeltaTest, DeletionsOfTheWindowFollowTheLostObjects) {
    uint64_t me = addPerson("Ann");
    uint64_t r = addRule("r");
    grant(r, me, 0, 2000);
    uint64_t lostObj = addObject("url");
    assign(lostObj, r);

    const Uuid atStart = newUuid(), inside = newUuid(), atEnd = newUuid(), before = newUuid(), ruleGone = newUuid();
    addDeletion(atStart, "object", 2000);
    addDeletion(ruleGone, "rule", 2500);
    addDeletion(inside, "object", 2999, 77);  // any person's deletion, readable or not
    addDeletion(atEnd, "object", 3000);
    addDeletion(before, "object", 1999);

    // One entry placed before the call shows that results are appended after existing ones.
    std::vector<types::Deletion> deletions{{newUuid(), "kept"}};
    ASSERT_FALSE(GetDeletions_tx(*tx_, me, deletions, 2000, 3000));
    // 5 = the kept entry, the lost object of r, and the three rows dated 2000, 2500 and 2999. The
    // rows at 3000 and 1999 fall outside the window.
    ASSERT_EQ(deletions.size(), 5u);
    EXPECT_EQ(deletions[0].Entity, "kept");  // the list is appended to
    // The lost object is expected straight after the earlier entries, ahead of the deletion rows,
    // whose order is not checked and is therefore sorted below.
    EXPECT_EQ(deletions[1].Uuid_, objectUuid(lostObj));
    EXPECT_EQ(deletions[1].Entity, "object");
    std::vector<std::pair<Uuid, std::string>> rest;
    for (size_t i = 2; i < deletions.size(); ++i) rest.emplace_back(deletions[i].Uuid_, deletions[i].Entity);
    std::sort(rest.begin(), rest.end());
    std::vector<std::pair<Uuid, std::string>> want = {{atStart, "object"}, {ruleGone, "rule"}, {inside, "object"}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rest, want);
}

TEST_F(DeltaTest, PeopleAndRulesChangedInTheWindow) {
    // Change dates 1999, 2000, 3000 and 2999 against the window [2000, 3000) leave the second and
    // fourth person.
    uint64_t me = addPerson("Ann", 1999);
    uint64_t other = addPerson("Bob", 2000, false);  // inactive people are sent too
    addPerson("Cy", 3000);
    uint64_t dee = addPerson("Dee", 2999);

    std::vector<types::Person> people;
    ASSERT_FALSE(RetrievePeople_tx(*tx_, me, people, 2000, 3000));
    ASSERT_EQ(people.size(), 2u);
    // The test expects other before dee, and the surname that addPerson builds from the forename.
    EXPECT_EQ(people[0].Uuid_, personUuid(other));
    EXPECT_EQ(people[0].Forename, "Bob");
    EXPECT_EQ(people[0].Surname, "Bobson");
    EXPECT_EQ(people[1].Uuid_, personUuid(dee));
    EXPECT_EQ(syncLog(), std::vector<std::string>{"2 changed people records were returned"});

    uint64_t gained = addRule("gained"), dropped = addRule("dropped"), old = addRule("old"), late = addRule("late");
    // Only me's rule_effect rows dated 2000 to 2999 count: gained at 2000 and dropped at 2999. old
    // at 1999 and late at 3000 fall outside, and other's row on old is not me's.
    grant(gained, me, 3, 2000, true);
    grant(dropped, me, 0, 2999);
    grant(old, me, 7, 1999);
    grant(late, me, 1, 3000);
    grant(old, other, 1, 2500);  // someone else's change

    std::vector<types::RuleSync> rules;
    ASSERT_FALSE(RetrieveRules_tx(*tx_, me, rules, 2000, 3000));
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].Uuid_, ruleUuid(gained));
    EXPECT_EQ(rules[0].Name, "gained");
    // Rights are those of the rule_effect row, including 0 for the rule that was dropped.
    EXPECT_EQ(rules[0].Rights, 3);
    EXPECT_EQ(rules[1].Uuid_, ruleUuid(dropped));
    EXPECT_EQ(rules[1].Name, "dropped");
    EXPECT_EQ(rules[1].Rights, 0);
    EXPECT_EQ(syncLog().back(), "2 changed rule records were returned");

    // Empty windows append nothing; people are logged only when some were
    // appended, rules whenever the list holds any.
    ASSERT_FALSE(RetrievePeople_tx(*tx_, me, people, 5000, 6000));
    ASSERT_FALSE(RetrieveRules_tx(*tx_, me, rules, 5000, 6000));
    EXPECT_EQ(rules.size(), 2u);
    EXPECT_EQ(people.size(), 2u);
    // Three entries: people and rules from the first window, and a second rules entry because the
    // list still holds the two earlier records.
    EXPECT_EQ(syncLog().size(), 3u);
    EXPECT_EQ(syncLog().back(), "2 changed rule records were returned");
}

}  // namespace
}  // namespace duvaza::sync
