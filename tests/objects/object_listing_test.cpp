/*
 * Tests how an object's tags are replayed from its events, how objects are listed and counted, and
 * the retrieve, delete and recover request handlers. The listing fixture builds five top-level
 * objects with names, tags, sizes and deletion rows, plus members inside a pack that are never
 * listed on their own. Retrieve_tx returns a pair of a total and the objects. With justCount set
 * the objects stay empty. The handler tests read JSON payloads and return JSON text or a null
 * value with an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "handlers/request/request.h"
#include "object/object.h"
#include "objects/objects_fixture.h"

namespace duvaza::objects_test {
namespace {

namespace rq = handlers::request;

// Each "tags" ADDED value is split on single spaces and each piece is added; REMOVED drops its
// pieces. "a  b" holds an empty piece between the two spaces, "a a" adds "a" once, and a null or
// unknown name removes nothing.
TEST_F(ObjectStoreDb, TagReplay) {
    const uint64_t person = addPerson("Tess");
    struct Ev {
        std::string type, event;
        db::Param metaValue;
    };
    struct Case {
        std::string name;
        std::vector<Ev> events;
        std::vector<std::string> tags;  // sorted
    };
    const std::vector<Case> cases = {
        {"two added, one more, first removed",
         {{"tags", "ADDED", "red blue"}, {"tags", "ADDED", "green"}, {"tags", "REMOVED", "red"}},
         {"blue", "green"}},
        {"two spaces give an empty name", {{"tags", "ADDED", "a  b"}}, {"", "a", "b"}},
        {"removing an unknown name and a null value", {{"tags", "ADDED", "a"}, {"tags", "REMOVED", "zz"},
                                                       {"tags", "REMOVED", db::Null{}}},
         {"a"}},
        {"added again after removal", {{"tags", "ADDED", "a"}, {"tags", "REMOVED", "a"}, {"tags", "ADDED", "a a"}},
         {"a"}},
        {"other names and types do not count",
         {{"tags", "CHANGED", "x"}, {"name", "CHANGED", "y"}, {"tags", "CREATED", "z"}, {"tags", "ADDED", "k"}},
         {"k"}},
        {"no tags", {}, {}},
    };
    for (const auto& c : cases) {
        const uint64_t id = addObject("file", "active");
        for (const auto& e : c.events) addEvent(id, person, e.type, e.event, e.metaValue);
        // The order of the returned names is not fixed, so they are sorted before comparing.
        auto [tags, err] = object::getTagNamesForObject_tx(tx(), id);
        ASSERT_FALSE(err) << err.message();
        std::sort(tags.begin(), tags.end());
        EXPECT_EQ(tags, c.tags) << c.name;
    }
}

// Objects with a parent (the pack's members) are left out of every listing, which is why five ids
// are expected.
class ObjectListingTest : public ObjectStoreDb {
protected:
    void SetUp() override {
        ObjectStoreDb::SetUp();
        const uint64_t author = addPerson("Anna", "Author");
        const uint64_t dana = addPerson("Dana", "Deleter");
        const uint64_t erik = addPerson("Erik", "Eraser");

        file_ = addObject("file", "active");
        addEvent(file_, author, "name", "CHANGED", "draft");
        addEvent(file_, author, "name", "CHANGED", "final");
        addEvent(file_, author, "extension", "CHANGED", "odt");
        // The last two numbers are the event's size and version; the listing reports the size of
        // the highest version, which is 9 here.
        addEvent(file_, author, "file", "CHANGED", db::Null{}, 7, 1);
        addEvent(file_, author, "file", "CHANGED", db::Null{}, 9, 2);
        addEvent(file_, author, "tags", "ADDED", "work urgent");
        // A left-over deletion row of an active object names nobody.
        exec("INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?, 'object', 50, ?)",
             {dana, objectUuid(file_)});

        link_ = addObject("url", "created");

        pack_ = addObject("pack", "active");
        addEvent(pack_, author, "name", "CHANGED", "album");
        const uint64_t m1 = addObject("file", "active", pack_);
        addEvent(m1, author, "file", "CHANGED", db::Null{}, 5, 1);
        addEvent(m1, author, "file", "CHANGED", db::Null{}, 10, 2);
        const uint64_t m2 = addObject("file", "deleted", pack_);
        addEvent(m2, author, "file", "CHANGED", db::Null{}, 20, 1);
        addObject("url", "active", pack_);

        report_ = addObject("file", "deleted");
        addEvent(report_, author, "name", "CHANGED", "report");
        addEvent(report_, author, "tags", "ADDED", "secret");
        addEvent(report_, author, "file", "CHANGED", db::Null{}, 3, 1);
        exec("INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?, 'object', 1700, ?)",
             {dana, objectUuid(report_)});

        other_ = addObject("url", "deleted");
        addEvent(other_, author, "name", "CHANGED", "bookmark");
        exec("INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?, 'object', 1800, ?)",
             {erik, objectUuid(other_)});
    }

    // Every listing also checks that the total equals the number of objects returned, then keys
    // the objects by id.
    std::map<uint64_t, types::Object> list(bool deleted, const std::string& byString, int64_t limit = 0,
                                           int64_t offset = 0) {
        auto [res, err] = object::Retrieve_tx(tx(), deleted, limit, offset, byString, false);
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(res.first, res.second.size());
        std::map<uint64_t, types::Object> out;
        for (auto& o : res.second) out[o.Id] = o;
        return out;
    }
    static std::set<uint64_t> keys(const std::map<uint64_t, types::Object>& m) {
        std::set<uint64_t> out;
        for (const auto& [id, o] : m) out.insert(id);
        return out;
    }

    uint64_t file_ = 0, link_ = 0, pack_ = 0, report_ = 0, other_ = 0;
};

TEST_F(ObjectListingTest, ListsObjectsOutsidePacksInEveryStatusWithTheirCurrentValues) {
    // With deleted false, objects of every status are listed and the search text has no effect, so
    // all five appear.
    auto all = list(false, "no such text");
    ASSERT_EQ(keys(all), (std::set<uint64_t>{file_, link_, pack_, report_, other_}));

    std::sort(all[file_].TagNames.begin(), all[file_].TagNames.end());
    EXPECT_EQ(text(types::toJson(all[file_])),
              R"({"id":)" + std::to_string(file_) +
                  R"(,"type":"file","name":"final","extension":"odt","size":9,"hash":"","url":"","changeDate":0,)"
                  R"("creationDate":0,"tagNames":["urgent","work"],"deletedPerson":"","deletedDate":0})");
    // The current versions of all members, whatever their status.
    EXPECT_EQ(all[pack_].Size, 30);
    EXPECT_EQ(all[pack_].Name, "album");
    EXPECT_EQ(all[link_].Name, "");
    EXPECT_EQ(all[link_].Size, 0);
    EXPECT_EQ(all[report_].DeletedPerson, "Dana Deleter");
    EXPECT_EQ(all[report_].DeletedDate, 1700);
    EXPECT_EQ(all[report_].TagNames, (std::vector<std::string>{"secret"}));
    EXPECT_EQ(all[other_].DeletedPerson, "Erik Eraser");
}

// With deleted true, only deleted top-level objects are listed. The search text is matched against
// name parts, tags, the deleting person's names and the type. The total from a count-only call
// equals the number listed.
TEST_F(ObjectListingTest, SearchesDeletedObjectsAndCounts) {
    struct Case {
        std::string byString;
        std::set<uint64_t> found;
    };
    const std::vector<Case> cases = {
        {"", {report_, other_}},
        {"secret", {report_}},
        {"epor", {report_}},
        {"Dana", {report_}},
        {"Eraser", {other_}},
        {"url", {other_}},
        {"r_port", {report_}},  // "_" keeps its pattern meaning
        {"final", {}},          // a name of an object that is not deleted
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys(list(true, c.byString)), c.found) << c.byString;
        // justCount gives the total and no objects.
        auto [counted, err] = object::Retrieve_tx(tx(), true, 0, 0, c.byString, true);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(counted.first, c.found.size()) << c.byString;
        EXPECT_TRUE(counted.second.empty());
    }
}

// Five top-level objects exist. Offset 4 with limit 2 leaves 1. With justCount, the total is 5 at
// offset 0 but 0 once an offset is set, whatever the limit.
TEST_F(ObjectListingTest, LimitAndOffset) {
    struct Case {
        bool justCount;
        int64_t limit, offset;
        uint64_t count;
    };
    const std::vector<Case> cases = {
        {false, 2, 0, 2}, {false, 2, 4, 1}, {false, 0, 1, 0}, {false, 10, 0, 5},
        {true, 0, 0, 5},  {true, 10, 0, 5}, {true, 0, 1, 0},  {true, 3, 2, 0},
    };
    for (const auto& c : cases) {
        auto [res, err] = object::Retrieve_tx(tx(), false, c.limit, c.offset, "", c.justCount);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(res.first, c.count) << c.justCount << " " << c.limit << " " << c.offset;
    }
}

TEST_F(ObjectListingTest, RetrieveRequest) {
    // Keys are matched without regard to case: "Deleted" and "JUSTCOUNT" still take effect, so
    // only report_ is found.
    const bj::value p = json(R"({"Deleted":true,"JUSTCOUNT":false,"byString":"Dana","limit":5,"offset":0})");
    auto [result, err] = rq::ObjectRetrieve_tx(tx(), &p);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text(result), R"({"countTotal":1,"objects":[{"id":)" + std::to_string(report_) +
                                R"(,"type":"file","name":"report","extension":"","size":3,"hash":"","url":"",)"
                                R"("changeDate":0,"creationDate":0,"tagNames":["secret"],)"
                                R"("deletedPerson":"Dana Deleter","deletedDate":1700}]})");

    const bj::value count = json(R"({"deleted":true,"justCount":true})");
    auto [counted, cerr] = rq::ObjectRetrieve_tx(tx(), &count);
    ASSERT_FALSE(cerr);
    // Both deleted objects are counted and the objects array stays empty.
    EXPECT_EQ(text(counted), R"({"countTotal":2,"objects":[]})");

    struct Refused {
        const char* payload;
        const char* error;  // nullptr: any
    };
    // A limit of the wrong type, or a negative limit or offset, gives an error and a null result.
    for (const Refused& c : {Refused{R"({"limit":"ten"})", nullptr}, Refused{R"({"limit":-1})", "'limit' must not be negative"},
                             Refused{R"({"limit":5,"offset":-5})", "'offset' must not be negative"}}) {
        SCOPED_TRACE(c.payload);
        const bj::value bad = json(c.payload);
        auto [none, berr] = rq::ObjectRetrieve_tx(tx(), &bad);
        EXPECT_TRUE(berr);
        if (c.error) {
            EXPECT_EQ(berr.message(), c.error);
        }
        EXPECT_TRUE(none.is_null());
    }
}

class ObjectRequestTest : public ObjectStoreDb {};

// The ids are handled in order, each in its own transaction. first is removed along with its file.
// blocked fails because its version path is a non-empty directory, and that failure stops the
// call, so last is never reached. A second call then removes last.
TEST_F(ObjectRequestTest, DeleteRemovesOutrightEachInItsOwnTransaction) {
    const uint64_t person = addPerson("Ada");
    const uint64_t first = addObject("file", "active");
    const uint64_t blocked = addObject("file", "active");
    const uint64_t last = addObject("url", "active");
    addEvent(first, person, "file", "CHANGED", db::Null{}, 1, 1);
    addEvent(blocked, person, "file", "CHANGED", db::Null{}, 1, 1);
    touch(object::GetFilePath(first, 1));
    touch(object::GetFilePath(blocked, 1) + "/x");
    // ObjectDelete opens its own transactions, so the fixture's rows must be committed first.
    commit();

    const bj::value p = json("{\"ids\":[" + std::to_string(first) + "," + std::to_string(blocked) + "," +
                             std::to_string(last) + "]}");
    auto [result, err] = rq::ObjectDelete(&p, person);
    EXPECT_TRUE(err);
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(status(first), "(gone)");
    EXPECT_FALSE(exists(object::GetFilePath(first, 1)));
    EXPECT_EQ(status(blocked), "active");
    EXPECT_EQ(status(last), "active");

    const bj::value rest = json("{\"ids\":[" + std::to_string(last) + "]}");
    auto [ok, okErr] = rq::ObjectDelete(&rest, person);
    ASSERT_FALSE(okErr) << okErr.message();
    EXPECT_EQ(text(ok), "{}");
    EXPECT_EQ(status(last), "(gone)");
    // Each deletion is recorded for the clients' sync, by the deleting
    // person; the one that failed is not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE entity = 'object' AND personId = ?", {person}), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE uuid = ?", {objectUuid(blocked)}), 0u);
}

// ObjectRecover_tx works in the caller's transaction. An unknown id fails the whole call, and
// after the rollback a is still deleted. A valid list restores both objects, adds one RECOVERED
// event each and removes their deletion rows.
TEST_F(ObjectRequestTest, RecoverUndoesEverythingOnAFailure) {
    const uint64_t admin = addPerson("Root");
    const uint64_t a = addObject("file", "deleted");
    const uint64_t b = addObject("url", "deleted");
    for (uint64_t id : {a, b})
        exec("INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?, 'object', 1, ?)",
             {admin, objectUuid(id)});
    commit();
    begin();

    const bj::value bad = json("{\"ids\":[" + std::to_string(a) + ",987654]}");
    auto [none, err] = rq::ObjectRecover_tx(tx(), &bad, admin);
    EXPECT_TRUE(err);
    EXPECT_TRUE(none.is_null());
    rollback();
    EXPECT_EQ(status(a), "deleted");

    begin();
    const bj::value good = json("{\"ids\":[" + std::to_string(a) + "," + std::to_string(b) + "]}");
    auto [result, gerr] = rq::ObjectRecover_tx(tx(), &good, admin);
    ASSERT_FALSE(gerr) << gerr.message();
    EXPECT_EQ(text(result), "{}");
    EXPECT_EQ(status(a), "active");
    EXPECT_EQ(status(b), "active");
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE event = 'RECOVERED' AND personId = ?", {admin}), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event"), 0u);
}

}  // namespace
}  // namespace duvaza::objects_test
