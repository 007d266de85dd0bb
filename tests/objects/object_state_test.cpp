/*
 * Exercises the object module's state functions against a real database. It covers soft deletion
 * and recovery that spread through nested and cyclic packs, and outright deletion that removes
 * version files, thumbnails, events and rule assignments. It also covers pack membership set by
 * uuid and the lookup from uuids to ids. Most tests run inside the transaction that ObjectStoreDb
 * opens: they build rows with its helpers, call a *_tx function with tx(), and read the outcome
 * back through status, packOf and deletion_event queries. Tests of object::Delete, which takes no
 * transaction, commit their rows first.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "object/object.h"
#include "objects/objects_fixture.h"
#include "tools/tools.h"

namespace duvaza::objects_test {
namespace {

// Adds two people to each test, so that each deletion and recovery can be checked against the
// person who made it.
class ObjectStateTest : public ObjectStoreDb {
protected:
    void SetUp() override {
        // The base SetUp opens the transaction, so the two people are inserted inside it and
        // vanish with the rollback in TearDown.
        ObjectStoreDb::SetUp();
        alice_ = addPerson("Alice");
        bob_ = addPerson("Bob");
    }

    // The deletion event of an object: (personId, date), or personId 0.
    std::pair<uint64_t, int64_t> deletion(uint64_t objectId) {
        // Matches on the object's uuid, not its id, and only on rows whose entity is 'object'.
        // objectUuid uses at(0), so this throws once the object row itself is gone.
        auto rows = query("SELECT personId, date FROM deletion_event WHERE entity = 'object' AND uuid = ?",
                          {objectUuid(objectId)});
        // No row gives personId 0, which the tests use to assert that a recovery removed the
        // deletion event.
        if (rows.empty()) return {0, 0};
        return {rows[0][0].u64(), rows[0][1].i64()};
    }

    uint64_t alice_ = 0, bob_ = 0;
};

// Clients were told of every member's deletion, so every member that comes
// back with the pack gets a "RECOVERED" event of its own; one that was
// active all along gets none.
TEST_F(ObjectStateTest, APackTakesItsMembersAlongAndEachReturnGetsARecoveredEvent) {
    // Tree under test: pack holds inner and a, and inner holds b. outside belongs to no pack and
    // must be left alone.
    const uint64_t pack = addObject("pack", "active");
    const uint64_t inner = addObject("pack", "active", pack);
    const uint64_t a = addObject("file", "active", pack);
    // b starts as 'created' yet is still deleted and recovered with the rest, so the cascade does
    // not depend on a member's status.
    const uint64_t b = addObject("url", "created", inner);
    const uint64_t outside = addObject("file", "active");
    const std::vector<uint64_t> all = {pack, inner, a, b};

    // Deleting only the outer pack reaches b two levels down, and alice_ is recorded as the
    // deleter of all four.
    ASSERT_FALSE(object::SetActiveState_tx(tx(), pack, alice_, false));
    for (uint64_t id : all) {
        EXPECT_EQ(status(id), "deleted") << id;
        EXPECT_EQ(deletion(id).first, alice_) << id;
    }
    EXPECT_EQ(status(outside), "active");
    EXPECT_EQ(deletion(outside).first, 0u);
    // A member that is active again already is not brought back.
    exec("UPDATE object SET status = 'active' WHERE id = ?", {a});

    // Recovery by bob_ reactivates all four objects and drops their deletion events. Because a is
    // already active, it gets no RECOVERED event, which leaves three.
    ASSERT_FALSE(object::Recover_tx(tx(), pack, bob_));
    for (uint64_t id : all) {
        EXPECT_EQ(status(id), "active") << id;
        EXPECT_EQ(deletion(id).first, 0u) << id;
    }
    auto events = query("SELECT objectId, personId, clientId, uuid FROM object_event WHERE type = 'object' "
                        "AND event = 'RECOVERED' ORDER BY id");
    // The RECOVERED events are for pack, inner and b, in that id order, so each pack's event comes
    // before those of the members it contains.
    ASSERT_EQ(events.size(), 3u);
    std::set<std::string> uuids;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i][0].u64(), (std::vector<uint64_t>{pack, inner, b})[i]);
        EXPECT_EQ(events[i][1].u64(), bob_);
        // This recovery is made without a client, so clientId stays NULL.
        EXPECT_TRUE(events[i][2].isNull());
        EXPECT_FALSE(events[i][3].uuid().isNil());
        uuids.insert(events[i][3].text());
    }
    // Each event has its own uuid, which the set proves by ending with three distinct values.
    EXPECT_EQ(uuids.size(), 3u);
    // Membership itself is untouched.
    EXPECT_EQ(packOf(a), pack);
    EXPECT_EQ(packOf(b), inner);
}

// A second deletion keeps the single deletion_event row and its first person, but renews its date.
TEST_F(ObjectStateTest, DeletingAgainRenewsTheDateAndKeepsTheFirstPerson) {
    const uint64_t id = addObject("file", "active");
    ASSERT_FALSE(object::SetActiveState_tx(tx(), id, alice_, false));
    // Forcing the date to 5 makes the renewal visible as a date no earlier than the time read
    // before the call.
    exec("UPDATE deletion_event SET date = 5");

    // Read before the call, so the check holds even when the clock does not move during it.
    const int64_t before = tools::GetTimeUnix();
    ASSERT_FALSE(object::SetActiveState_tx(tx(), id, bob_, false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event"), 1u);
    auto [person, date] = deletion(id);
    EXPECT_EQ(person, alice_);
    EXPECT_GE(date, before);
    EXPECT_EQ(status(id), "deleted");

    // Marking an active object active again changes nothing and is allowed.
    const uint64_t other = addObject("url", "active");
    ASSERT_FALSE(object::SetActiveState_tx(tx(), other, alice_, true));
    EXPECT_EQ(status(other), "active");
}

// Pack links that loop back must not make the cascade run forever or touch an object twice. The
// deletion_event count equal to the number of objects shows that each object was handled once.
TEST_F(ObjectStateTest, PackCyclesEndWithEveryObjectVisitedOnce) {
    struct Case {
        std::string name;
        int size;                         // objects 0..size-1
        std::vector<std::pair<int, int>> packOf;  // member -> pack
        int start;
    };
    // In the third case, objects 0, 1 and 2 form a ring in which each is a member of the next.
    // Object 3 is a member of 1 that has no members itself, and the cascade starts at 1.
    const std::vector<Case> cases = {
        {"its own pack", 1, {{0, 0}}, 0},
        {"two packs in each other", 2, {{0, 1}, {1, 0}}, 0},
        {"a ring of three with a member hanging off", 4, {{0, 2}, {1, 0}, {2, 1}, {3, 1}}, 1},
        {"a long chain closing on itself", 300, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> ids;
        for (int i = 0; i < c.size; ++i) ids.push_back(addObject("pack", "active"));
        auto links = c.packOf;
        // An empty link list builds a ring: object i goes into pack i-1 and object 0 into the
        // last. With 300 objects that gives 0→299, 1→0 … 299→298, which a deletion starting at 0
        // must walk end to end.
        if (links.empty())
            for (int i = 0; i < c.size; ++i) links.push_back({i, (i + c.size - 1) % c.size});
        // Links are set by update only after every object exists, because a member of a cycle
        // cannot name a pack that has not been inserted yet.
        for (auto [member, pack] : links) exec("UPDATE object SET packId = ? WHERE id = ?", {ids[pack], ids[member]});

        ASSERT_FALSE(object::SetActiveState_tx(tx(), ids[c.start], alice_, false));
        for (uint64_t id : ids) EXPECT_EQ(status(id), "deleted") << id;
        EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event"), ids.size());

        ASSERT_FALSE(object::Recover_tx(tx(), ids[c.start], alice_));
        for (uint64_t id : ids) EXPECT_EQ(status(id), "active") << id;
        EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event"), 0u);
        // Rolling back and beginning again wipes this case's objects and deletion events, so the
        // next case's counts start from zero.
        rollback();
        begin();
    }
}

TEST_F(ObjectStateTest, RecoveringAnUnknownObjectFails) {
    // An id with no object row makes Recover_tx fail with a no-rows error instead of quietly doing
    // nothing.
    Error err = object::Recover_tx(tx(), 4242, alice_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.isNoRows()) << err.message();
}

// The cases run in order on the same member, each one starting from the last one's result. A nil
// uuid takes the member out of its pack. An unknown uuid also leaves packId 0 rather than
// returning an error.
TEST_F(ObjectStateTest, SetPackNamesThePackByUuidOrTakesTheObjectOut) {
    const uint64_t pack = addObject("pack", "active");
    const uint64_t other = addObject("pack", "active");
    const uint64_t member = addObject("file", "active", other);
    struct Case {
        std::string name;
        Uuid packUuid;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"known pack", objectUuid(pack), pack},
        {"nil uuid", Uuid::nil(), 0},
        {"back into a pack", objectUuid(other), other},
        {"unknown pack", Uuid::newRandom().first, 0},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(object::SetPack_tx(tx(), member, c.packUuid)) << c.name;
        EXPECT_EQ(packOf(member), c.expected) << c.name;
    }
}

// The result has one id per requested uuid, in request order and with duplicates kept, and a
// deleted object is still found. An empty request is not an error. A single unknown uuid fails the
// whole call with a no-rows error.
TEST_F(ObjectStateTest, IdsForUuidsKeepTheOrderAndFailOnAnUnknownUuid) {
    const uint64_t a = addObject("file", "active");
    const uint64_t b = addObject("url", "deleted");
    auto [found, err] = object::GetIdsForUuids_tx(tx(), {objectUuid(b), objectUuid(a), objectUuid(b)});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(found, (std::vector<uint64_t>{b, a, b}));

    auto [none, empty] = object::GetIdsForUuids_tx(tx(), {});
    EXPECT_FALSE(empty);
    EXPECT_TRUE(none.empty());

    auto [ids, uerr] = object::GetIdsForUuids_tx(tx(), {objectUuid(a), Uuid::newRandom().first});
    ASSERT_TRUE(uerr);
    EXPECT_TRUE(uerr.isNoRows()) << uerr.message();
}

class ObjectDeleteTest : public ObjectStateTest {};

// Outright deletion of a soft-deleted pack removes its row, its events and its rule assignments.
// Its members stay in the database, still deleted, with packId cleared. A later outright deletion
// of a file member removes its version files and its thumbnail.
TEST_F(ObjectDeleteTest, OutrightDeletionRemovesFilesAndRowsAndDetachesMembers) {
    const uint64_t rule = addRule("Team");
    const uint64_t pack = addObject("pack", "deleted");
    const uint64_t file = addObject("file", "active", pack);
    const uint64_t member = addObject("url", "active", pack);
    const uint64_t keep = addObject("file", "active");
    assign(pack, rule);
    assign(keep, rule);
    addEvent(pack, alice_, "name", "CHANGED", "holiday");
    // Versions 1 to 3 of file, with sizes 10, 12 and 14. These are the versions whose files
    // Delete_tx is expected to remove.
    addEvent(file, alice_, "file", "CHANGED", db::Null{}, 10, 1);
    addEvent(file, alice_, "file", "CHANGED", db::Null{}, 12, 2);
    addEvent(file, alice_, "file", "CHANGED", db::Null{}, 14, 3);
    addEvent(keep, alice_, "file", "CHANGED", db::Null{}, 1, 1);
    // Soft-deleting the pack gives pack, file and member one deletion event each. All three are
    // expected to survive the outright deletions.
    ASSERT_FALSE(object::SetActiveState_tx(tx(), pack, alice_, false));
    // Version 2 is gone already and is skipped.
    touch(object::GetFilePath(file, 1));
    touch(object::GetFilePath(file, 3));
    touch(object::GetThumbnailPath(file));
    touch(object::GetFilePath(keep, 1));
    touch(object::GetThumbnailPath(keep));

    ASSERT_FALSE(object::Delete_tx(tx(), pack));
    EXPECT_EQ(status(pack), "(gone)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {pack}), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_rule WHERE objectId = ?", {pack}), 0u);
    // The deletion event is left for the clients.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE uuid = (SELECT uuid FROM object WHERE id = ?)", {file}),
              1u);
    // The three rows are pack's own, which outlives its object row, plus those of file and member.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event"), 3u);
    for (uint64_t m : {file, member}) {
        EXPECT_EQ(status(m), "deleted") << m;
        EXPECT_EQ(packOf(m), 0u) << m;
    }

    ASSERT_FALSE(object::Delete_tx(tx(), file));
    EXPECT_EQ(status(file), "(gone)");
    EXPECT_FALSE(exists(object::GetFilePath(file, 1)));
    EXPECT_FALSE(exists(object::GetFilePath(file, 3)));
    EXPECT_FALSE(exists(object::GetThumbnailPath(file)));
    // Nothing of another object is touched.
    EXPECT_TRUE(exists(object::GetFilePath(keep, 1)));
    EXPECT_TRUE(exists(object::GetThumbnailPath(keep)));
    // keep shares the rule with pack, yet its event and its rule assignment remain.
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {keep}), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_rule WHERE objectId = ?", {keep}), 1u);
}

// The thumbnail is removed only when a version file was found. In both cases the object row is
// removed.
TEST_F(ObjectDeleteTest, TheThumbnailGoesOnlyWithAnExistingVersionFile) {
    struct Case {
        std::string name;
        bool versionFile;
        bool thumbnailLeft;
    };
    for (const Case& c : std::vector<Case>{{"version present", true, false}, {"version missing", false, true}}) {
        const uint64_t id = addObject("file", "active");
        addEvent(id, alice_, "file", "CHANGED", db::Null{}, 3, 1);
        if (c.versionFile) touch(object::GetFilePath(id, 1));
        touch(object::GetThumbnailPath(id));
        ASSERT_FALSE(object::Delete_tx(tx(), id)) << c.name;
        EXPECT_EQ(exists(object::GetThumbnailPath(id)), c.thumbnailLeft) << c.name;
        EXPECT_EQ(status(id), "(gone)") << c.name;
    }
}

// A failed file removal must leave the object, its events and the lack of any deletion event
// exactly as they were. Once the obstacle is cleared, a retry succeeds.
TEST_F(ObjectDeleteTest, AFailingFileRemovalStopsTheDeletion) {
    const uint64_t id = addObject("file", "active");
    addEvent(id, alice_, "file", "CHANGED", db::Null{}, 3, 1);
    // touch creates the parent directories, so this turns the version file's path into a directory
    // with a file inside, which the removal cannot delete.
    touch(object::GetFilePath(id, 1) + "/blocker");
    // Committed so that object::Delete, which takes no transaction, sees the rows.
    commit();

    Error err = object::Delete(id, alice_);
    ASSERT_TRUE(err);
    // rfind with start position 0 equals 0 only when the message begins with "remove <path>: ".
    EXPECT_EQ(err.message().rfind("remove " + object::GetFilePath(id, 1) + ": ", 0), 0u) << err.message();
    EXPECT_EQ(status(id), "active");
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {id}), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE entity = 'object'"), 0u);

    std::filesystem::remove_all(object::GetFilePath(id, 1));
    ASSERT_FALSE(object::Delete(id, alice_));
    EXPECT_EQ(status(id), "(gone)");
}

// Deleting an object for good records its deletion, so that sync tells
// every client; a deletion recorded before (an object deleted earlier and
// now cleaned up) keeps its person and date.
TEST_F(ObjectDeleteTest, DeletingForGoodRecordsTheDeletionOnce) {
    const uint64_t active = addObject("file", "active");
    const uint64_t deleted = addObject("file", "active");
    ASSERT_FALSE(object::SetActiveState_tx(tx(), deleted, alice_, false));
    // Date 5 lies before any real time, so ORDER BY date below puts the earlier deletion first.
    exec("UPDATE deletion_event SET date = 5");
    commit();
    const auto uuidOf = [&](uint64_t id) { return query("SELECT uuid FROM object WHERE id = ?", {id})[0][0].text(); };
    const std::string activeUuid = uuidOf(active), deletedUuid = uuidOf(deleted);

    ASSERT_FALSE(object::Delete(active, bob_));
    // This object already has a deletion event, and deleting it for good must not replace alice_
    // or the date.
    ASSERT_FALSE(object::Delete(deleted, bob_));
    auto rows = query("SELECT uuid, personId, date FROM deletion_event WHERE entity = 'object' ORDER BY date");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].text(), deletedUuid);
    EXPECT_EQ(rows[0][1].u64(), alice_);
    EXPECT_EQ(rows[0][2].i64(), 5);
    EXPECT_EQ(rows[1][0].text(), activeUuid);
    EXPECT_EQ(rows[1][1].u64(), bob_);
    // The object deleted only now gets a fresh row with bob_ and the current time.
    EXPECT_GT(rows[1][2].i64(), 5);
}

}  // namespace
}  // namespace duvaza::objects_test
