// People and groups requests over the WebSocket against the real server:
// answers exactly as a client receives them, whole-request rollback, and
// the refusal of every administrative request to other sessions.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "admin_e2e/admin_wire.h"

namespace {

using namespace testsupport;
using namespace testsupport::adminwire;
namespace bj = boost::json;

class PeopleGroupsWireTest : public SessionTest {};

TEST_F(PeopleGroupsWireTest, PeopleAreCreatedAndFoundByFullNameWithLimitAndTotal) {
    auto admin = adminClient();

    struct NewPerson {
        const char* forename;
        const char* surname;
        bool matches;  // by "Ann Ziv": forename, a space and surname are joined
    };
    const NewPerson people[] = {
        {"Ann", "Zivev", true},         {"Joann", "Zivko", true},  // "Joann Zivko" holds "ann Ziv"
        {"Ann", "Zivanović", true},     {"Anna", "Zivic", false},  {"Ann", "Brown", false},
        {"Zivev", "Ann", false},
    };
    std::set<uint64_t> matching;
    uint64_t annZivev = 0;
    for (const auto& p : people) {
        bj::object res = ask(*admin, "person", "CREATE", bj::object{{"forename", p.forename}, {"surname", p.surname}});
        ASSERT_EQ(res["result"], "CREATE_OK") << ser(res);
        uint64_t id = u64Of(res["payload"].as_object()["id"]);
        // The answer carries exactly the new row's id.
        EXPECT_EQ(ser(res), response("person", "CREATE_OK", R"({"id":)" + std::to_string(id) + "}"));
        EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM person WHERE id = ? AND forename = ? AND surname = ?",
                            {id, p.forename, p.surname}),
                  1u);
        if (p.matches) matching.insert(id);
        if (!annZivev) annZivev = id;
    }

    // One person by id: members of the record in their order, "total" 0
    // when not asked for.
    EXPECT_EQ(askText(*admin, "person", "RETRIEVE", bj::object{{"id", annZivev}}),
              response("person", "RETRIEVE_OK",
                       R"({"people":[{"id":)" + std::to_string(annZivev) +
                           R"(,"active":1,"admin":0,"forename":"Ann","surname":"Zivev","countClients":0,)"
                           R"("connectDate":0}],"total":0})"));

    // At most "limit" people, and the full count.
    bj::object page = ask(*admin, "person", "RETRIEVE", bj::object{{"byString", "Ann Ziv"}, {"limit", 2}, {"total", true}});
    ASSERT_EQ(page["result"], "RETRIEVE_OK") << ser(page);
    const auto& answer = page["payload"].as_object();
    EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"people", "total"}));
    EXPECT_EQ(u64Of(answer.at("total")), matching.size());
    ASSERT_EQ(answer.at("people").as_array().size(), 2u);
    for (const auto& p : answer.at("people").as_array())
        EXPECT_TRUE(matching.count(u64Of(p.as_object().at("id")))) << ser(p);

    // Without a limit every match comes, and nothing else.
    bj::object all = ask(*admin, "person", "RETRIEVE", bj::object{{"byString", "Ann Ziv"}});
    std::set<uint64_t> found;
    for (const auto& p : all["payload"].as_object()["people"].as_array()) found.insert(u64Of(p.as_object().at("id")));
    EXPECT_EQ(found, matching);

    // A search that finds nobody answers an empty array, not null.
    EXPECT_EQ(askText(*admin, "person", "RETRIEVE", bj::object{{"byString", "Nobody Here"}, {"total", true}}),
              response("person", "RETRIEVE_OK", R"({"people":[],"total":0})"));
}

