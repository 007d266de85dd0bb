// WebSocket connections and the hub, end to end: the same-origin rule and
// refused handshakes, one answer per incoming message, removal of clients
// that go away, and the connection counts of the system information.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "support/session_fixture.h"
#include "support/tls_client.h"
#include "tools/tools.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;

bool endsWithNotFound(std::string body) {
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    const std::string tail = "404 page not found";
    return body.size() >= tail.size() && body.compare(body.size() - tail.size(), tail.size(), tail) == 0;
}

// The failure delay of a login runs at half its length: at least half a
// second in which a peer goes away during its transaction.
class HubTest : public SessionTest {
protected:
    ServerSetup setup() override { return {.configRows = {{"logLevelWww", "3"}}, .timeScale = "0.5"}; }

    // "systemInfo" "RETRIEVE" by an administrator's connection.
    bj::object systemInfo(ProtocolClient& admin) {
        auto [res, err] = admin.request("systemInfo", "RETRIEVE", bj::object());
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(res["result"], "RETRIEVE_OK") << bj::serialize(res);
        return res["payload"].is_object() ? res["payload"].as_object() : bj::object();
    }

    // Asks until the hub holds `clients` connections (removal runs on the
    // hub's own task, a little after the peer has gone).
    bj::object waitForClientCount(ProtocolClient& admin, uint64_t clients) {
        auto until = std::chrono::steady_clock::now() + 15s;
        for (;;) {
            bj::object info = systemInfo(admin);
            if (info["clientsConnected"] == clients || std::chrono::steady_clock::now() >= until) return info;
            std::this_thread::sleep_for(20ms);
        }
    }

    size_t countLog(const std::string& source, const std::string& message) {
        auto rows = server->queryLog("SELECT COUNT(*) FROM log WHERE source = ? AND message = ?", {source, message});
        return rows.empty() ? 0 : rows[0][0].u64();
    }
};

TEST_F(HubTest, SameOriginRuleDecidesTheUpgrade) {
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string name;
        std::string origin;      // empty: no Origin header
        std::string hostHeader;  // empty: 127.0.0.1:port
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"no Origin header", "", "", true},
        {"same host and port", "https://127.0.0.1:" + port, "", true},
        {"same host in other letter case", "https://LocalHost:" + port, "localhost:" + port, true},
        {"same host with a path", "https://127.0.0.1:" + port + "/app/index.html", "", true},
        {"foreign host", "https://evil.example:" + port, "", false},
        {"same host, other port", "https://127.0.0.1:1", "", false},
        {"host without port", "https://127.0.0.1", "", false},
        {"opaque origin", "null", "", false},
    };

    std::vector<std::unique_ptr<ProtocolClient>> open;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ClientOptions o;
        o.origin = tc.origin;
        o.hostHeader = tc.hostHeader;
        duvaza::Error err;
        auto c = connectWith(o, &err);
        if (tc.accepted) {
            ASSERT_FALSE(err) << err.message();
            // The connection is served: a transaction without requests is answered.
            ASSERT_FALSE(c->sendText(R"({"transactionNr":3})"));
            auto [text, rerr] = c->readMessage();
            ASSERT_FALSE(rerr) << rerr.message();
            EXPECT_EQ(text, R"({"transactionNr":3,"responses":null})");
            open.push_back(std::move(c));
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(c->refusedStatus(), 403);
            EXPECT_TRUE(endsWithNotFound(c->refusedBody())) << c->refusedBody();
        }
    }

    // Refused handshakes create no client: the hub holds the accepted ones
    // and the administrator's own connection.
    auto admin = adminClient("127.0.0.2");
    bj::object info = systemInfo(*admin);
    EXPECT_EQ(info["clientsConnected"], open.size() + 1);
    EXPECT_EQ(countLog("webServer", "new client connecting from 127.0.0.1"), open.size());
}

