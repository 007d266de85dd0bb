// Administrative changes that take rights away reach open connections at
// once: a demoted administrator's session loses the administrator's
// requests, and the connections of a deactivated person or of a deleted
// device are closed with code 1008 while their session keys stop opening
// "/download" and "/thumbs".
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "admin_e2e/admin_wire.h"
#include "support/transfer_client.h"

namespace {

using namespace testsupport;
using namespace testsupport::adminwire;
namespace bj = boost::json;
using namespace std::chrono_literals;

class RevocationWireTest : public SessionTest {
protected:
    ServerSetup setup() override { return {.configRows = {{"logLevelWww", "3"}}}; }

    static bj::object personUpdate(uint64_t id, const std::string& forename, int active, int admin) {
        return bj::object{
            {"id", id}, {"forename", forename}, {"surname", "Revoked"}, {"active", active}, {"admin", admin}};
    }

    // The status of a transfer request with the connection's credentials and
    // no UUID of what to fetch: 400 while the session is known (the missing
    // UUID is told of only after the session was found), 401 once it is not.
    int transferStatus(const std::string& path, const ProtocolClient& c) {
        auto res = fetch(server->port(), "GET",
                         path + "?" + queryString({{"clientUuid", c.clientUuid.str()}, {"sessionKey", c.sessionKey}}));
        EXPECT_TRUE(res.error.empty()) << path << ": " << res.error;
        return res.status;
    }

    // Reads until the server closes the connection (pushes are skipped);
    // the close code, or -1 when the connection stays open or answers.
    static int closedWith(ProtocolClient& c) {
        auto [text, err] = c.readMessage();
        if (!err) {
            ADD_FAILURE() << "unexpected message: " << text;
            return -1;
        }
        return c.closeCode();
    }
};

// Demotion and promotion apply to the open session at its next request.
TEST_F(RevocationWireTest, AdministratorRightsFollowThePersonAtOnce) {
    auto boss = adminClient();
    const uint64_t ada = createPerson("Ada", "Revoked", true);
    auto session = loggedIn(ada, "127.0.0.2");
    ASSERT_TRUE(session->admin);

    struct Step {
        const char* what;
        int admin;
        const char* result;
        const char* log;
    };
    const Step steps[] = {
        {"demoted", 0, "RETRIEVE_FAIL", "session loses admin permissions"},
        {"promoted again", 1, "RETRIEVE_OK", "session gains admin permissions"},
    };
    EXPECT_EQ(ask(*session, "person", "RETRIEVE", bj::object{{"id", ada}})["result"], "RETRIEVE_OK");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const uint64_t mark = lastLogId();
        EXPECT_EQ(askText(*boss, "person", "UPDATE", personUpdate(ada, "Ada", 1, step.admin)),
                  response("person", "UPDATE_OK", "{}"));
        bj::object retrieved = ask(*session, "person", "RETRIEVE", bj::object{{"id", ada}});
        EXPECT_EQ(retrieved["result"], step.result) << ser(retrieved);
        if (step.admin == 0) {
            EXPECT_EQ(ser(retrieved), response("person", "RETRIEVE_FAIL", "null"));
        }
        const auto log = logSince("webServer", mark);
        EXPECT_EQ(std::count(log.begin(), log.end(), step.log), 1);
        EXPECT_EQ(std::count(log.begin(), log.end(), "request person RETRIEVE failure, missing admin permissions"),
                  step.admin == 0 ? 1 : 0);
        // The session itself stays.
        EXPECT_EQ(ask(*session, "keepAlive", "PING", nullptr)["result"], "PING_OK");
    }
}

// The connections of a deactivated person (all its devices) or of a deleted
// device (only that one) are closed; their session keys open no transfer.
TEST_F(RevocationWireTest, RevokedSessionsAreClosedAndRefusedTransfers) {
    auto admin = adminClient();
    struct Case {
        const char* what;
        // The administrator's request: the person and the device to revoke.
        std::function<bj::object(uint64_t person, uint64_t device)> request;
        const char* ressource;
        const char* action;
        const char* log;
        bool siblingClosed;  // the person's other device
    };
    const Case cases[] = {
        {"deactivated person",
         [](uint64_t person, uint64_t) { return personUpdate(person, "Pia", 0, 0); }, "person", "UPDATE",
         "closing session of deactivated person", true},
        {"deleted device", [](uint64_t, uint64_t device) { return bj::object{{"id", device}}; }, "client", "DELETE",
         "closing session of deleted device", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const uint64_t person = createPerson("Pia", "Revoked " + std::to_string(n), false);
        const std::string address = "127.0.0." + std::to_string(2 * n);
        auto victim = loggedIn(person, address);
        auto sibling = loggedIn(person, "127.0.0." + std::to_string(2 * n + 1));
        const uint64_t device =
            countRows(*server, "SELECT id FROM client WHERE uuid = ?", {victim->clientUuid});
        ASSERT_NE(device, 0u);
        for (const char* path : {"/download", "/thumbs"}) EXPECT_EQ(transferStatus(path, *victim), 400) << path;
        const uint64_t mark = lastLogId();

        bj::object res = ask(*admin, c.ressource, c.action, c.request(person, device));
        EXPECT_EQ(res["result"], bj::value(std::string(c.action) + "_OK")) << ser(res);
        // The reload ran before the answer: the key is refused from now on.
        for (const char* path : {"/download", "/thumbs"}) EXPECT_EQ(transferStatus(path, *victim), 401) << path;

        EXPECT_EQ(closedWith(*victim), 1008);
        EXPECT_TRUE(waitForLog("webServer", c.log, 5s, mark));
        EXPECT_TRUE(waitForLog("webServer", "disconnecting client at " + address, 5s, mark));
        // Nothing is answered on the closed connection any more.
        for (auto [ressource, action] : {std::pair{"keepAlive", "PING"}, std::pair{"sync", "EXEC"}}) {
            auto [answer, err] = victim->request(ressource, action, bj::object{{"syncDate", 0}});
            EXPECT_TRUE(err) << ressource << " answered: " << ser(answer);
        }

        if (c.siblingClosed) {
            EXPECT_EQ(closedWith(*sibling), 1008);
            EXPECT_EQ(transferStatus("/download", *sibling), 401);
        } else {
            EXPECT_EQ(ask(*sibling, "keepAlive", "PING", nullptr)["result"], "PING_OK");
            EXPECT_EQ(ask(*sibling, "sync", "EXEC", bj::object{{"syncDate", 0}})["result"], "EXEC_OK");
            EXPECT_EQ(transferStatus("/download", *sibling), 400);
            EXPECT_EQ(sibling->closeCode(), 0);
        }
        // The administrator's own connection is untouched.
        EXPECT_EQ(ask(*admin, "keepAlive", "PING", nullptr)["result"], "PING_OK");
    }
}

}  // namespace
