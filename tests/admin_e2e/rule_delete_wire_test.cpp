// "rule" "DELETE" and "group" "UPDATE" over the wire where they used to go
// wrong: a deleted rule takes no object that another rule still holds, also
// not as a member of a pack that goes with the rule, and an id that names
// nothing fails without writing anything.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "admin_e2e/admin_wire.h"

namespace {

using namespace testsupport;
using namespace testsupport::adminwire;
namespace bj = boost::json;

class RuleDeleteWireTest : public SessionTest {
protected:
    uint64_t createRule(ProtocolClient& admin, const std::string& name) {
        bj::object res = ask(admin, "rule", "CREATE", bj::object{{"name", name}});
        EXPECT_EQ(res["result"], "CREATE_OK") << ser(res);
        return res["payload"].is_object() ? u64Of(res["payload"].as_object()["id"]) : 0;
    }

    // An active object in the rules, a member of the pack when one is given.
    uint64_t addObject(const std::string& type, uint64_t packId, const std::vector<uint64_t>& rules) {
        auto [uuid, err] = duvaza::Uuid::newRandom();
        EXPECT_FALSE(err);
        server->exec("INSERT INTO object (uuid, status, type, packId) VALUES (?, 'active', ?, ?)",
                     {uuid, type, duvaza::db::nullIfZeroU(packId)});
        const uint64_t id = countRows(*server, "SELECT id FROM object WHERE uuid = ?", {uuid});
        for (uint64_t rule : rules)
            server->exec("INSERT INTO object_rule (objectId, ruleId) VALUES (?, ?)", {id, rule});
        return id;
    }

    // "(gone)", or the status, the pack and whether a deletion is recorded.
    std::string state(uint64_t objectId) {
        auto rows = server->query(
            "SELECT o.status, IFNULL(o.packId, 0), (SELECT COUNT(*) FROM deletion_event AS de "
            "WHERE de.entity = 'object' AND de.uuid = o.uuid) FROM object AS o WHERE o.id = ?",
            {objectId});
        if (rows.empty()) return "(gone)";
        return rows[0][0].str() + " pack " + std::to_string(rows[0][1].u64()) + " deletions " +
               std::to_string(rows[0][2].u64());
    }

    // Row counts of the tables that the requests below would write.
    std::map<std::string, uint64_t> tableCounts() {
        std::map<std::string, uint64_t> out;
        for (const char* table : {"rule", "rule_group", "rule_person", "rule_effect", "object", "object_rule",
                                  "object_event", "deletion_event", ".group", "person_group"})
            out[table] = countRows(*server, std::string("SELECT COUNT(*) FROM ") + table);
        return out;
    }
};

// The pack goes with the only rule that holds it, and so do its members in
// no other rule; members that another rule holds stay as they were, also
// below a member that goes.
TEST_F(RuleDeleteWireTest, DeletedRuleKeepsPackMembersThatAnotherRuleHolds) {
    auto admin = adminClient();
    const uint64_t doomed = createRule(*admin, "Doomed");
    const uint64_t kept = createRule(*admin, "Kept");
    ASSERT_TRUE(doomed && kept);

    const uint64_t pack = addObject("pack", 0, {doomed});
    const uint64_t alone = addObject("url", pack, {doomed});
    const uint64_t shared = addObject("url", pack, {doomed, kept});
    const uint64_t elsewhere = addObject("url", pack, {kept});
    const uint64_t loose = addObject("pack", pack, {});
    const uint64_t nested = addObject("url", loose, {kept});
    const uint64_t outside = addObject("url", 0, {kept});

    EXPECT_EQ(askText(*admin, "rule", "DELETE", bj::object{{"id", doomed}}), response("rule", "DELETE_OK", "{}"));

    EXPECT_EQ(state(pack), "(gone)");
    EXPECT_EQ(state(alone), "(gone)");
    // In no rule: marked deleted with the pack, out of the pack that is gone.
    EXPECT_EQ(state(loose), "deleted pack 0 deletions 1");
    // Held by the remaining rule: untouched but for the pack that is gone.
    EXPECT_EQ(state(shared), "active pack 0 deletions 0");
    EXPECT_EQ(state(elsewhere), "active pack 0 deletions 0");
    EXPECT_EQ(state(nested), "active pack " + std::to_string(loose) + " deletions 0");
    EXPECT_EQ(state(outside), "active pack 0 deletions 0");
    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM object_rule WHERE ruleId = ?", {kept}), 4u);
    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM object_rule WHERE ruleId = ?", {doomed}), 0u);
}

// An id that names no rule or group: "_FAIL" with the reason in the log,
// and no table changes.
TEST_F(RuleDeleteWireTest, UnknownIdsFailAndWriteNothing) {
    auto admin = adminClient();
    const uint64_t person = createPerson("Gus", "Ghost", false);
    const uint64_t rule = createRule(*admin, "Real");
    bj::object group = ask(*admin, "group", "CREATE", bj::object{{"name", "Real"}});
    const uint64_t groupId = group["payload"].is_object() ? u64Of(group["payload"].as_object()["id"]) : 0;
    ASSERT_TRUE(rule && groupId);
    addObjectInRule(*server, rule, person);
    const uint64_t unknown = std::max(rule, groupId) + 1000;

    struct Case {
        const char* ressource;
        const char* action;
        bj::object payload;
        const char* error;
    };
    const Case cases[] = {
        {"rule", "DELETE", bj::object{{"id", unknown}}, "rule not found"},
        {"group", "UPDATE", bj::object{{"id", unknown}, {"name", "Ghosts"}, {"memberIdsAdd", bj::array{person}}},
         "group not found"},
        {"group", "UPDATE", bj::object{{"id", unknown}, {"name", "Ghosts"}}, "group not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ser(c.payload));
        const std::string failure = std::string("request ") + c.ressource + " " + c.action + " failure, " + c.error;
        const auto before = tableCounts();
        const size_t logged = countLog(*server, "webServer", failure);
        EXPECT_EQ(askText(*admin, c.ressource, c.action, c.payload),
                  response(c.ressource, std::string(c.action) + "_FAIL", "null"));
        EXPECT_EQ(countLog(*server, "webServer", failure), logged + 1);
        EXPECT_EQ(tableCounts(), before);
    }
    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM .group WHERE name = 'Real'"), 1u);
}

}  // namespace
