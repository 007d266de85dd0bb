// The login guard: one attempt per address (an IPv6 /64 counting as one) at
// a time, and the delay of a failed attempt, which holds the attempt's
// connection and address but no thread of the server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "handlers/bruteforce/bruteforce.h"
#include "support/session_fixture.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The failure delay runs at half its length: at least half a second for the
// requests that must come while it holds the address.
class BruteForceTest : public SessionTest {
protected:
    ServerSetup setup() override { return {.configRows = {{"logLevelAuth", "3"}}, .timeScale = "0.5"}; }
};

bj::object loginPayload(const duvaza::Uuid& uuid, const std::string& response) {
    return bj::object{{"syncVersion", "1"}, {"uuid", uuid.str()}, {"response", response}};
}

TEST_F(BruteForceTest, SecondAttemptFromTheSameAddressFailsAtOnce) {
    uint64_t person = createPerson("Bea", "Blocked", false);
    Device d = createDevice(person, "laptop");
    Device unregistered = createDevice(person, "phone");
    {
        auto reg = connect("127.0.0.9");
        duvaza::Error err = reg->registerDevice(d.uuid, d.token);
        ASSERT_FALSE(err) << err.message();
    }
    auto slow = connect("127.0.0.5");
    auto same = connect("127.0.0.5");
    auto elsewhere = connect("127.0.0.6");

    auto [hello, herr] = slow->request("auth", "LOGIN", loginPayload(d.uuid, "HELLO"));
    ASSERT_FALSE(herr) << herr.message();
    ASSERT_EQ(hello["result"], "LOGIN_CHALLENGE");

    // A wrong response holds the address for the 1-4 s of its failure delay;
    // the warning is written just before the delay begins.
    const uint64_t mark = lastLogId();
    bj::object request{{"ressource", "auth"}, {"action", "LOGIN"}, {"payload", loginPayload(d.uuid, "wrong")}};
    ASSERT_FALSE(slow->sendText(bj::serialize(
        bj::object{{"sessionKey", ""}, {"transactionNr", 1}, {"requests", bj::array{std::move(request)}}})));
    ASSERT_TRUE(waitForLog("authentication", "login failed, bad hash response", 10s, mark));

    // Meanwhile: the same address is refused at once, without a payload ...
    auto [blocked, berr] = same->request("auth", "LOGIN", loginPayload(d.uuid, "HELLO"));
    ASSERT_FALSE(berr) << berr.message();
    EXPECT_EQ(blocked["result"], "LOGIN_FAIL");
    EXPECT_TRUE(blocked["payload"].is_null());
    // ... while the first attempt is still being handled.
    auto [early, eerr] = slow->readAny(1ms);
    EXPECT_TRUE(eerr) << "the first attempt ended before the second was refused: " << early;

    auto [blockedRegister, rerr] = same->request(
        "auth", "REGISTER",
        bj::object{{"syncVersion", "1"}, {"uuid", unregistered.uuid.str()}, {"token", unregistered.token}});
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(blockedRegister["result"], "REGISTER_FAIL");
    EXPECT_TRUE(blockedRegister["payload"].is_null());

    // Another address is not held up.
    auto [other, oerr] = elsewhere->request("auth", "LOGIN", loginPayload(d.uuid, "HELLO"));
    ASSERT_FALSE(oerr) << oerr.message();
    EXPECT_EQ(other["result"], "LOGIN_CHALLENGE");

    // The first attempt went its own way to the end.
    auto [text, terr] = slow->readMessage();
    ASSERT_FALSE(terr) << terr.message();
    EXPECT_EQ(text,
              R"({"transactionNr":1,"responses":[{"ressource":"auth","result":"LOGIN_FAIL",)"
              R"("payload":{"admin":false,"challenge":"","sessionKey":""}}]})");

    auto web = logSince("webServer", mark);
    auto count = [&](const std::string& message) { return std::count(web.begin(), web.end(), message); };
    EXPECT_EQ(count("request auth LOGIN failure, authentication failed"), 2);
    EXPECT_EQ(count("request auth REGISTER failure, simultaneous attempts detected"), 1);
    // The refused attempts got no further than the guard.
    auto auth = logSince("authentication", mark);
    EXPECT_EQ(std::count(auth.begin(), auth.end(), "login failed, bad hash response"), 1);
    EXPECT_EQ(std::count(auth.begin(), auth.end(), "registration attempt"), 0);
    auto rows = server->query("SELECT token FROM client WHERE id = ?", {unregistered.id});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].str(), unregistered.token);

    // With the first attempt over, the address is free again.
    auto [later, lerr] = same->request("auth", "LOGIN", loginPayload(d.uuid, "HELLO"));
    ASSERT_FALSE(lerr) << lerr.message();
    EXPECT_EQ(later["result"], "LOGIN_CHALLENGE");
}

