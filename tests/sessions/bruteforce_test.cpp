// The login guard end to end: one attempt per address at a time.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>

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

}  // namespace
