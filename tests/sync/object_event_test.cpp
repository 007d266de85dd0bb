/*
 * Tests that write object events through ObjectEventsSet_tx and read them back through
 * ObjectEventsGetBySyncStart_tx and ObjectEventsGetByFullSync_tx. Results are checked against rows
 * queried straight from object_event and object, and against the lines the calls add to the sync
 * log. ObjectEventsTest gives every test one person with a client and two rules, granted at levels
 * 3 and 1. Its set helper passes only the writable rule as a write rule. EventReadTest adds a Page
 * wrapper that captures one read call's outputs, with sentinels that show whether the call wrote
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/sync.h"
#include "sync_fixture.h"
#include "tools/tools.h"

namespace duvaza::sync {
namespace {

using testing::newUuid;

// A person with a client, one rule they may write and one they may only read.
class ObjectEventsTest : public testing::SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        me = addPerson("Ann");
        client = addClient(me);
        writable = addRule("writable");
        readable = addRule("readable");
        grant(writable, me, 3);
        grant(readable, me, 1);
    }

    // Each call draws a fresh UUID, so two events built here are never taken for resends of each
    // other; size and meta default to 0 and an empty text.
    types::ObjectEventUp up(const std::string& type, const std::string& event, int64_t size = 0,
                            const std::string& meta = "") {
        return {newUuid(), type, event, size, meta};
    }

    // Writes as me from client with only the writable rule, so objects reachable only through the
    // readable rule are not writable here; a true Error means the call failed.
    Error set(const types::EventMapUp& events, const types::PackMap& packs = {}) {
        return ObjectEventsSet_tx(*tx_, me, client, {writable}, events, packs);
    }

    uint64_t me = 0, client = 0, writable = 0, readable = 0;
};

// One call with three events for one object; ordering the rows by id checks that they are stored
// in the order they were sent.
TEST_F(ObjectEventsTest, StoresClientEventsAsSentWithTheSessionAndTheTime) {
    uint64_t obj = addObject("file");
    assign(obj, writable);
    auto name = up("name", "CHANGED", 0, "report");
    auto tags = up("tags", "ADDED", 0, "");
    auto file = up("file", "CHANGED", 12, "abc");

    // The stored date must fall between these two readings, which bracket the call.
    int64_t before = tools::GetTimeUnix();
    ASSERT_FALSE(set({{objectUuid(obj), {name, tags, file}}}));
    int64_t after = tools::GetTimeUnix();

    auto rows = query(
        "SELECT uuid, personId, clientId, ruleId, type, event, size, version, metaValue, date FROM object_event "
        "WHERE objectId = ? ORDER BY id",
        {obj});
    ASSERT_EQ(rows.size(), 3u);
    const types::ObjectEventUp* sent[] = {&name, &tags, &file};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(sent[i]->EventType);
        EXPECT_EQ(rows[i][0].uuid(), sent[i]->Uuid_);
        EXPECT_EQ(rows[i][1].u64(), me);
        EXPECT_EQ(rows[i][2].u64(), client);
        // Events written by a client carry no rule, and no version (checked below).
        EXPECT_TRUE(rows[i][3].isNull());
        EXPECT_EQ(rows[i][4].str(), sent[i]->EventType);
        EXPECT_EQ(rows[i][5].str(), sent[i]->Event);
        EXPECT_TRUE(rows[i][7].isNull());
        EXPECT_FALSE(rows[i][8].isNull());  // an empty meta value stays an empty text
        EXPECT_EQ(rows[i][8].str(), sent[i]->MetaValue);
        EXPECT_GE(rows[i][9].i64(), before);
        EXPECT_LE(rows[i][9].i64(), after);
    }
    // Row 0 was sent with size 0 and reads back as NULL, while row 2 keeps its 12.
    EXPECT_TRUE(rows[0][6].isNull());  // size 0 is stored as absent
    EXPECT_EQ(rows[2][6].i64(), 12);
    // The log counts 3 events for the 1 object in the map.
    EXPECT_EQ(syncLog(), std::vector<std::string>{"3 events were applied for 1 objects"});
}

// Type and event names are matched exactly: a capitalised type or a lower-case event fails like an
// unknown one. A bad type is reported before the event is looked at, as in the rule/ADDED case.
TEST_F(ObjectEventsTest, TypesAndNamesOutsideTheClientVocabularyFail) {
    struct Case {
        std::string type, event, error;
    };
    const std::vector<Case> cases = {
        {"rule", "ADDED", "invalid object event type"},
        {"Name", "CHANGED", "invalid object event type"},
        {"", "CHANGED", "invalid object event type"},
        {"object", "RECOVERED", "invalid object event"},
        {"name", "changed", "invalid object event"},
        {"tags", "", "invalid object event"},
    };
    // A url object, assigned to the writable rule so that only vocabulary can make these calls
    // fail.
    uint64_t obj = addObject("url");
    assign(obj, writable);
    for (const auto& c : cases) {
        Error err = set({{objectUuid(obj), {up(c.type, c.event)}}});
        EXPECT_TRUE(err) << c.type << " " << c.event;
        EXPECT_EQ(err.message(), c.error) << c.type << " " << c.event;
    }
    // None of the six failing calls left a row behind; after this, all 7 × 3 = 21 allowed pairs
    // are sent, each with its own UUID.
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event"), 0u);
    // Every allowed pair is accepted.
    for (const char* t : {"object", "file", "name", "extension", "url", "tags", "pack"})
        for (const char* e : {"ADDED", "REMOVED", "CHANGED"}) EXPECT_FALSE(set({{objectUuid(obj), {up(t, e)}}})) << t << e;
}

// Duplicates are recognised by event UUID within one object, both inside one call and across later
// calls.
TEST_F(ObjectEventsTest, AResentEventIsStoredOnceAndNotValidatedAgain) {
    uint64_t obj = addObject("url");
    uint64_t other = addObject("url");
    assign(obj, writable);
    assign(other, writable);
    auto ev = up("url", "CHANGED", 0, "https://a");
    // The same event twice in one map entry is still a single row.
    ASSERT_FALSE(set({{objectUuid(obj), {ev, ev}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE uuid = ?", {ev.Uuid_}), 1u);

    // A later copy with a vocabulary that would fail is recognised by its
    // UUID before it is looked at.
    auto copy = ev;
    // These two assignments would each fail validation, yet the call below succeeds because the
    // UUID is already stored.
    copy.EventType = "rule";
    copy.Event = "RECOVERED";
    EXPECT_FALSE(set({{objectUuid(obj), {copy}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE uuid = ?", {ev.Uuid_}), 1u);

    // The check is per object: the same UUID for another object is new.
    ASSERT_FALSE(set({{objectUuid(other), {ev}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE uuid = ?", {ev.Uuid_}), 2u);
}

// Four objects are skipped without an error: one only in the read rule, one with status deleted,
// one in no rule, and a UUID that names no object. The object with status created and a write rule
// is accepted.
TEST_F(ObjectEventsTest, EventsOfObjectsTheSessionCannotWriteAreSkippedSilently) {
    uint64_t readOnly = addObject("url");
    assign(readOnly, readable);
    uint64_t deleted = addObject("url", "deleted");
    assign(deleted, writable);
    uint64_t created = addObject("url", "created");
    assign(created, writable);
    uint64_t nowhere = addObject("url");

    auto forCreated = up("name", "CHANGED", 0, "kept");
    // Five map entries, of which one is written.
    ASSERT_FALSE(set({{objectUuid(readOnly), {up("name", "CHANGED")}},
                      {objectUuid(deleted), {up("name", "CHANGED")}},
                      {objectUuid(nowhere), {up("name", "CHANGED")}},
                      {newUuid(), {up("name", "CHANGED")}},
                      {objectUuid(created), {forCreated}}}));
    auto rows = query("SELECT objectId, uuid FROM object_event");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].u64(), created);
    EXPECT_EQ(rows[0][1].uuid(), forCreated.Uuid_);
    // The count of objects in the log is that of the whole map.
    EXPECT_EQ(syncLog(), std::vector<std::string>{"1 events were applied for 5 objects"});

    // Without write rules nothing is written at all, and nothing is logged.
    EXPECT_FALSE(ObjectEventsSet_tx(*tx_, me, client, {}, {{objectUuid(created), {up("name", "CHANGED")}}}, {}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event"), 1u);
}

// For each type, a placeholder creation event is added first and then replaced by the client's own
// object/CREATED event. url and pack objects move from created to active, while a file stays
// created.
TEST_F(ObjectEventsTest, ClientCreationEventReplacesThePlaceholderAndActivatesLinksAndPacks) {
    struct Case {
        std::string type, statusAfter;
    };
    const std::vector<Case> cases = {{"url", "active"}, {"pack", "active"}, {"file", "created"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        uint64_t obj = addObject(c.type, "created");
        assign(obj, writable);
        // The placeholder carries the person and client and a fresh non-nil UUID, but no size,
        // version, meta value or rule.
        ASSERT_FALSE(CreationEventPlaceholderAdd_tx(*tx_, me, client, obj));
        auto placeholder = query(
            "SELECT uuid, personId, clientId, size, version, metaValue, ruleId, date FROM object_event "
            "WHERE objectId = ? AND type = 'object' AND event = 'CREATED'",
            {obj});
        ASSERT_EQ(placeholder.size(), 1u);
        EXPECT_FALSE(placeholder[0][0].uuid().isNil());
        EXPECT_EQ(placeholder[0][1].u64(), me);
        EXPECT_EQ(placeholder[0][2].u64(), client);
        // Columns 3 to 6 are size, version, metaValue and ruleId.
        for (int col : {3, 4, 5, 6}) EXPECT_TRUE(placeholder[0][col].isNull()) << col;
        // Its date is the current time, allowing 2 seconds of slack.
        EXPECT_NEAR(placeholder[0][7].i64(), tools::GetTimeUnix(), 2);

        auto created = up("object", "CREATED");
        ASSERT_FALSE(set({{objectUuid(obj), {created}}}));
        auto rows = query("SELECT uuid, type, event FROM object_event WHERE objectId = ?", {obj});
        // Only one row remains and it has the client's UUID: the placeholder was replaced, not
        // joined.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].uuid(), created.Uuid_);
        EXPECT_EQ(status(obj), c.statusAfter);

        // The client's resend is now a duplicate.
        ASSERT_FALSE(set({{objectUuid(obj), {created}}}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {obj}), 1u);
    }
}

// A pack/ADDED event moves the object, which starts in otherPack, to the pack its UUID maps to in
// the pack map. A nil entry, a missing entry or a UUID naming no object all leave it in no pack.
TEST_F(ObjectEventsTest, PackEventsSetThePackFromTheClientsPackMap) {
    uint64_t pack = addObject("pack");
    uint64_t otherPack = addObject("pack");
    struct Case {
        std::string name;
        std::optional<uint64_t> mapEntry;  // nullopt: no entry; 0: the nil UUID
        uint64_t packAfter;
    };
    const std::vector<Case> cases = {
        {"into a pack", pack, pack},
        {"nil takes it out", 0, 0},
        {"no entry takes it out", std::nullopt, 0},
        {"unknown pack leaves it in none", 999999, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t obj = addObject("url", "active", otherPack);
        assign(obj, writable);
        types::PackMap packs;
        // Turns the case's entry into a map value: 0 becomes the nil UUID, 999999 a fresh UUID
        // that names no object, and any other id that object's UUID.
        if (c.mapEntry) packs[objectUuid(obj)] = *c.mapEntry == 0 ? Uuid::nil()
                                                 : *c.mapEntry == 999999 ? newUuid()
                                                                         : objectUuid(*c.mapEntry);
        auto ev = up("pack", "ADDED");
        ASSERT_FALSE(set({{objectUuid(obj), {ev}}}, packs));
        auto rows = query("SELECT packId FROM object WHERE id = ?", {obj});
        EXPECT_EQ(rows[0][0].u64(), c.packAfter);
        // The packId column is NULL exactly when no pack is expected, not merely 0.
        EXPECT_EQ(rows[0][0].isNull(), c.packAfter == 0);
        // The event itself is stored once whatever the pack outcome.
        EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE uuid = ? AND type = 'pack'", {ev.Uuid_}), 1u);
    }
}

// ---- reading ----

class EventReadTest : public ObjectEventsTest {
protected:
    // Collects the outputs of one ObjectEventsGetBySyncStart_tx call. syncEnd starts at -1 and
    // last at nil so that a test can tell whether the call set them.
    struct Page {
        types::EventMapDown events;
        types::PackMap packs;
        int64_t syncEnd = -1;
        Uuid last;
        Error err;
        // Sums the events over all objects in the map.
        size_t total() const {
            size_t n = 0;
            for (const auto& [o, l] : events) n += l.size();
            return n;
        }
        // Returns an empty list when the object has no entry.
        std::vector<Uuid> uuidsOf(const Uuid& obj) const {
            std::vector<Uuid> out;
            if (auto it = events.find(obj); it != events.end())
                for (const auto& e : it->second) out.push_back(e.Uuid_);
            return out;
        }
    };

    // A nil offset reads from the first event. An empty rule list stands for both fixture rules,
    // so reading with no rules at all has to call the function directly.
    Page page(int64_t syncStart, const std::vector<uint64_t>& fullSync = {}, const Uuid& offset = Uuid::nil(),
              std::vector<uint64_t> ruleIds = {}) {
        if (ruleIds.empty()) ruleIds = {writable, readable};
        Page p;
        p.last = Uuid::nil();
        p.err = ObjectEventsGetBySyncStart_tx(*tx_, me, ruleIds, p.events, p.packs, syncStart, p.syncEnd, fullSync,
                                              offset, p.last);
        return p;
    }

    // Keeps the order of ids, so the result can be compared with an object's list in event order.
    std::vector<Uuid> uuidsOfIds(const std::vector<uint64_t>& ids) {
        std::vector<Uuid> out;
        for (auto id : ids) out.push_back(eventUuid(id));
        return out;
    }
};

// Every field of the events that go down is checked, including an author other than me, a rule
// event and pack events for an object in a pack and for one in none.
TEST_F(EventReadTest, EventsGoDownWithEveryField) {
    uint64_t author = addPerson("Bob");
    uint64_t pack = addObject("pack");
    uint64_t file = addObject("file", "active", pack);
    uint64_t link = addObject("url");
    assign(file, readable);
    assign(link, writable);

    EventRow named;
    named.size = 0;
    named.nullMeta = true;
    named.date = 1500;
    // This event is stored with a NULL meta value and arrives as an empty text.
    uint64_t e1 = addEvent(file, author, named);
    EventRow upload{"file", "CHANGED", 1501, 0, 40, 2, false, "ff00", 0};
    uint64_t e2 = addEvent(file, me, upload);
    EventRow ruleAdded{"rule", "ADDED", 1502, readable, 0, 0, true, "", client};
    uint64_t e3 = addEvent(file, me, ruleAdded);
    EventRow packed{"pack", "ADDED", 1503, 0, 0, 0, false, "", 0};
    uint64_t e4 = addEvent(file, me, packed);
    uint64_t e5 = addEvent(link, me, packed);  // the link is in no pack

    // Start 0 takes in every event; the pack object has no events of its own, so the map holds two
    // objects.
    Page p = page(0);
    ASSERT_FALSE(p.err) << p.err.message();
    ASSERT_EQ(p.events.size(), 2u);
    const auto& fe = p.events[objectUuid(file)];
    ASSERT_EQ(fe.size(), 4u);

    struct Want {
        uint64_t id;
        Uuid person;
        std::optional<Uuid> rule;
        std::string type, event;
        int64_t size;
        uint64_t version;
        std::string meta;
        int64_t date;
    };
    const std::vector<Want> want = {
        {e1, personUuid(author), std::nullopt, "name", "CHANGED", 0, 0, "", 1500},
        {e2, personUuid(me), std::nullopt, "file", "CHANGED", 40, 2, "ff00", 1501},
        {e3, personUuid(me), ruleUuid(readable), "rule", "ADDED", 0, 0, "", 1502},
        {e4, personUuid(me), std::nullopt, "pack", "ADDED", 0, 0, "", 1503},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fe[i].Uuid_, eventUuid(want[i].id));
        EXPECT_EQ(fe[i].PersonUuid, want[i].person);
        // Only the rule event carries a rule UUID, that of readable; the others have none.
        EXPECT_EQ(fe[i].RuleUuid, want[i].rule);
        // The object type comes from the object, so every entry for the file reads "file".
        EXPECT_EQ(fe[i].ObjectType, "file");
        EXPECT_EQ(fe[i].EventType, want[i].type);
        EXPECT_EQ(fe[i].Event, want[i].event);
        EXPECT_EQ(fe[i].Size, want[i].size);
        EXPECT_EQ(fe[i].Version, want[i].version);
        EXPECT_EQ(fe[i].MetaValue, want[i].meta);
        EXPECT_EQ(fe[i].Date, want[i].date);
    }
    const auto& le = p.events[objectUuid(link)];
    ASSERT_EQ(le.size(), 1u);
    EXPECT_EQ(le[0].Uuid_, eventUuid(e5));
    EXPECT_EQ(le[0].ObjectType, "url");

    // Pack events carry the pack the object is in now, or nil.
    EXPECT_EQ(p.packs, (types::PackMap{{objectUuid(file), objectUuid(pack)}, {objectUuid(link), Uuid::nil()}}));
    // A page that is not full leaves the outputs alone.
    EXPECT_EQ(p.syncEnd, -1);
    EXPECT_TRUE(p.last.isNil());
    // Five events across two objects, logged once.
    EXPECT_EQ(syncLog(), std::vector<std::string>{"5 events were returned for 2 objects"});
}

// With start 2000, recent events of active objects in a passed rule are sent, and an event dated
// exactly 2000 counts as recent. Older events are sent only when the object is in a rule newly
// granted to me at or after the start. A grant dated 1999, a change not flagged as new access, or
// a new grant to someone else does not release them.
TEST_F(EventReadTest, OnlyEventsOfActiveReadableObjectsSinceTheStartOrOfNewlyGrantedRules) {
    uint64_t other = addPerson("Bob");
    uint64_t unread = addRule("unread");
    // Granted at level 0 and left out of the rule list below, so its object sends nothing.
    grant(unread, me, 0);
    uint64_t fresh = addRule("fresh");     // granted to me since the start
    grant(fresh, me, 1, 2000, true);
    uint64_t before = addRule("before");   // granted before the start
    grant(before, me, 1, 1999, true);
    uint64_t changed = addRule("changed");  // changed since, but not a new access
    grant(changed, me, 3, 2000, false);
    uint64_t theirs = addRule("theirs");   // newly granted to someone else
    grant(theirs, other, 1, 2000, true);
    grant(theirs, me, 1);
    const std::vector<uint64_t> reads = {writable, readable, fresh, before, changed, theirs};

    struct Obj {
        std::string name, status;
        std::vector<uint64_t> rules;
        bool oldSent, newSent;
    };
    const std::vector<Obj> objs = {
        {"active readable", "active", {readable}, false, true},
        {"created", "created", {writable}, false, false},
        {"deleted", "deleted", {writable}, false, false},
        {"unreadable", "active", {unread}, false, false},
        {"in no rule", "active", {}, false, false},
        {"newly granted", "active", {fresh}, true, true},
        {"newly granted and another", "active", {fresh, readable}, true, true},
        {"granted before the start", "active", {before}, false, true},
        {"changed, not new", "active", {changed}, false, true},
        {"granted to another", "active", {theirs}, false, true},
    };
    std::map<Uuid, std::string> label;
    std::vector<std::string> want;
    for (const auto& o : objs) {
        uint64_t id = addObject("url", o.status);
        for (auto r : o.rules) assign(id, r);
        // Each object gets one event at 1999 and one at 2000, and the label map translates their
        // UUIDs back to readable names for the comparison.
        label[eventUuid(addEvent(id, me, 1999))] = o.name + " (old)";
        label[eventUuid(addEvent(id, me, 2000))] = o.name + " (new)";
        if (o.oldSent) want.push_back(o.name + " (old)");
        if (o.newSent) want.push_back(o.name + " (new)");
    }

    Page p = page(2000, {}, Uuid::nil(), reads);
    ASSERT_FALSE(p.err) << p.err.message();
    std::vector<std::string> got;
    for (const auto& [obj, list] : p.events) {
        for (const auto& e : list) got.push_back(label[e.Uuid_]);
        // Each object's events in the order they happened.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                                   [](const auto& a, const auto& b) { return a.Date < b.Date; }));
    }
    // Both lists are sorted because the map's object order is not the order in which the objects
    // were added.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// A full sync returns the whole history of each listed object that is active and readable. The
// paged read in the same request skips those objects.
TEST_F(EventReadTest, FullSyncReturnsWholeHistoriesWhichThePageLeavesOut) {
    uint64_t a = addObject("url");
    uint64_t b = addObject("url");
    uint64_t hidden = addObject("url");
    uint64_t inactive = addObject("url", "created");
    assign(a, readable);
    assign(b, writable);
    assign(hidden, addRule("not mine"));
    assign(inactive, readable);
    std::vector<uint64_t> aIds, bIds;
    for (int64_t d : {100, 5000, 9000}) {
        aIds.push_back(addEvent(a, me, d));
        bIds.push_back(addEvent(b, me, d));
        addEvent(hidden, me, d);
        addEvent(inactive, me, d);
    }

    types::EventMapDown events;
    types::PackMap packs;
    // Of the three listed objects, hidden sits only in a rule not passed and inactive has status
    // created, so only a is returned, with all three of its events including the one dated 100.
    ASSERT_FALSE(ObjectEventsGetByFullSync_tx(*tx_, me, {writable, readable}, events, packs, {a, hidden, inactive}));
    ASSERT_EQ(events.size(), 1u);
    std::vector<Uuid> got;
    for (const auto& e : events[objectUuid(a)]) got.push_back(e.Uuid_);
    EXPECT_EQ(got, uuidsOfIds(aIds));
    // The log counts the three objects that were asked for, not the one returned.
    EXPECT_EQ(syncLog(), std::vector<std::string>{"3 events were returned for 3 fully sync objects"});

    // The page of the same request adds b only; a is not repeated.
    int64_t syncEnd = -1;
    Uuid last;
    // Same maps, start 5000 and the same full-sync list: a keeps its three events from the full
    // sync and b gains only its events dated 5000 and 9000.
    ASSERT_FALSE(ObjectEventsGetBySyncStart_tx(*tx_, me, {writable, readable}, events, packs, 5000, syncEnd,
                                               {a, hidden, inactive}, Uuid::nil(), last));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[objectUuid(a)].size(), 3u);
    got.clear();
    for (const auto& e : events[objectUuid(b)]) got.push_back(e.Uuid_);
    EXPECT_EQ(got, uuidsOfIds({bIds[1], bIds[2]}));
    // The count of 2 objects matches the map, which still holds a's entry.
    EXPECT_EQ(syncLog().back(), "2 events were returned for 2 objects");

    // Nothing readable: no rows, no log entry.
    types::EventMapDown none;
    // With no rules nothing is read, and the log stays at its two lines.
    ASSERT_FALSE(ObjectEventsGetByFullSync_tx(*tx_, me, {}, none, packs, {a}));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(syncLog().size(), 2u);
}

// Pages are the lowest ids of the whole set, also where the ids come from
// both the date and the newly-granted-rule side, interleaved, and where an
// event qualifies through both.
TEST_F(EventReadTest, PagesHoldExactlyTheFirstPageSizeEventsAboveTheOffset) {
    // pending is how many qualifying events exist. The cases sit one below, at and one above a
    // first page of at most 5000 events, and full says whether the first call reports a boundary.
    struct Case {
        int pending;
        size_t firstPage;
        bool full;
        size_t secondPage;
    };
    const std::vector<Case> cases = {
        {4999, 4999, false, 0},
        {5000, 5000, true, 0},
        {5001, 5000, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pending);
        // Each case starts from a fresh transaction, so rows from earlier cases are gone; the log
        // table is emptied so later log lookups see only this case.
        ASSERT_FALSE(tx_->rollback());
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err);
        tx_ = std::move(tx);
        db_.exec("DELETE FROM log");

        uint64_t me2 = addPerson("Cy");
        uint64_t oldRule = addRule("old " + std::to_string(c.pending));
        uint64_t newRule = addRule("new " + std::to_string(c.pending));
        // oldRule was granted at 100, well before the start of 3000, so only recent events flow
        // through it. newRule is newly granted at 3000, so its objects' old events are sent too.
        grant(oldRule, me2, 1, 100);
        grant(newRule, me2, 1, 3000, true);
        uint64_t recent = addObject("url");   // events since the start
        uint64_t granted = addObject("url");  // old events, rule newly granted
        uint64_t both = addObject("url");     // recent events in the granted rule
        uint64_t stale = addObject("url");    // old events, never sent
        assign(recent, oldRule);
        assign(granted, newRule);
        assign(both, newRule);
        assign(both, oldRule);
        assign(stale, oldRule);

        // Interleave the kinds of events so that the page boundary falls
        // among them; the stale ones do not count.
        std::vector<uint64_t> want;
        int64_t date = 3000;
        // Cycles through four kinds of event until pending qualify. recent and both get dates
        // counting up from 3000, granted gets old dates from 10 to 2009, and stale gets old dates
        // in oldRule only. Ids grow with each insert, so want stays sorted by id; pending 5001
        // also adds about 1667 stale rows among them.
        for (int i = 0; static_cast<int>(want.size()) < c.pending; ++i) {
            switch (i % 4) {
                case 0: want.push_back(addEvent(recent, me2, date++)); break;
                case 1: want.push_back(addEvent(granted, me2, 10 + i % 2000)); break;
                case 2: addEvent(stale, me2, 10 + i % 2000); break;
                case 3: want.push_back(addEvent(both, me2, date++)); break;
            }
        }
        // The highest id in the table then belongs to an event that must not be sent.
        addEvent(stale, me2, 10);  // a last one that is not sent

        types::EventMapDown events;
        types::PackMap packs;
        int64_t syncEnd = -1;
        Uuid last;
        ASSERT_FALSE(ObjectEventsGetBySyncStart_tx(*tx_, me2, {oldRule, newRule}, events, packs, 3000, syncEnd, {},
                                                   Uuid::nil(), last));
        std::map<Uuid, uint64_t> idOf;
        // Returned events are mapped back to ids, since a page is defined as the lowest qualifying
        // ids.
        for (const auto& r : query("SELECT uuid, id FROM object_event")) idOf[r[0].uuid()] = r[1].u64();
        std::vector<uint64_t> gotIds;
        for (const auto& [obj, list] : events)
            for (const auto& e : list) gotIds.push_back(idOf[e.Uuid_]);
        std::sort(gotIds.begin(), gotIds.end());
        std::vector<uint64_t> firstWant(want.begin(), want.begin() + static_cast<long>(c.firstPage));
        ASSERT_EQ(gotIds.size(), firstWant.size());
        ASSERT_EQ(gotIds, firstWant);
        // On a full page, last names the page's final event and syncEnd is that event's date.
        if (c.full) {
            const uint64_t boundary = want[pageSize - 1];
            EXPECT_EQ(last, eventUuid(boundary));
            auto d = query("SELECT date FROM object_event WHERE id = ?", {boundary});
            EXPECT_EQ(syncEnd, d[0][0].i64());
        } else {
            EXPECT_TRUE(last.isNil());
            EXPECT_EQ(syncEnd, -1);
        }

        if (!c.full) continue;
        // The next page starts after the offset and is not full.
        types::EventMapDown next;
        int64_t nextEnd = -1;
        Uuid nextLast;
        ASSERT_FALSE(ObjectEventsGetBySyncStart_tx(*tx_, me2, {oldRule, newRule}, next, packs, 3000, nextEnd, {}, last,
                                                   nextLast));
        size_t n = 0;
        for (const auto& [obj, list] : next) n += list.size();
        EXPECT_EQ(n, c.secondPage);
        if (c.secondPage == 1) {
            EXPECT_EQ(next.begin()->second[0].Uuid_, eventUuid(want.back()));
        }
        // The second page is not full, so it leaves both outputs at their sentinels.
        EXPECT_TRUE(nextLast.isNil());
        EXPECT_EQ(nextEnd, -1);
        auto log = syncLog();
        // The log names the offset event's id and UUID.
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "offset provided, starting at object event ID " + std::to_string(want[pageSize - 1]) +
                                ", UUID: " + last.str()),
                  log.end());
    }
}

// An unknown offset UUID is logged with event id 0 and the read starts from the first event, so
// both events come back; a known offset returns only the events after it.
TEST_F(EventReadTest, AnOffsetThatNamesNoEventRestartsAtTheFirstEvent) {
    uint64_t obj = addObject("url");
    assign(obj, readable);
    uint64_t e1 = addEvent(obj, me, 10);
    uint64_t e2 = addEvent(obj, me, 20);
    const Uuid gone = newUuid();

    Page p = page(0, {}, gone);
    ASSERT_FALSE(p.err) << p.err.message();
    EXPECT_EQ(p.uuidsOf(objectUuid(obj)), uuidsOfIds({e1, e2}));
    ASSERT_FALSE(syncLog().empty());
    EXPECT_EQ(syncLog().front(), "offset provided, starting at object event ID 0, UUID: " + gone.str());

    // A known offset continues after it.
    Page q = page(0, {}, eventUuid(e1));
    EXPECT_EQ(q.uuidsOf(objectUuid(obj)), uuidsOfIds({e2}));
}

}  // namespace
}  // namespace duvaza::sync
