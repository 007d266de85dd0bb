// The administrators' object requests over the wire, on objects that
// clients made: the listing with its search and counts, recovery and
// outright deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sync_e2e/sync_flow.h"
#include "tools/tools.h"

namespace synce2e {
namespace {

// A fixture whose two helpers wrap the administrator's object RETRIEVE call. A listing that does
// not answer RETRIEVE_OK is recorded as a failure, but it is still parsed, so the checks that
// follow also report what came back.
class AdminObjectFlowTest : public SyncFlowTest {
protected:
    // The listing as a map from object id to its entry, with its count.
    std::pair<uint64_t, std::map<uint64_t, bj::object>> list(bj::object payload) {
        auto res = adminCall("object", "RETRIEVE", std::move(payload));
        EXPECT_EQ(text(res["result"]), "RETRIEVE_OK") << bj::serialize(res);
        std::map<uint64_t, bj::object> out;
        const bj::object* p = res["payload"].if_object();
        // Without a payload object the helper returns a count of 0 and an empty map, so the
        // callers' comparisons fail instead of reaching at() on a missing payload.
        if (!p) return {0, out};
        // The entries are keyed by id. A justCount answer must still carry an objects array, which
        // is empty, so the map stays empty.
        for (const auto& o : p->at("objects").as_array()) out[o.at("id").to_number<uint64_t>()] = o.as_object();
        // countTotal is the server's own figure and is kept apart from the map, so a count and a
        // listing can be checked against each other.
        return {p->at("countTotal").to_number<uint64_t>(), out};
    }
    // Keeps only the ids of the listing, for comparing with an expected set; the count is dropped.
    std::set<uint64_t> ids(bj::object payload) {
        std::set<uint64_t> out;
        for (const auto& [id, o] : list(std::move(payload)).second) out.insert(id);
        return out;
    }
};

// The tag names are sorted so the comparison does not depend on the order in which the server
// returns them.
std::vector<std::string> tags(const bj::object& o) {
    std::vector<std::string> out;
    for (const auto& t : o.at("tagNames").as_array()) out.push_back(text(t));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(AdminObjectFlowTest, ListingSearchCountsRecoveryAndOutrightDeletion) {
    Member ann = join("Ann", "Lind"), bob = join("Bob", "Berg"), cyd = join("Cyd", "Sand");
    // Cyd's 3 in Team is enough for him to delete report below, and the deletion is recorded under
    // his name.
    const Uuid team = ruleUuid(createRule("Team", {{ann.id, 7}, {bob.id, 1}, {cyd.id, 3}}));
    const Uuid report = createObject(ann, {team}, "url");
    const Uuid plan = createObject(ann, {team}, "file");
    const Uuid bundle = createObject(ann, {team}, "pack");
    const Uuid part1 = createObject(ann, {team}, "file"), part2 = createObject(ann, {team}, "file");
    // report's tags go from blue red, to plus green, to minus red, so its current tags are blue
    // and green while red stays in its events. part1's size changes from 10 to 12 and part2's is
    // 5, and both join bundle through objectEventsPacks.
    sync(ann, bj::object{
                  {"objectEvents",
                   eventMap({{report,
                              {up("name", "CHANGED", "Draft"), up("name", "CHANGED", "Report"),
                               up("extension", "CHANGED", "pdf"), up("tags", "ADDED", "blue red"),
                               up("tags", "ADDED", "green"), up("tags", "REMOVED", "red")}},
                             {plan, {up("name", "CHANGED", "Plan"), up("file", "CHANGED", "", 40)}},
                             {bundle, {up("name", "CHANGED", "Bundle")}},
                             {part1, {up("file", "CHANGED", "", 10), up("file", "CHANGED", "", 12), up("pack", "ADDED")}},
                             {part2, {up("file", "CHANGED", "", 5), up("pack", "ADDED")}}})},
                  {"objectEventsPacks", bj::object{{part1.str(), bundle.str()}, {part2.str(), bundle.str()}}}});

    // Objects in packs are not listed; a pack has its members' current sizes.
    auto [total, all] = list({});
    // The three entries are report, plan and bundle; part1 and part2 are left out as pack members.
    EXPECT_EQ(total, 3u);
    ASSERT_EQ(all.size(), 3u);
    const auto& r = all[objectId(report)];
    // The whole entry is checked to fix its field order and values. tagNames is spliced in from
    // the entry itself because its order is checked separately.
    EXPECT_EQ(bj::serialize(r), R"({"id":)" + std::to_string(objectId(report)) +
                                    R"(,"type":"url","name":"Report","extension":"pdf","size":0,"hash":"","url":"",)"
                                    R"("changeDate":0,"creationDate":0,"tagNames":)" +
                                    bj::serialize(r.at("tagNames")) + R"(,"deletedPerson":"","deletedDate":0})");
    EXPECT_EQ(tags(r), (std::vector<std::string>{"blue", "green"}));
    EXPECT_EQ(text(all[objectId(plan)].at("type")), "file");
    EXPECT_EQ(all[objectId(plan)].at("size").to_number<int64_t>(), 40);
    EXPECT_EQ(text(all[objectId(bundle)].at("name")), "Bundle");
    // 12 + 5 = 17: part1 counts with its latest size, not the earlier 10.
    EXPECT_EQ(all[objectId(bundle)].at("size").to_number<int64_t>(), 17);

    // Taken before the deletions, so the recorded deletedDate can be bounded from below.
    const int64_t before = duvaza::tools::GetTimeUnix();
    // Two different people delete the two objects, so each entry must name its own deleter.
    ASSERT_EQ(text(syncRaw(cyd, bj::object{{"objectUuidsDeleted", bj::array{report.str()}}})["result"]), "EXEC_OK");
    ASSERT_EQ(text(syncRaw(ann, bj::object{{"objectUuidsDeleted", bj::array{plan.str()}}})["result"]), "EXEC_OK");
    auto [deletedCount, deleted] = list({{"deleted", true}});
    EXPECT_EQ(deletedCount, 2u);
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(text(deleted[objectId(report)].at("deletedPerson")), "Cyd Sand");
    EXPECT_EQ(text(deleted[objectId(plan)].at("deletedPerson")), "Ann Lind");
    EXPECT_GE(deleted[objectId(report)].at("deletedDate").to_number<int64_t>(), before);

    struct Case {
        std::string search;
        std::set<uint64_t> found;
    };
    // Each search runs over deleted objects only. "Draft" finds nothing even though it is in
    // report's events, while "red" finds report through a tag that was removed.
    const std::vector<Case> cases = {
        {"blu", {objectId(report)}},   // a tag
        {"red", {objectId(report)}},   // a removed tag is still in its events
        {"Rep", {objectId(report)}},   // the current name
        {"pd", {objectId(report)}},    // the extension
        {"Sand", {objectId(report)}},  // who deleted it
        {"Lind", {objectId(plan)}},
        {"fil", {objectId(plan)}},  // the type
        {"Draft", {}},              // an earlier name is not the name
        {"S_nd", {objectId(report)}},  // "_" keeps its pattern meaning
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(ids({{"deleted", true}, {"byString", c.search}}), c.found);
        // The same search with justCount must give the number of ids listed above and no entries.
        auto [n, none] = list({{"deleted", true}, {"byString", c.search}, {"justCount", true}});
        EXPECT_EQ(n, c.found.size());
        EXPECT_TRUE(none.empty());
    }
    // The search text matters only for deleted objects; counts honour the
    // filters, and an offset skips the one counting row.
    EXPECT_EQ(ids({{"byString", "Rep"}}).size(), 3u);
    EXPECT_EQ(list({{"justCount", true}}).first, 3u);
    EXPECT_EQ(list({{"justCount", true}, {"deleted", true}}).first, 2u);
    EXPECT_EQ(list({{"justCount", true}, {"deleted", true}, {"offset", 1}, {"limit", 10}}).first, 0u);
    // limit caps the entries returned, here 2 of the 3.
    EXPECT_EQ(list({{"limit", 2}}).second.size(), 2u);

    // Administrators only.
    auto refused = call(bob, "object", "RETRIEVE", bj::object{});
    EXPECT_EQ(text(refused["result"]), "RETRIEVE_FAIL");

    // A failing recovery undoes the ones before it.
    auto failed = adminCall("object", "RECOVER", bj::object{{"ids", bj::array{objectId(plan), 999999}}});
    EXPECT_EQ(text(failed["result"]), "RECOVER_FAIL");
    EXPECT_EQ(status(plan), "deleted");
    auto recovered = adminCall("object", "RECOVER", bj::object{{"ids", bj::array{objectId(report)}}});
    EXPECT_EQ(text(recovered["result"]), "RECOVER_OK") << bj::serialize(recovered);
    // A successful recovery answers with an empty payload object.
    EXPECT_EQ(bj::serialize(recovered["payload"]), "{}");
    EXPECT_EQ(status(report), "active");
    // Bob reads report again, ending with a RECOVERED event under the administrator's person UUID.
    // plan sends nothing because its recovery was rolled back.
    auto seen = sync(bob);
    ASSERT_EQ(seen.eventTypes(report).back(), "object RECOVERED");
    EXPECT_EQ(text(seen.events[report.str()].back().at("personUuid")), admin->personUuid);
    EXPECT_EQ(seen.events.count(plan.str()), 0u);

    // Outright deletion of an active object is recorded as a deletion, so
    // that every client's sync learns of it.
    const uint64_t reportId = objectId(report);
    auto removed = adminCall("object", "DELETE", bj::object{{"ids", bj::array{reportId}}});
    EXPECT_EQ(text(removed["result"]), "DELETE_OK") << bj::serialize(removed);
    EXPECT_EQ(bj::serialize(removed["payload"]), "{}");
    // "(none)" means the object row itself is gone, unlike the "deleted" status.
    EXPECT_EQ(status(report), "(none)");
    // All of the object's events are removed, while one deletion_event keyed by its UUID stays for
    // sync.
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_event WHERE objectId = ?", {reportId}), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deletion_event WHERE uuid = ?", {report}), 1u);
    // plan, though still deleted, and bundle remain; report is absent even from the unfiltered
    // listing.
    EXPECT_EQ(ids({}), (std::set<uint64_t>{objectId(plan), objectId(bundle)}));
    tick();
    EXPECT_TRUE(sync(bob).deleted(report));
}

}  // namespace
}  // namespace synce2e
