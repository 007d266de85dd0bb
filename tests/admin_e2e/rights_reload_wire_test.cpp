// Rights as connected devices see them after administrative changes: the
// effective rights that a sync reports, the events that the reloaded rule
// lists let through, and the "syncUpdate" push that a reload causes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>

#include "admin_e2e/admin_wire.h"

namespace {

using namespace testsupport;
using namespace testsupport::adminwire;
namespace bj = boost::json;
using namespace std::chrono_literals;

const char* const reloadMessage = "effective client rules could have changed, reloading all rules";

class RightsWireTest : public SessionTest {
protected:
    // The change loop stays asleep, so that every push comes from a reload;
    // information entries of "sync" show each reload. Pushes are spaced a
    // quarter of their 10 seconds apart.
    ServerSetup setup() override {
        ServerSetup s;
        s.configRows = {{"syncCheckIntervalSeconds", "3600"}, {"logLevelSync", "3"}};
        s.timeScale = "0.25";
        return s;
    }
};

// Direct and group grants folded into one value per person, changed by
// rule and group requests, as two logged-in people see them.
TEST_F(RightsWireTest, DirectAndGroupGrantsReachTheDevicesAfterEachChange) {
    auto admin = adminClient();
    uint64_t pia = u64Of(ask(*admin, "person", "CREATE", bj::object{{"forename", "Pia"}, {"surname", "Direct"}})["payload"]
                              .as_object()["id"]);
    uint64_t per = u64Of(ask(*admin, "person", "CREATE", bj::object{{"forename", "Per"}, {"surname", "Grouped"}})["payload"]
                              .as_object()["id"]);
    uint64_t group = u64Of(ask(*admin, "group", "CREATE", bj::object{{"name", "Editors"}, {"memberIdsAdd", bj::array{pia}}})["payload"]
                               .as_object()["id"]);
    ASSERT_TRUE(pia && per && group);

    // Grants on the wire: member names are ids, values rights.
    auto grants = [](std::initializer_list<std::pair<uint64_t, int>> list) {
        bj::object o;
        for (auto [id, rights] : list) o[std::to_string(id)] = rights;
        return o;
    };
    bj::object created = ask(*admin, "rule", "CREATE",
                             bj::object{{"name", "Shared"},
                                        {"groupsRights", grants({{group, 1}})},
                                        {"peopleRights", grants({{pia, 7}, {per, 2}})}});
    ASSERT_EQ(created["result"], "CREATE_OK") << ser(created);
    uint64_t rule = u64Of(created["payload"].as_object()["id"]);
    EXPECT_EQ(ser(created), response("rule", "CREATE_OK", R"({"error":"","id":)" + std::to_string(rule) + "}"));
    std::string object = addObjectInRule(*server, rule, pia);

    auto piaClient = loggedIn(pia, "127.0.0.2");
    auto perClient = loggedIn(per, "127.0.0.3");

    struct Step {
        const char* what;
        std::string ressource;  // empty: no request, only look
        std::string action;
        bj::object payload;
        int piaRights;
        int perRights;
    };
    const Step steps[] = {
        {"direct 7 over group 1; direct 2 stored as 3", "", "", {}, 7, 3},
        {"group grant 3 only: direct grants removed", "rule", "UPDATE",
         bj::object{{"id", rule}, {"groupsRights", grants({{group, 3}})}}, 3, 0},
        {"members swapped in one request", "group", "UPDATE",
         bj::object{{"id", group}, {"memberIdsAdd", bj::array{per}}, {"memberIdsRemove", bj::array{pia}}}, 0, 3},
        {"direct 9 stored as read only beside the group grant", "rule", "UPDATE",
         bj::object{{"id", rule}, {"groupsRights", grants({{group, 3}})}, {"peopleRights", grants({{pia, 9}})}}, 1, 3},
        {"group deleted with its grant", "group", "DELETE", bj::object{{"id", group}}, 1, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.ressource.empty()) {
            bj::object res = ask(*admin, step.ressource, step.action, step.payload);
            EXPECT_EQ(ser(res["result"]), ser(bj::value(step.action + "_OK"))) << ser(res);
        }
        nextSecond();
        for (auto [client, rights] : {std::pair{piaClient.get(), step.piaRights}, std::pair{perClient.get(), step.perRights}}) {
            SyncView view = firstSync(*client);
            EXPECT_EQ(view.rules, ruleSync(*server, rule, rights));
            // The session's reloaded read list decides about the events.
            EXPECT_EQ(view.objects, rights >= 1 ? std::vector<std::string>{object} : std::vector<std::string>{});
        }
    }
}

// A change request that commits reloads every connection's rules and so
// pushes "syncUpdate"; a retrieval or a failed change does neither.
TEST_F(RightsWireTest, OnlyCommittedChangesReloadAndPush) {
    auto admin = adminClient();
    uint64_t group = u64Of(ask(*admin, "group", "CREATE", bj::object{{"name", "Readers"}})["payload"].as_object()["id"]);
    bj::object groupsRights{{std::to_string(group), 3}};
    bj::object created = ask(*admin, "rule", "CREATE", bj::object{{"name", "Inbox"}, {"groupsRights", groupsRights}});
    ASSERT_EQ(created["result"], "CREATE_OK") << ser(created);
    uint64_t rule = u64Of(created["payload"].as_object()["id"]);
    uint64_t person = createPerson("Lea", "Late", false);
    std::string object = addObjectInRule(*server, rule, person);

    auto user = loggedIn(person, "127.0.0.2");
    auto loginTime = std::chrono::steady_clock::now();
    ASSERT_TRUE(user->waitSyncUpdate(5s)) << "a login pushes at once";
    EXPECT_TRUE(firstSync(*user).objects.empty());
    size_t reloads = countLog(*server, "sync", reloadMessage);

    // Neither of these reloads anything.
    bj::object retrieved = ask(*admin, "person", "RETRIEVE", bj::object{{"id", person}});
    EXPECT_EQ(retrieved["result"], "RETRIEVE_OK") << ser(retrieved);
    EXPECT_EQ(askText(*admin, "person", "UPDATE", bj::object{{"id", person}, {"forename", "Lea"}}),
              response("person", "UPDATE_FAIL", "null"));
    EXPECT_EQ(countLog(*server, "sync", reloadMessage), reloads);
    // A reload now would push 10 seconds (of the server's time) after the
    // login's push; nothing comes.
    auto quietUntil = loginTime + server->scaled(12s);
    auto [pushed, perr] = user->readAny(std::chrono::duration_cast<std::chrono::milliseconds>(
        quietUntil - std::chrono::steady_clock::now()));
    EXPECT_TRUE(perr) << "unexpected message: " << pushed;

    // Membership that grants read rights through the rule: reload and an
    // immediate push, and the next sync delivers the rule's events.
    EXPECT_EQ(askText(*admin, "group", "UPDATE", bj::object{{"id", group}, {"memberIdsAdd", bj::array{person}}}),
              response("group", "UPDATE_OK", R"({"error":""})"));
    EXPECT_EQ(countLog(*server, "sync", reloadMessage), reloads + 1);
    EXPECT_TRUE(user->waitSyncUpdate(3s));
    nextSecond();
    SyncView view = firstSync(*user);
    EXPECT_EQ(view.rules, ruleSync(*server, rule, 3));
    EXPECT_EQ(view.objects, std::vector<std::string>{object});
}

}  // namespace
