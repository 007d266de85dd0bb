// Objects and their events between people, end to end: creation states,
// every field of the events that come down, refused events, resent events
// and packs.
#include <gtest/gtest.h>

#include "sync_e2e/sync_flow.h"
#include "tools/tools.h"

namespace synce2e {
namespace {

const std::string nilText = Uuid{}.str();

class ObjectFlowTest : public SyncFlowTest {
protected:
    void SetUp() override {
        SyncFlowTest::SetUp();
        if (HasFatalFailure()) return;
        ann = join("Ann", "Lind");  // manages the rule
        bob = join("Bob", "Berg");  // reads it
        team = createRule("Team", {{ann.id, 7}, {bob.id, 1}});
        teamUuid = ruleUuid(team);
    }

    Member ann, bob;
    uint64_t team = 0;
    Uuid teamUuid;
};

std::vector<std::string> keysOf(const bj::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}

TEST_F(ObjectFlowTest, ObjectsBecomeVisibleWithTheirCreationEventAndEventsArriveWithEveryField) {
    const Uuid link = newUuid(), file = newUuid();
    auto created = assign(ann, {teamUuid}, {{link, "url"}, {file, "file"}}, true);
    ASSERT_EQ(text(created["result"]), "UPDATE_OK") << bj::serialize(created);
    EXPECT_EQ(bj::serialize(created["payload"]), R"({"objectsEnabled":[{"uuid":")" + link.str() +
                                                     R"(","status":"active"},{"uuid":")" + file.str() +
                                                     R"(","status":"created"}]})");
    // Answered "active", but nobody sees the link before its creator's event.
    EXPECT_EQ(status(link), "created");
    EXPECT_EQ(status(file), "created");
    auto probe = syncRaw(bob, bj::object{{"syncDate", 0}});
    ASSERT_EQ(text(probe["result"]), "EXEC_OK");
    EXPECT_EQ(bj::serialize(probe["payload"].at("objectEvents")), "{}");

    const UpEvent linkCreated = up("object", "CREATED"), linkName = up("name", "CHANGED", "Homepage"),
                  linkUrl = up("url", "CHANGED", "https://example.org/"), linkTags = up("tags", "ADDED", "red blue", 3),
                  fileCreated = up("object", "CREATED"), fileName = up("name", "CHANGED", "Plan");
    const int64_t before = duvaza::tools::GetTimeUnix();
    auto own = sync(ann, bj::object{{"objectEvents", eventMap({{link, {linkCreated, linkName, linkUrl, linkTags}},
                                                               {file, {fileCreated, fileName}}})}});
    const int64_t after = duvaza::tools::GetTimeUnix();
    // The sender's own events of this request are not in its answer.
    EXPECT_EQ(own.eventCount(), 0u);
    EXPECT_EQ(status(link), "active");
    EXPECT_EQ(status(file), "created");  // a file waits for its first upload
    // One creation event each, carrying the client's UUID.
    for (const auto& [object, creation] : {std::pair{link, linkCreated}, std::pair{file, fileCreated}}) {
        auto rows = server->query(
            "SELECT uuid FROM object_event WHERE objectId = ? AND type = 'object' AND event = 'CREATED'",
            {objectId(object)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].uuid(), creation.uuid);
    }
    // A size of 0 is stored as absent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE uuid = ? AND size IS NULL", {linkName.uuid}), 1u);
    EXPECT_EQ(count("SELECT size FROM object_event WHERE uuid = ?", {linkTags.uuid}), 3u);

    tick();
    auto got = sync(bob);
    ASSERT_EQ(got.events.count(file.str()), 0u);
    ASSERT_EQ(got.events.count(link.str()), 1u);
    const auto& events = got.events.at(link.str());
    ASSERT_EQ(got.eventTypes(link), (std::vector<std::string>{"object CREATED", "rule ADDED", "name CHANGED",
                                                              "url CHANGED", "tags ADDED"}));
    auto ruleEvent = server->query("SELECT uuid FROM object_event WHERE objectId = ? AND type = 'rule'", {objectId(link)});
    ASSERT_EQ(ruleEvent.size(), 1u);

    struct Expected {
        std::string uuid;
        bj::value ruleUuid;
        std::string metaValue;
        int64_t size;
    };
    const std::vector<Expected> expected = {
        {linkCreated.uuid.str(), nullptr, "", 0},
        {ruleEvent[0][0].uuid().str(), bj::value(teamUuid.str()), "", 0},
        {linkName.uuid.str(), nullptr, "Homepage", 0},
        {linkUrl.uuid.str(), nullptr, "https://example.org/", 0},
        {linkTags.uuid.str(), nullptr, "red blue", 3},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = events[i];
        EXPECT_EQ(keysOf(e), (std::vector<std::string>{"uuid", "personUuid", "ruleUuid", "objectType", "type", "event",
                                                       "size", "version", "metaValue", "date"}));
        EXPECT_EQ(text(e.at("uuid")), expected[i].uuid);
        EXPECT_EQ(text(e.at("personUuid")), ann.uuid);
        EXPECT_EQ(e.at("ruleUuid"), expected[i].ruleUuid);
        EXPECT_EQ(text(e.at("objectType")), "url");
        EXPECT_EQ(e.at("size").to_number<int64_t>(), expected[i].size);
        EXPECT_EQ(e.at("version").to_number<uint64_t>(), 0u);
        EXPECT_EQ(text(e.at("metaValue")), expected[i].metaValue);
        const int64_t date = e.at("date").to_number<int64_t>();
        EXPECT_LE(date, after);
        if (i >= 2) {
            EXPECT_GE(date, before);
        }
    }
    EXPECT_EQ(got.ruleRights(teamUuid), 1);
    EXPECT_EQ(got.packs.size(), 0u);
    // Nothing new: an empty answer.
    auto again = sync(bob);
    EXPECT_EQ(again.eventCount(), 0u);
    EXPECT_EQ(text(again.pages.back().at("objectEventUuidOffset")), nilText);
}

