/*
 * Runs whole sync requests through Sync_tx for one person with a client, a writable rule W and a
 * readable rule R. Each test checks the JSON response, the rows stored and the sync log lines. A
 * request is JSON text parsed by run, or a raw payload given to runValue, and the read and write
 * rule id lists can be narrowed per call to model sessions with fewer rights. The tests pin the
 * order of response members, paging of events by objectEventUuidOffset, how a full page narrows
 * the window for people, rules and deletions, and that a failed request leaves nothing once rolled
 * back. The last test checks SyncCheckVersion on its own.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "handlers/request/request.h"
#include "sync/sync.h"
#include "sync_fixture.h"
#include "tools/tools.h"
#include "types/json.h"

namespace duvaza::handlers::request {
namespace {

namespace bj = boost::json;
using sync::testing::newUuid;

// Expected as objectEventUuidOffset in every response here that is not cut at a full page.
const std::string nilText = "00000000-0000-0000-0000-000000000000";

// Ann with a client, a rule she writes (W) and one she reads (R).
class SyncRequestTest : public sync::testing::SyncFixture {
protected:
    // W gets rights 3 and R rights 1, both dated 100 by grant's default.
    void SetUp() override {
        SyncFixture::SetUp();
        me = addPerson("Ann");
        client = addClient(me);
        w = addRule("W");
        r = addRule("R");
        grant(w, me, 3);
        grant(r, me, 1);
    }

    // A parse failure only marks the test failed; the parsed value is still handed on by address.
    Result run(const std::string& json, std::optional<std::vector<uint64_t>> read = std::nullopt,
               std::optional<std::vector<uint64_t>> write = std::nullopt) {
        auto [v, perr] = types::parseJson(json);
        EXPECT_FALSE(perr) << json;
        return runValue(&v, read, write);
    }

    // The rule list always holds both rules with the rights granted in SetUp. Only the read and
    // write id lists change per call, defaulting to {W, R} and {W}.
    Result runValue(Payload p, std::optional<std::vector<uint64_t>> read = std::nullopt,
                    std::optional<std::vector<uint64_t>> write = std::nullopt) {
        std::vector<types::Rule> rules = {{w, ruleUuid(w), "W", 3}, {r, ruleUuid(r), "R", 1}};
        return Sync_tx(*tx_, p, me, client, rules, read.value_or(std::vector<uint64_t>{w, r}),
                       write.value_or(std::vector<uint64_t>{w}));
    }

    // Commits the fixture rows, so that a rolled-back request can be told
    // apart from them.
    void commitFixture() {
        ASSERT_FALSE(tx_->commit());
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err);
        tx_ = std::move(tx);
    }

    // objectEvents maps object UUID text to an array of events; the result is empty when the
    // object has no member there.
    static std::vector<std::string> eventUuidsOf(const bj::value& resp, const Uuid& obj) {
        std::vector<std::string> out;
        if (const bj::value* list = resp.at("objectEvents").as_object().if_contains(obj.str()))
            for (const auto& e : list->as_array()) out.emplace_back(e.at("uuid").as_string());
        return out;
    }

    // Sums the event arrays of every object in objectEvents.
    static size_t eventCount(const bj::value& resp) {
        size_t n = 0;
        for (const auto& kv : resp.at("objectEvents").as_object()) n += kv.value().as_array().size();
        return n;
    }

    // Collects one string member from each element of a JSON array.
    static std::vector<std::string> texts(const bj::value& list, const char* member) {
        std::vector<std::string> out;
        for (const auto& x : list.as_array()) out.emplace_back(x.at(member).as_string());
        return out;
    }

    uint64_t me = 0, client = 0, w = 0, r = 0;
};

TEST_F(SyncRequestTest, NothingNewGivesEmptyMembersInTheirOrder) {
    // Written through db_ and read back, so uploadMaxSizeMb in the response is expected to be 77.
    db_.exec("UPDATE config SET value = '77' WHERE name = 'wwwUploadLimitMb'");
    ASSERT_FALSE(config::ReadFromDb());
    log::SetLevel(log::srcSync, 3);
    uint64_t obj = addObject("url");
    assign(obj, r);
    // Dated 4999, just before syncDate 5000, so it is not sent.
    addEvent(obj, me, 4999);

    // The test expects the upper-case SYNCDATENEW to be taken as syncDateNew and echoed as 123456,
    // and the unknown member to be ignored.
    auto [resp, err] = run(R"({"syncDate": 5000, "SYNCDATENEW": 123456, "unknown": [1,2]})");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(types::toJson(resp),
              R"({"deletions":[],"objectEvents":{},"objectEventsPacks":{},"objectEventUuidOffset":")" + nilText +
                  R"(","objectUuidsFullSync":null,"people":[],"rules":[],"uploadMaxSizeMb":77,"syncDateNew":123456})");
    // A sync that finds nothing logs only these three lines.
    EXPECT_EQ(syncLog(), (std::vector<std::string>{"start", "2 rules are assigned, 1 have write permissions", "end"}));
}

TEST_F(SyncRequestTest, FullSyncListIsEchoedAndResolved) {
    uint64_t obj = addObject("url");
    assign(obj, r);
    // e1 at 10 lies before syncDate 5000 and e2 at 6000 after it.
    uint64_t e1 = addEvent(obj, me, 10);
    uint64_t e2 = addEvent(obj, me, 6000);
    const std::string objText = objectUuid(obj).str();
    const std::string e1Text = eventUuid(e1).str(), e2Text = eventUuid(e2).str();

    struct Case {
        std::string member;  // the objectUuidsFullSync member, "" for none
        std::string echo;
        std::vector<std::string> events;  // of obj, with syncDate 5000
    };
    // Without the member, with null or with an empty list, only e2 is sent, and the member echoes
    // as sent, with absent echoed as null.
    const std::vector<Case> cases = {
        {"", "null", {e2Text}},
        {R"(, "objectUuidsFullSync": null)", "null", {e2Text}},
        {R"(, "objectUuidsFullSync": [])", "[]", {e2Text}},
        // The whole history, and the page does not send the newer one again.
        {R"(, "objectUuidsFullSync": [")" + objText + R"("])", "[\"" + objText + "\"]", {e1Text, e2Text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        auto [resp, err] = run(R"({"syncDate": 5000)" + c.member + "}");
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(types::toJson(resp.at("objectUuidsFullSync")), c.echo);
        EXPECT_EQ(eventUuidsOf(resp, objectUuid(obj)), c.events);
        EXPECT_EQ(eventCount(resp), c.events.size());
    }

    // This request names an unknown UUID in the list and sends no syncDate; only an error is
    // expected.
    auto [resp, err] = run(R"({"objectUuidsFullSync": [")" + objText + R"(", ")" + newUuid().str() + R"("]})");
    EXPECT_TRUE(err);
}

TEST_F(SyncRequestTest, UndecodablePayloadsFail) {
    // Each payload has one member of the wrong shape, or is not an object at all; each must fail
    // and leave the response null.
    const std::vector<std::string> payloads = {
        R"({"objectEvents": {"not-a-uuid": []}})",
        R"({"objectEvents": {")" + newUuid().str() + R"(": [{"uuid": "x"}]}})",
        R"({"objectEventsPacks": {")" + newUuid().str() + R"(": 5}})",
        R"({"objectEventUuidOffset": "123"})",
        R"({"objectUuidsDeleted": ["nope"]})",
        R"({"objectUuidsFullSync": "nope"})",
        R"({"syncDate": "yesterday"})",
        R"([1, 2])",
    };
    for (const auto& p : payloads) {
        auto [resp, err] = run(p);
        EXPECT_TRUE(err) << p;
        EXPECT_TRUE(resp.is_null()) << p;
    }
    // A null payload fails too, and the empty log shows that the request stops before its first
    // log line.
    auto [resp, err] = runValue(nullptr);
    EXPECT_TRUE(err);
    EXPECT_TRUE(syncLog().empty());  // nothing happens before the payload is read
}

TEST_F(SyncRequestTest, FirstSyncGetsEveryPersonAndRuleRowButNoDeletions) {
    uint64_t other = addPerson("Bob", 50, false);
    uint64_t none = addRule("none");
    grant(none, me, 0, 60);
    grant(none, other, 1, 60);
    addDeletion(newUuid(), "object", 10);
    addDeletion(newUuid(), "rule", 10);
    uint64_t obj = addObject("url");
    assign(obj, r);
    // Dated 1 and written by other; it is still sent, because the object is readable through R.
    uint64_t e1 = addEvent(obj, other, 1);

    // syncDate 0 is a first sync. It brings every person row, inactive ones too, and every rule
    // row of me, yet no deletions, although two are dated 10.
    auto [resp, err] = run(R"({"syncDate": 0, "syncDateNew": 9})");
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(resp.at("deletions").as_array().empty());
    auto people = texts(resp.at("people"), "uuid");
    std::sort(people.begin(), people.end());
    std::vector<std::string> wantPeople = {personUuid(me).str(), personUuid(other).str()};
    std::sort(wantPeople.begin(), wantPeople.end());
    EXPECT_EQ(people, wantPeople);
    std::map<std::string, int64_t> rules;
    for (const auto& x : resp.at("rules").as_array())
        rules[std::string(x.at("name").as_string())] = x.at("rights").as_int64();
    // none is sent with me's rights 0; other's rights 1 on it do not count.
    EXPECT_EQ(rules, (std::map<std::string, int64_t>{{"W", 3}, {"R", 1}, {"none", 0}}));
    EXPECT_EQ(eventUuidsOf(resp, objectUuid(obj)), std::vector<std::string>{eventUuid(e1).str()});
    const auto& ev = resp.at("objectEvents").at(objectUuid(obj).str()).at(0);
    // ruleUuid is null because the event has no rule, and objectType comes from the object. size
    // and version, written from 0 through the nullIfZero helpers, are sent as 0.
    EXPECT_EQ(types::toJson(ev),
              R"({"uuid":")" + eventUuid(e1).str() + R"(","personUuid":")" + personUuid(other).str() +
                  R"(","ruleUuid":null,"objectType":"url","type":"name","event":"CHANGED","size":0,"version":0,)"
                  R"("metaValue":"x","date":1})");
}

// A sync that finds nothing is settled by one probe of the tables the
// window reads; each kind of change dated at the sync date must still be
// found, and nothing one second later.
TEST_F(SyncRequestTest, EachKindOfChangeAtTheSyncDateIsFoundAndNothingAfterIt) {
    struct Case {
        const char* name;
        const char* member;  // the response member that must not be empty
        // Writes one kind of change dated 5000.
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"event of a readable object", "objectEvents",
         [this] {
             uint64_t obj = addObject("url");
             assign(obj, r);
             addEvent(obj, me, 5000);
         }},
        {"rule effect changed", "rules", [this] { grant(addRule("new"), me, 1, 5000, true); }},
        {"rule lost", "deletions",
         [this] {
             uint64_t gone = addRule("gone");
             uint64_t obj = addObject("url");
             assign(obj, gone);
             grant(gone, me, 0, 5000);
         }},
        {"person changed", "people", [this] { addPerson("Bob", 5000); }},
        {"deletion", "deletions", [this] { addDeletion(newUuid(), "object", 5000); }},
    };
    log::SetLevel(log::srcSync, 3);
    // Each case first rolls back to this savepoint, so it sees only its own change on top of the
    // fixture rows.
    exec("SAVEPOINT before_change");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("ROLLBACK TO SAVEPOINT before_change");
        c.change();

        auto [found, ferr] = run(R"({"syncDate": 5000, "syncDateNew": 1})");
        ASSERT_FALSE(ferr) << ferr.message();
        const bj::value& member = found.at(c.member);
        // objectEvents is a JSON object and the other members are arrays.
        EXPECT_FALSE(member.is_object() ? member.as_object().empty() : member.as_array().empty());

        // One second later the window no longer holds the change, so the response must equal the
        // empty one, with the configured upload limit.
        auto [quiet, qerr] = run(R"({"syncDate": 5001, "syncDateNew": 1})");
        ASSERT_FALSE(qerr) << qerr.message();
        EXPECT_EQ(types::toJson(quiet),
                  R"({"deletions":[],"objectEvents":{},"objectEventsPacks":{},"objectEventUuidOffset":")" + nilText +
                      R"(","objectUuidsFullSync":null,"people":[],"rules":[],"uploadMaxSizeMb":)" +
                      std::to_string(config::GetUint64("wwwUploadLimitMb")) + R"(,"syncDateNew":1})");
        const auto lines = syncLog();
        ASSERT_GE(lines.size(), 3u);
        // Only the last three lines are compared, since earlier cases wrote to the log too.
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{"start", "2 rules are assigned, 1 have write permissions", "end"}));
    }
}

TEST_F(SyncRequestTest, AFullPageLimitsTheWindowToItsLastEvent) {
    uint64_t obj = addObject("url");
    assign(obj, r);
    addEvents(obj, me, 5001, 1000);  // dates 1000 .. 6000; the 5000th is at 5999
    // The 5000th event by id, the last one a full page can hold.
    auto rows = query("SELECT uuid FROM object_event ORDER BY id LIMIT 1 OFFSET 4999");
    const Uuid boundary = rows[0][0].uuid();

    // For each kind, one row is dated just before the page's last event and one exactly at it.
    uint64_t before = addPerson("Before", 5998), atEnd = addPerson("AtEnd", 5999);
    uint64_t rb = addRule("rb"), re = addRule("re");
    grant(rb, me, 1, 5998);
    grant(re, me, 1, 5999);
    const Uuid delBefore = newUuid(), delAtEnd = newUuid();
    addDeletion(delBefore, "object", 5998);
    addDeletion(delAtEnd, "rule", 5999);

    auto [first, err] = run(R"({"syncDate": 1000})");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(eventCount(first), 5000u);
    // A full page sets the offset to its last event. The window for people, rules and deletions
    // then ends at that event's date 5999, exclusive, so only the rows dated 5998 come back.
    EXPECT_EQ(first.at("objectEventUuidOffset").as_string(), boundary.str());
    EXPECT_EQ(texts(first.at("people"), "uuid"), std::vector<std::string>{personUuid(before).str()});
    EXPECT_EQ(texts(first.at("rules"), "name"), std::vector<std::string>{"rb"});
    EXPECT_EQ(texts(first.at("deletions"), "uuid"), std::vector<std::string>{delBefore.str()});

    // With the same syncDate and boundary as offset, the remaining event at 6000 is sent and the
    // offset is nil again. The window is no longer cut, so rows dated 5998 and 5999 both come
    // back.
    auto [second, err2] = run(R"({"syncDate": 1000, "objectEventUuidOffset": ")" + boundary.str() + R"("})");
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_EQ(eventCount(second), 1u);
    EXPECT_EQ(second.at("objectEventUuidOffset").as_string(), nilText);
    EXPECT_EQ(texts(second.at("people"), "uuid"),
              (std::vector<std::string>{personUuid(before).str(), personUuid(atEnd).str()}));
    EXPECT_EQ(texts(second.at("rules"), "name"), (std::vector<std::string>{"rb", "re"}));
    EXPECT_EQ(texts(second.at("deletions"), "entity"), (std::vector<std::string>{"object", "rule"}));
}

TEST_F(SyncRequestTest, SentDeletionsAreAppliedAndReturnedOnlyWithWriteRules) {
    struct Case {
        std::string name;
        // Only whether these lists are empty is used; the real ids are filled in below.
        std::vector<uint64_t> read, write;
        bool applied, returned;
        std::string lastLog;
    };
    const std::vector<Case> cases = {
        {"write rules", {0, 0}, {0}, true, true, "end"},
        {"read rules only", {0, 0}, {}, false, false, "end"},
        {"no rules", {}, {}, false, false, "no access permissions, finishing request early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log through db_ lets back() show this case's line only.
        db_.exec("DELETE FROM log");
        uint64_t mine = addObject("url");
        assign(mine, w);
        uint64_t readOnly = addObject("url");
        assign(readOnly, r);
        const Uuid unknown = newUuid();
        std::vector<uint64_t> read, write;
        if (!c.read.empty()) read = {w, r};
        if (!c.write.empty()) write = {w};

        // An object writable through W, a UUID with no object, and an object readable only through
        // R.
        const std::vector<std::string> sent = {objectUuid(mine).str(), unknown.str(), objectUuid(readOnly).str()};
        auto [resp, err] = run(R"({"syncDate": 5000, "objectUuidsDeleted": [")" + sent[0] + R"(", ")" + sent[1] +
                                   R"(", ")" + sent[2] + R"("]})",
                               read, write);
        ASSERT_FALSE(err) << err.message();
        // Only mine can be deleted, and only with a write rule; readOnly stays active in every
        // case.
        EXPECT_EQ(status(mine), c.applied ? "deleted" : "active");
        EXPECT_EQ(status(readOnly), "active");
        if (c.returned) {
            // With write rules, all three sent UUIDs come back in sent order as "object"
            // deletions, including the unknown one and the one left active.
            EXPECT_EQ(texts(resp.at("deletions"), "uuid"), sent);
            EXPECT_EQ(texts(resp.at("deletions"), "entity"), (std::vector<std::string>(3, "object")));
        } else {
            EXPECT_TRUE(resp.at("deletions").as_array().empty());
        }
        // Without any rule the request ends early with that line instead of "end".
        EXPECT_EQ(syncLog().back(), c.lastLog);
    }
}

TEST_F(SyncRequestTest, ASessionWithoutReadableRulesStillLearnsWhatItLost) {
    uint64_t obj = addObject("url");
    assign(obj, r);
    // Both rules drop to rights 0 at 2000, so obj, only in R, is lost then.
    exec("UPDATE rule_effect SET rights = 0, changeDate = 2000 WHERE personId = ?", {me});
    const Uuid ruleGone = newUuid();
    addDeletion(ruleGone, "rule", 2001);
    addEvent(obj, me, 2002);

    // Both rule lists are empty, and the payload carries an event for obj.
    auto [resp, err] = run(R"({"syncDate": 1000, "objectEvents": {")" + objectUuid(obj).str() +
                               R"(": [{"uuid": ")" + newUuid().str() + R"(", "type": "name", "event": "CHANGED"}]}})",
                           std::vector<uint64_t>{}, std::vector<uint64_t>{});
    ASSERT_FALSE(err) << err.message();
    // No events are sent, yet rules with their rights 0 and deletions still come back, the lost
    // object before the rule deletion.
    EXPECT_EQ(eventCount(resp), 0u);
    std::map<std::string, int64_t> rules;
    for (const auto& x : resp.at("rules").as_array())
        rules[std::string(x.at("name").as_string())] = x.at("rights").as_int64();
    EXPECT_EQ(rules, (std::map<std::string, int64_t>{{"W", 0}, {"R", 0}}));
    EXPECT_EQ(texts(resp.at("deletions"), "uuid"), (std::vector<std::string>{objectUuid(obj).str(), ruleGone.str()}));
    EXPECT_EQ(texts(resp.at("deletions"), "entity"), (std::vector<std::string>{"object", "rule"}));
    // Only the event dated 2002 remains; the event sent with the request is not stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {obj}), 1u);  // its event was dropped
}

TEST_F(SyncRequestTest, OwnEventsAreStoredAfterTheResponseIsBuilt) {
    // pack is in no rule, while obj is writable through W.
    uint64_t pack = addObject("pack");
    uint64_t obj = addObject("url");
    assign(obj, w);
    uint64_t old = addEvent(obj, me, 10);
    const Uuid mine = newUuid(), packed = newUuid();

    // Two events are sent for obj, a name change with size 0 and a pack ADDED event, and
    // objectEventsPacks places obj in pack.
    const std::string json = R"({"syncDate": 0, "objectEvents": {")" + objectUuid(obj).str() +
                             R"(": [{"uuid": ")" + mine.str() +
                             R"(", "type": "name", "event": "CHANGED", "size": 0, "metaValue": "new name"},)"
                             R"({"uuid": ")" + packed.str() + R"(", "type": "pack", "event": "ADDED"}]},)"
                             R"("objectEventsPacks": {")" + objectUuid(obj).str() + R"(": ")" +
                             objectUuid(pack).str() + R"("}})";
    auto [resp, err] = run(json);
    ASSERT_FALSE(err) << err.message();
    // The response holds only the event already stored, and no packs, because the sent events are
    // stored after it is built.
    EXPECT_EQ(eventUuidsOf(resp, objectUuid(obj)), std::vector<std::string>{eventUuid(old).str()});
    EXPECT_TRUE(resp.at("objectEventsPacks").as_object().empty());
    auto stored = query("SELECT uuid, metaValue, size, clientId FROM object_event WHERE objectId = ? ORDER BY id", {obj});
    // Three rows in id order: old, then the two sent events in sent order. Size 0 is stored as
    // NULL and clientId is the session's client.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1][0].uuid(), mine);
    EXPECT_EQ(stored[1][1].str(), "new name");
    EXPECT_TRUE(stored[1][2].isNull());
    EXPECT_EQ(stored[1][3].u64(), client);
    EXPECT_EQ(stored[2][0].uuid(), packed);

    // The next sync sends both, the pack event with the object's pack.
    auto [next, err2] = run(R"({"syncDate": 0, "objectEventUuidOffset": ")" + eventUuid(old).str() + R"("})");
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_EQ(eventUuidsOf(next, objectUuid(obj)), (std::vector<std::string>{mine.str(), packed.str()}));
    EXPECT_EQ(types::toJson(next.at("objectEventsPacks")),
              R"({")" + objectUuid(obj).str() + R"(":")" + objectUuid(pack).str() + R"("})");
}

TEST_F(SyncRequestTest, AnInvalidEventFailsTheRequestAndNothingOfItIsKept) {
    uint64_t obj = addObject("url");
    assign(obj, w);
    uint64_t doomed = addObject("url");
    assign(doomed, w);
    // Committed so that, after the request's rollback, db_ can show that nothing of the request
    // stayed.
    commitFixture();

    // Type "rule" must fail as an invalid type, and event RECOVERED on a "name" event as an
    // invalid event, each with its own message.
    for (const auto& [type, event, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"rule", "ADDED", "invalid object event type"}, {"name", "RECOVERED", "invalid object event"}}) {
        SCOPED_TRACE(type + " " + event);
        const Uuid good = newUuid();
        // Each request also carries a valid event and a deletion, to show they are undone together
        // with the failing one.
        const std::string json = R"({"objectEvents": {")" + objectUuid(obj).str() + R"(": [{"uuid": ")" +
                                 good.str() + R"(", "type": "name", "event": "CHANGED"}, {"uuid": ")" +
                                 newUuid().str() + R"(", "type": ")" + type + R"(", "event": ")" + event +
                                 R"("}]}, "objectUuidsDeleted": [")" + objectUuid(doomed).str() + R"("]})";
        auto [resp, err] = run(json);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), error);
        ASSERT_FALSE(tx_->rollback());  // as the dispatcher does
        // Read through db_, outside the rolled-back transaction: no event rows remain and doomed
        // is still active.
        EXPECT_EQ(db_.query("SELECT COUNT(*) FROM object_event")[0][0].u64(), 0u);
        EXPECT_EQ(db_.query("SELECT status FROM object WHERE id = ?", {doomed})[0][0].str(), "active");
        // A new transaction for the next case and for TearDown.
        auto [tx, berr] = db::Con()->begin();
        ASSERT_FALSE(berr);
        tx_ = std::move(tx);
    }
}

TEST(SyncCheckVersionTest, OnlyTheExactServerVersionPasses) {
    config::SetSyncVersion("1");
    EXPECT_FALSE(SyncCheckVersion("1"));
    // Only the exact text passes. The empty string, another number, surrounding spaces and "1.0"
    // all fail with a message naming both versions.
    for (const std::string v : {"", "2", "1 ", " 1", "1.0"}) {
        Error err = SyncCheckVersion(v);
        ASSERT_TRUE(err) << v;
        EXPECT_EQ(err.message(), "version mismatch - client: " + v + ", server: 1");
    }
}

}  // namespace
}  // namespace duvaza::handlers::request