TEST(BruteForceGuard, AttemptsHoldTheGroupOfTheirAddress) {
    namespace bf = duvaza::handlers::bruteforce;
    struct Case {
        std::string first;
        std::string second;
        bool sameGroup;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.first + " then " + tc.second);
        std::vector<bf::Attempt> kept;
        {
            bf::Attempt first;
            ASSERT_TRUE(first.begin(tc.first));
            first.fail();
            ASSERT_TRUE(first.owesDelay());
            // Handed on for the delay, the attempt still holds the group.
            kept.push_back(std::move(first));
        }
        bf::Attempt second;
        EXPECT_EQ(second.begin(tc.second), !tc.sameGroup);
        EXPECT_FALSE(second.owesDelay());
        second.fail();
        EXPECT_EQ(second.owesDelay(), !tc.sameGroup);
        second.release();
        kept.clear();
        // Released, the group is free again.
        bf::Attempt third;
        EXPECT_TRUE(third.begin(tc.second));
    }
}

// Forty failed logins from forty addresses wait out their delays at once,
// none of them on a thread of the server (which has fewer): a logged-in
// client's keepAlive, sent after them, is answered before any of them.
// Default log levels keep the server's own work per login small.
class FailedLoginFloodTest : public SessionTest {};

TEST_F(FailedLoginFloodTest, FailedLoginsWaitWithoutHoldingTheServer) {
    uint64_t person = createPerson("Flo", "Flood", false);
    Device d = createDevice(person, "laptop");
    {
        auto reg = connect("127.0.0.3");
        duvaza::Error err = reg->registerDevice(d.uuid, d.token);
        ASSERT_FALSE(err) << err.message();
    }
    auto alive = loggedIn(person, "127.0.0.2");
    std::vector<std::unique_ptr<ProtocolClient>> attackers;
    for (int i = 0; i < 40; ++i) attackers.push_back(connect("127.0.0." + std::to_string(10 + i)));

    bj::object request{{"ressource", "auth"}, {"action", "LOGIN"}, {"payload", loginPayload(d.uuid, "wrong")}};
    const std::string wrong = bj::serialize(
        bj::object{{"sessionKey", ""}, {"transactionNr", 1}, {"requests", bj::array{std::move(request)}}});
    for (auto& a : attackers) ASSERT_FALSE(a->sendText(wrong));
    auto [ping, perr] = alive->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(perr) << perr.message();
    EXPECT_EQ(ping["result"], "PING_OK");
    for (auto& a : attackers) {
        auto [early, eerr] = a->readAny(1ms);
        EXPECT_TRUE(eerr) << "a failed login was answered before the keepAlive: " << early;
    }
    for (auto& a : attackers) {
        auto [text, terr] = a->readMessage();
        ASSERT_FALSE(terr) << terr.message();
        EXPECT_EQ(text,
                  R"({"transactionNr":1,"responses":[{"ressource":"auth","result":"LOGIN_FAIL",)"
                  R"("payload":{"admin":false,"challenge":"","sessionKey":""}}]})");
    }
}

}  // namespace