TEST_F(ObjectFlowTest, AnInvalidEventFailsTheWholeRequestAndStoresNothing) {
    const Uuid done = createObject(ann, {teamUuid}, "url");
    const Uuid fresh = newUuid();
    ASSERT_EQ(text(assign(ann, {teamUuid}, {{fresh, "url"}}, true)["result"]), "UPDATE_OK");
    const uint64_t eventsBefore = count("SELECT COUNT(*) FROM object_event");

    struct Case {
        std::string type, event, error;
    };
    const std::vector<Case> cases = {
        {"rule", "ADDED", "invalid object event type"},    // written by the server only
        {"Name", "CHANGED", "invalid object event type"},  // letter case counts
        {"", "CHANGED", "invalid object event type"},
        {"name", "RECOVERED", "invalid object event"},  // written by the server only
        {"tags", "added", "invalid object event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.event);
        const UpEvent valid = up("name", "CHANGED", "kept?"), creation = up("object", "CREATED"),
                      invalid = up(c.type, c.event, "x");
        auto res = syncRaw(ann, bj::object{{"syncDate", ann.syncDate},
                                           {"objectEvents", eventMap({{done, {valid}}, {fresh, {creation, invalid}}})},
                                           {"objectUuidsDeleted", bj::array{done.str()}}});
        EXPECT_EQ(text(res["result"]), "EXEC_FAIL");
        EXPECT_TRUE(res["payload"].is_null());
        EXPECT_EQ(count("SELECT COUNT(*) FROM object_event"), eventsBefore);
        EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE uuid IN (?,?)", {valid.uuid, creation.uuid}), 0u);
        EXPECT_EQ(status(fresh), "created");
        EXPECT_EQ(status(done), "active");
        auto log = server->logMessages("webServer");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "request sync EXEC failure, " + c.error);
    }
    // The connection goes on working.
    auto ok = syncRaw(ann, bj::object{{"objectEvents", eventMap({{fresh, {up("object", "CREATED")}}})}});
    EXPECT_EQ(text(ok["result"]), "EXEC_OK");
    EXPECT_EQ(status(fresh), "active");
}

TEST_F(ObjectFlowTest, AResentEventIsStoredOnce) {
    const Uuid link = newUuid();
    ASSERT_EQ(text(assign(ann, {teamUuid}, {{link, "url"}}, true)["result"]), "UPDATE_OK");
    const UpEvent creation = up("object", "CREATED"), name = up("name", "CHANGED", "First");
    // Twice in one request, and again in a second request (an answer that
    // never reached the client).
    sync(ann, bj::object{{"objectEvents", eventMap({{link, {creation, name, name}}})}});
    sync(ann, bj::object{{"objectEvents", eventMap({{link, {creation, name}}})}});
    // A resent copy is recognised by its UUID and not looked at again, even
    // when it would not be valid.
    UpEvent odd = name;
    odd.type = "rule";
    odd.metaValue = "changed";
    auto res = syncRaw(ann, bj::object{{"objectEvents", eventMap({{link, {odd}}})}});
    EXPECT_EQ(text(res["result"]), "EXEC_OK");

    const uint64_t id = objectId(link);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE uuid = ?", {name.uuid}), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {id}), 3u);  // creation, rule, name
    auto rows = server->query("SELECT type, metaValue FROM object_event WHERE uuid = ?", {name.uuid});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].str(), "name");
    EXPECT_EQ(rows[0][1].str(), "First");

    auto got = sync(bob);
    EXPECT_EQ(got.eventTypes(link), (std::vector<std::string>{"object CREATED", "rule ADDED", "name CHANGED"}));
}