TEST_F(HubTest, HandshakeFaultsAndOtherPathsAreRefused) {
    const Headers upgrade = {{"Connection", "Upgrade"},
                             {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                             {"Sec-WebSocket-Version", "13"}};
    auto without = [&](const std::string& name) {
        Headers h;
        for (const auto& kv : upgrade)
            if (kv.first != name) h.push_back(kv);
        return h;
    };
    Headers version12 = without("Sec-WebSocket-Version");
    version12.emplace_back("Sec-WebSocket-Version", "12");

    struct Case {
        std::string name;
        std::string method;
        std::string target;
        Headers headers;
        int status;  // 0: any client error status
    };
    const std::vector<Case> cases = {
        {"plain GET without upgrade", "GET", "/ws", {}, 400},
        {"upgrade headers on POST", "POST", "/ws", upgrade, 0},
        {"no Upgrade header", "GET", "/ws", without("Upgrade"), 0},
        {"no key", "GET", "/ws", without("Sec-WebSocket-Key"), 0},
        {"protocol version 12", "GET", "/ws", version12, 0},
        {"foreign Origin on a plain GET", "GET", "/ws", {{"Origin", "https://evil.example"}}, 403},
        // Only the exact path upgrades; /ws/ is a static path without a file.
        {"trailing slash", "GET", "/ws/", upgrade, 404},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        HttpResponse res = httpsRequest(server->port(), tc.method, tc.target, tc.headers);
        ASSERT_TRUE(res.error.empty()) << res.error;
        if (tc.status != 0) {
            EXPECT_EQ(res.status, tc.status);
        }
        EXPECT_GE(res.status, 400);
        EXPECT_LT(res.status, 500);
        EXPECT_TRUE(endsWithNotFound(res.body)) << res.body;
    }
    // No client was registered for any of them.
    EXPECT_EQ(countLog("webServer", "new client connecting from 127.0.0.1"), 0u);
    EXPECT_TRUE(server->running());
}

TEST_F(HubTest, EveryMessageGetsExactlyOneAnswerInOrder) {
    auto c = connect();
    struct Case {
        std::string name;
        std::string message;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"not JSON", "not json", "{}"},
        {"no requests member", R"({"transactionNr":5})", R"({"transactionNr":5,"responses":null})"},
        {"JSON array", "[1,2,3]", "{}"},
        {"JSON null decodes as an empty transaction", "null", R"({"transactionNr":0,"responses":null})"},
        {"empty requests", R"({"transactionNr":6,"requests":[]})", R"({"transactionNr":6,"responses":null})"},
        {"transaction number of the wrong type", R"({"transactionNr":"7"})", "{}"},
        {"requests null", R"({"sessionKey":"","transactionNr":8,"requests":null})",
         R"({"transactionNr":8,"responses":null})"},
        {"empty message", "", "{}"},
        {"keys in other letter case", R"({"TRANSACTIONNR":10,"Requests":[]})",
         R"({"transactionNr":10,"responses":null})"},
        {"truncated JSON", R"({"transactionNr":11,"requests":[)", "{}"},
        {"request without session",
         R"({"transactionNr":12,"requests":[{"ressource":"keepAlive","action":"PING"}]})",
         R"({"transactionNr":12,"responses":[{"ressource":"keepAlive","result":"PING_FAIL","payload":{}}]})"},
    };
    // All sent before the first answer is read: the answers come one per
    // message, in the order of the messages.
    for (const auto& tc : cases) ASSERT_FALSE(c->sendText(tc.message)) << tc.name;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [text, err] = c->readMessage();
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(text, tc.answer);
    }
    // Nothing else is queued: the next answer belongs to the next message.
    ASSERT_FALSE(c->sendText(R"({"transactionNr":99})"));
    auto [text, err] = c->readMessage();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text, R"({"transactionNr":99,"responses":null})");

    size_t unmarshal = 0;
    for (const auto& m : logSince("webServer", 0))
        if (m.rfind("cannot unmarshal requests, ", 0) == 0) ++unmarshal;
    EXPECT_EQ(unmarshal, 5u);
}