TEST_F(PeopleGroupsWireTest, FailingGroupRequestsLeaveNothingBehind) {
    auto admin = adminClient();
    uint64_t ann = createPerson("Ann", "Zivev", false);
    uint64_t ben = createPerson("Ben", "Ott", false);
    uint64_t cas = createPerson("Cas", "Lind", false);
    uint64_t dan = createPerson("Dan", "Mohr", false);

    // A creation whose member step fails: the group row inserted before it
    // is rolled back with the request.
    struct Failing {
        const char* what;
        bj::array members;
    };
    const Failing failing[] = {
        {"a member that names no person", bj::array{ann, 999999}},
        {"a member listed twice", bj::array{ben, ben}},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(askText(*admin, "group", "CREATE", bj::object{{"name", "Editors"}, {"memberIdsAdd", f.members}}),
                  response("group", "CREATE_FAIL", "null"));
        EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM .group"), 0u);
        EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM person_group"), 0u);
    }
    EXPECT_EQ(countLog(*server, "webServer", "request group CREATE failure, found invalid IDs in table ID check"), 2u);

    // The name is free: the same creation with valid members succeeds.
    bj::object created = ask(*admin, "group", "CREATE", bj::object{{"name", "Editors"}, {"memberIdsAdd", bj::array{ann, ben}}});
    ASSERT_EQ(created["result"], "CREATE_OK") << ser(created);
    uint64_t editors = u64Of(created["payload"].as_object()["id"]);
    EXPECT_EQ(ser(created), response("group", "CREATE_OK", R"({"error":"","id":)" + std::to_string(editors) + "}"));

    // A taken name: "_FAIL" with the handler's record, "id" 0.
    EXPECT_EQ(askText(*admin, "group", "CREATE", bj::object{{"name", "Editors"}}),
              response("group", "CREATE_FAIL", R"({"error":"NAME_EXISTS","id":0})"));
    bj::object other = ask(*admin, "group", "CREATE", bj::object{{"name", "Readers"}});
    uint64_t readers = u64Of(other["payload"].as_object()["id"]);
    EXPECT_EQ(askText(*admin, "group", "UPDATE", bj::object{{"id", readers}, {"name", "Editors"}}),
              response("group", "UPDATE_FAIL", R"({"error":"NAME_EXISTS"})"));
    EXPECT_EQ(countLog(*server, "webServer", "request group UPDATE failure, group name already exists"), 1u);

    // An update that renames and adds, then fails at its removal step,
    // keeps neither the new name nor the added member.
    EXPECT_EQ(askText(*admin, "group", "UPDATE",
                      bj::object{{"id", editors},
                                 {"name", "Writers"},
                                 {"memberIdsAdd", bj::array{cas}},
                                 {"memberIdsRemove", bj::array{cas, dan}}}),
              response("group", "UPDATE_FAIL", "null"));
    EXPECT_EQ(countLog(*server, "webServer",
                       "request group UPDATE failure, not all members to remove are members of this group"),
              1u);

    // Everything as before the failures: one group by id with its two members.
    bj::object byId = ask(*admin, "group", "RETRIEVE", bj::object{{"id", editors}});
    ASSERT_EQ(byId["result"], "RETRIEVE_OK") << ser(byId);
    const auto& groups = byId["payload"].as_object()["groups"].as_array();
    ASSERT_EQ(groups.size(), 1u);
    const auto& g = groups[0].as_object();
    EXPECT_EQ(keysOf(g), (std::vector<std::string>{"id", "name", "members", "memberCount"}));
    EXPECT_EQ(g.at("name"), "Editors");
    EXPECT_EQ(u64Of(g.at("memberCount")), 2u);
    std::set<std::string> members;
    for (const auto& m : g.at("members").as_array()) members.insert(ser(m));
    EXPECT_EQ(members, (std::set<std::string>{
                           R"({"id":)" + std::to_string(ann) + R"(,"forename":"Ann","surname":"Zivev"})",
                           R"({"id":)" + std::to_string(ben) + R"(,"forename":"Ben","surname":"Ott"})",
                       }));

    // The list form counts members and leaves "members" empty.
    bj::object list = ask(*admin, "group", "RETRIEVE", bj::object{{"list", true}});
    std::set<std::string> listed;
    for (const auto& e : list["payload"].as_object()["groups"].as_array()) listed.insert(ser(e));
    EXPECT_EQ(listed, (std::set<std::string>{
                          R"({"id":)" + std::to_string(editors) + R"(,"name":"Editors","members":[],"memberCount":2})",
                          R"({"id":)" + std::to_string(readers) + R"(,"name":"Readers","members":[],"memberCount":0})",
                      }));

    // An unknown id fails without a record.
    EXPECT_EQ(askText(*admin, "group", "RETRIEVE", bj::object{{"id", readers + 1000}}),
              response("group", "RETRIEVE_FAIL", "null"));
}