TEST_F(ObjectFlowTest, PacksCarryTheirMembersThroughDeletionRecoveryAndOutrightDeletion) {
    const Uuid pack = createObject(ann, {teamUuid}, "pack");
    const Uuid first = createObject(ann, {teamUuid}, "url");
    const Uuid second = createObject(ann, {teamUuid}, "url");
    // Each sync of Bob below starts after the events he has seen.
    tick();
    sync(bob);

    // Membership travels as "pack" events beside the pack map.
    sync(ann, bj::object{{"objectEvents", eventMap({{first, {up("pack", "ADDED")}}, {second, {up("pack", "ADDED")}}})},
                         {"objectEventsPacks", bj::object{{first.str(), pack.str()}, {second.str(), pack.str()}}}});
    const uint64_t packId = objectId(pack);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object WHERE packId = ?", {packId}), 2u);
    auto joined = sync(bob);
    EXPECT_EQ(joined.packs, (std::map<std::string, std::string>{{first.str(), pack.str()}, {second.str(), pack.str()}}));
    EXPECT_EQ(joined.eventTypes(first), std::vector<std::string>{"pack ADDED"});

    // Deleting the pack deletes its members; the deleting client gets its
    // deletion echoed, readers get all three.
    auto deleting = sync(ann, bj::object{{"objectUuidsDeleted", bj::array{pack.str()}}});
    EXPECT_TRUE(deleting.deleted(pack));
    for (const auto& o : {pack, first, second}) EXPECT_EQ(status(o), "deleted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE entity = 'object'"), 3u);
    tick();
    auto gone = sync(bob);
    for (const auto& o : {pack, first, second}) EXPECT_TRUE(gone.deleted(o)) << o.str();

    // Naming the pack again recovers it with its members, each with a
    // "RECOVERED" event: readers were told of every member's deletion.
    auto recovered = assign(ann, {teamUuid}, {{pack, "pack"}}, true);
    EXPECT_EQ(bj::serialize(recovered["payload"]),
              R"({"objectsEnabled":[{"uuid":")" + pack.str() + R"(","status":"active"}]})");
    for (const auto& o : {pack, first, second}) EXPECT_EQ(status(o), "active");
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event"), 0u);
    auto back = sync(bob);
    EXPECT_EQ(back.eventTypes(pack), std::vector<std::string>{"object RECOVERED"});
    ASSERT_EQ(back.events[pack.str()].size(), 1u);
    EXPECT_EQ(text(back.events[pack.str()][0].at("personUuid")), ann.uuid);
    EXPECT_TRUE(back.events[pack.str()][0].at("ruleUuid").is_null());
    for (const auto& o : {first, second}) EXPECT_EQ(back.eventTypes(o), std::vector<std::string>{"object RECOVERED"});

    // A "pack" event without an entry in the pack map takes the object out;
    // the reader learns the current pack of each object, nil for none.
    sync(ann, bj::object{{"objectEvents", eventMap({{second, {up("pack", "REMOVED")}}})}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM object WHERE packId = ?", {packId}), 1u);
    auto out = sync(bob);
    EXPECT_EQ(out.packs, (std::map<std::string, std::string>{{second.str(), nilText}}));

    // A cycle of packs: deleting and recovering it ends.
    const Uuid inner = createObject(ann, {teamUuid}, "pack");
    sync(ann, bj::object{{"objectEvents", eventMap({{pack, {up("pack", "ADDED")}}, {inner, {up("pack", "ADDED")}}})},
                         {"objectEventsPacks", bj::object{{pack.str(), inner.str()}, {inner.str(), pack.str()}}}});
    EXPECT_EQ(objectId(pack), count("SELECT packId FROM object WHERE uuid = ?", {inner}));
    EXPECT_EQ(objectId(inner), count("SELECT packId FROM object WHERE uuid = ?", {pack}));
    sync(ann, bj::object{{"objectUuidsDeleted", bj::array{inner.str()}}});
    for (const auto& o : {inner, pack, first}) EXPECT_EQ(status(o), "deleted");
    EXPECT_EQ(status(second), "active");
    auto again = assign(ann, {teamUuid}, {{pack, "pack"}}, true);
    EXPECT_EQ(text(again["result"]), "UPDATE_OK");
    for (const auto& o : {inner, pack, first}) EXPECT_EQ(status(o), "active");

    // An administrator's outright deletion of the pack keeps its member, out
    // of any pack.
    sync(ann, bj::object{{"objectEvents", eventMap({{inner, {up("pack", "REMOVED")}}})}});
    auto deleted = adminCall("object", "DELETE", bj::object{{"ids", bj::array{packId}}});
    EXPECT_EQ(text(deleted["result"]), "DELETE_OK") << bj::serialize(deleted);
    EXPECT_EQ(status(pack), "(none)");
    EXPECT_EQ(status(first), "active");
    EXPECT_EQ(count("SELECT COUNT(*) FROM object WHERE uuid = ? AND packId IS NULL", {first}), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {packId}), 0u);
}

}  // namespace
}  // namespace synce2e