// A peer that goes away while its transaction is being handled: the answer
// is dropped, the client removed once, and nothing else waits for it.
TEST_F(HubTest, PeerClosingDuringItsTransactionIsRemovedOnce) {
    auto admin = adminClient("127.0.0.2");
    uint64_t person = createPerson("Sam", "Slow", false);
    Device d = createDevice(person, "slow laptop");
    auto reg = connect("127.0.0.3");
    duvaza::Error rerr = reg->registerDevice(d.uuid, d.token);
    ASSERT_FALSE(rerr) << rerr.message();

    auto slow = connect("127.0.0.1");
    auto [hello, herr] =
        slow->request("auth", "LOGIN", bj::object{{"syncVersion", "1"}, {"uuid", d.uuid.str()}, {"response", "HELLO"}});
    ASSERT_FALSE(herr) << herr.message();
    ASSERT_EQ(hello["result"], "LOGIN_CHALLENGE");

    // A wrong response keeps the server busy with this transaction for 1-4 s
    // of its time.
    uint64_t mark = lastLogId();
    bj::object wrong{{"sessionKey", ""},
                     {"transactionNr", 1},
                     {"requests", bj::array{bj::object{{"ressource", "auth"},
                                                       {"action", "LOGIN"},
                                                       {"payload", bj::object{{"syncVersion", "1"},
                                                                              {"uuid", d.uuid.str()},
                                                                              {"response", "wrong"}}}}}}};
    ASSERT_FALSE(slow->sendText(bj::serialize(wrong)));
    ASSERT_TRUE(waitForLog("authentication", "login failed, bad hash response", 10s, mark));
    slow->close();

    // A change meanwhile reloads and nudges every connection, the departing
    // one included.
    auto [created, cerr] = admin->request("person", "CREATE", bj::object{{"forename", "Nia"}, {"surname", "New"}});
    ASSERT_FALSE(cerr) << cerr.message();
    EXPECT_EQ(created["result"], "CREATE_OK");

    ASSERT_TRUE(waitForLog("webServer", "disconnecting client at 127.0.0.1", 20s, mark));
    // A later removal of another peer has been logged: a second entry for the
    // slow peer would have come before it.
    {
        auto marker = connect("127.0.0.4");
        ASSERT_TRUE(waitForLog("webServer", "new client connecting from 127.0.0.4", 10s, mark));
    }
    ASSERT_TRUE(waitForLog("webServer", "disconnecting client at 127.0.0.4", 20s, mark));
    EXPECT_EQ(countLog("webServer", "disconnecting client at 127.0.0.1"), 1u);

    // The server goes on serving: requests, a further reload of all clients,
    // and the counts without the departed peers.
    auto [alive, aerr] = admin->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(aerr) << aerr.message();
    EXPECT_EQ(alive["result"], "PING_OK");
    auto [again, gerr] = admin->request("person", "CREATE", bj::object{{"forename", "Ola"}, {"surname", "Other"}});
    ASSERT_FALSE(gerr) << gerr.message();
    EXPECT_EQ(again["result"], "CREATE_OK");
    bj::object info = waitForClientCount(*admin, 2);
    EXPECT_EQ(info["clientsConnected"], 2u);  // the administrator and the registering connection
    EXPECT_EQ(info["usersConnected"], 1u);
    EXPECT_TRUE(server->running());
}

TEST_F(HubTest, SystemInformationCountsConnectionsAndPeople) {
    const int64_t before = duvaza::tools::GetTimeUnix();
    auto admin = adminClient();
    uint64_t person = createPerson("Pia", "Pair", false);
    auto first = loggedIn(person);
    auto second = loggedIn(person);
    auto anonymous = connectRegistered();

    bj::object info = systemInfo(*admin);
    EXPECT_EQ(info["clientsConnected"], 4u);  // two of Pia, one not logged in, the administrator
    EXPECT_EQ(info["usersConnected"], 2u);    // Pia and the administrator
    EXPECT_EQ(info["appVersion"], "0.10.0.473");
    ASSERT_TRUE(info["runningSince"].is_int64());
    const int64_t since = info["runningSince"].as_int64();
    EXPECT_LE(since, duvaza::tools::GetTimeUnix());
    EXPECT_GE(since, before - 120);  // the server started during this test's set-up

    // One of Pia's connections ends: she is still connected through the other.
    second->close();
    info = waitForClientCount(*admin, 3);
    EXPECT_EQ(info["clientsConnected"], 3u);
    EXPECT_EQ(info["usersConnected"], 2u);

    first->close();
    info = waitForClientCount(*admin, 2);
    EXPECT_EQ(info["clientsConnected"], 2u);  // the connection that never logged in still counts
    EXPECT_EQ(info["usersConnected"], 1u);
    EXPECT_EQ(info["runningSince"], since);
}

}  // namespace