TEST_F(PeopleGroupsWireTest, OneTransactionCommitsEachRequestOnItsOwn) {
    auto admin = adminClient();
    auto [answer, err] = admin->transact({
        Req{"group", "CREATE", bj::object{{"name", "Team"}}},
        Req{"group", "CREATE", bj::object{{"name", "Team"}}},
        Req{"group", "CREATE", bj::object{{"name", "Crew"}}},
    });
    ASSERT_FALSE(err) << err.message();
    auto ids = server->query("SELECT id FROM .group ORDER BY id");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ser(answer),
              R"({"transactionNr":)" + std::to_string(admin->nextTransactionNr - 1) + R"(,"responses":[)" +
                  response("group", "CREATE_OK", R"({"error":"","id":)" + std::to_string(ids[0][0].u64()) + "}") +
                  "," + response("group", "CREATE_FAIL", R"({"error":"NAME_EXISTS","id":0})") + "," +
                  response("group", "CREATE_OK", R"({"error":"","id":)" + std::to_string(ids[1][0].u64()) + "}") +
                  "]}");
}

// Every administrative request, sent by a session that is not an
// administrator's, is refused before its handler runs: "_FAIL" with a null
// payload, and nothing changes.
TEST_F(PeopleGroupsWireTest, OtherSessionsAreRefusedEveryAdministrativeRequest) {
    auto admin = adminClient();
    uint64_t personId = createPerson("Nina", "Normal", false);
    auto user = loggedIn(personId, "127.0.0.2");
    ASSERT_FALSE(user->admin);
    bj::object group = ask(*admin, "group", "CREATE", bj::object{{"name", "Staff"}});
    uint64_t groupId = u64Of(group["payload"].as_object()["id"]);
    uint64_t deviceId = countRows(*server, "SELECT MIN(id) FROM client WHERE personId = ?", {personId});

    // Payloads that an administrator's session would have carried out.
    const std::vector<Req> requests = {
        {"person", "CREATE", bj::object{{"forename", "Eve"}, {"surname", "Intruder"}, {"admin", 1}}},
        {"person", "UPDATE", bj::object{{"id", personId}, {"forename", "Nina"}, {"surname", "Normal"}, {"active", 1}, {"admin", 1}}},
        {"person", "RETRIEVE", bj::object{{"total", true}}},
        {"group", "CREATE", bj::object{{"name", "Intruders"}}},
        {"group", "UPDATE", bj::object{{"id", groupId}, {"name", "Taken"}, {"memberIdsAdd", bj::array{personId}}}},
        {"group", "DELETE", bj::object{{"id", groupId}}},
        {"group", "RETRIEVE", bj::object{{"list", true}}},
        {"client", "CREATE", bj::object{{"personId", personId}, {"name", "second"}, {"validFor", 1}}},
        {"client", "DELETE", bj::object{{"id", deviceId}}},
        {"client", "RETRIEVE", bj::object{{"personId", personId}}},
        {"config", "UPDATE", bj::object{{"name", "cleanLogDays"}, {"value", 1}}},
        {"config", "RETRIEVE", bj::object()},
        {"log", "RETRIEVE", bj::object()},
        {"systemInfo", "RETRIEVE", bj::object()},
        // Not a request of this server at all: the administrator check
        // comes first.
        {"person", "DELETE", bj::object{{"id", personId}}},
    };
    auto [answer, err] = user->transact(requests);
    ASSERT_FALSE(err) << err.message();
    std::string expected;
    for (const auto& r : requests)
        expected += (expected.empty() ? "" : ",") + response(r.ressource, r.action + "_FAIL", "null");
    EXPECT_EQ(ser(answer), R"({"transactionNr":)" + std::to_string(user->nextTransactionNr - 1) +
                               R"(,"responses":[)" + expected + "]}");
    for (const auto& r : requests)
        EXPECT_EQ(countLog(*server, "webServer",
                           "request " + r.ressource + " " + r.action + " failure, missing admin permissions"),
                  1u)
            << r.ressource << " " << r.action;

    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM person WHERE surname = 'Intruder' OR (admin = 1 AND id = ?)",
                        {personId}),
              0u);
    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM .group WHERE name = 'Staff'"), 1u);
    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM .group"), 1u);
    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM person_group"), 0u);
    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM client WHERE personId = ?", {personId}), 1u);
    EXPECT_EQ(countRows(*server, "SELECT COUNT(*) FROM config WHERE name = 'cleanLogDays' AND value = '90'"), 1u);

    // The same unknown request from an administrator is an unexpected
    // failure instead, answered with an empty object.
    EXPECT_EQ(askText(*admin, "person", "DELETE", bj::object{{"id", personId}}),
              response("person", "DELETE_FAIL", "{}"));
    EXPECT_EQ(countLog(*server, "webServer", "request failed unexpectedly, unknown ressource or action"), 1u);
}

}  // namespace
