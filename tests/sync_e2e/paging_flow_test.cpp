// A reader's first synchronisation through a large backlog, page by page,
// end to end. The backlog is written in bulk; the pages are read by the
// real client.
#include <gtest/gtest.h>

#include <set>

#include "sync_e2e/sync_flow.h"

namespace synce2e {
namespace {

class PagingFlowTest : public SyncFlowTest {
protected:
    // n "name" events of the object, older than anything else, in one statement.
    void addOldEvents(const Uuid& object, uint64_t personId, int n) {
        server->exec(
            "INSERT INTO object_event (uuid, objectId, personId, type, event, metaValue, date) "
            "SELECT UNHEX(REPLACE(UUID(),'-','')), ?, ?, 'name', 'CHANGED', CONCAT('n', seq), 1000 + seq "
            "FROM seq_1_to_" + std::to_string(n) + " ORDER BY seq",
            {objectId(object), personId});
    }

    // The UUIDs of all events of the readable objects, oldest first.
    std::vector<std::string> allEvents(const std::set<std::string>& leaveOut = {}) {
        std::vector<std::string> out;
        for (const auto& row : server->query(
                 "SELECT e.uuid, o.uuid FROM object_event AS e JOIN object AS o ON o.id = e.objectId ORDER BY e.id")) {
            if (!leaveOut.count(row[1].uuid().str())) out.push_back(row[0].uuid().str());
        }
        return out;
    }

    static std::vector<size_t> pageSizes(const Synced& s) {
        std::vector<size_t> out;
        for (const auto& p : s.pages) {
            size_t n = 0;
            for (const auto& kv : p.at("objectEvents").as_object()) n += kv.value().as_array().size();
            out.push_back(n);
        }
        return out;
    }

    // Event UUIDs of the synchronisation in arrival order, page after page;
    // within a page the object lists are in map order, so the pages are
    // put back into id order through the database's order.
    static std::vector<std::string> arrived(const Synced& s, const std::vector<std::string>& order) {
        std::set<std::string> got;
        size_t total = 0;
        for (const auto& [object, list] : s.events)
            for (const auto& e : list) {
                got.insert(text(e.at("uuid")));
                ++total;
            }
        std::vector<std::string> out;
        for (const auto& u : order)
            if (got.count(u)) out.push_back(u);
        if (total != out.size()) out.push_back("(" + std::to_string(total - out.size()) + " more)");
        return out;
    }
};

TEST_F(PagingFlowTest, AFirstSyncPagesThroughTheBacklogInPagesOf5000) {
    Member ann = join("Ann", "Lind"), bob = join("Bob", "Berg");
    const uint64_t team = createRule("Team", {{ann.id, 7}, {bob.id, 1}});
    const Uuid teamUuid = ruleUuid(team);
    const Uuid big = createObject(ann, {teamUuid}, "url");
    const Uuid small = createObject(ann, {teamUuid}, "url");  // 2 events of its own
    addOldEvents(big, ann.id, 5000 - 4);
    tick();

    struct Case {
        int add;  // events added before this case
        std::vector<size_t> pages;
    };
    const std::vector<Case> cases = {
        {0, {5000, 0}},  // exactly one full page: the offset is set, the next page is empty
        {1, {5000, 1}},
        {12345 - 5001, {5000, 5000, 2345}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages.size());
        if (c.add > 0) addOldEvents(big, ann.id, c.add);
        const auto order = allEvents();
        bob.syncDate = 0;
        auto got = sync(bob);
        EXPECT_EQ(pageSizes(got), c.pages);
        EXPECT_EQ(arrived(got, order), order);  // every event once
        for (size_t i = 0; i < got.pages.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& page = got.pages[i];
            const bool last = i + 1 == got.pages.size();
            // A full page ends at its 5000th event and carries the rules and
            // people of the window up to that event's (old) date only.
            EXPECT_EQ(text(page.at("objectEventUuidOffset")), last ? Uuid{}.str() : order[5000 * (i + 1) - 1]);
            EXPECT_EQ(page.at("people").as_array().size(), last ? 3u : 0u);  // the administrator, Ann, Bob
            EXPECT_EQ(page.at("rules").as_array().size(), last ? 1u : 0u);
            EXPECT_TRUE(page.at("deletions").as_array().empty());
        }
        EXPECT_EQ(got.ruleRights(teamUuid), 1);
    }

    // Objects asked for in full come whole beside the page, which leaves them out.
    const auto order = allEvents({small.str()});
    auto page = syncRaw(bob, bj::object{{"syncDate", 0}, {"objectUuidsFullSync", bj::array{small.str()}}});
    ASSERT_EQ(text(page["result"]), "EXEC_OK");
    const auto& events = page["payload"].at("objectEvents").as_object();
    ASSERT_TRUE(events.contains(small.str()));
    EXPECT_EQ(events.at(small.str()).as_array().size(), 2u);
    EXPECT_EQ(events.at(big.str()).as_array().size(), 5000u);
    EXPECT_EQ(text(page["payload"].at("objectEventUuidOffset")), order[4999]);
    EXPECT_EQ(bj::serialize(page["payload"].at("objectUuidsFullSync")), "[\"" + small.str() + "\"]");
}

}  // namespace
}  // namespace synce2e
