// Registration, the challenge login and the session check, end to end.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "support/session_fixture.h"
#include "tools/crypt.h"
#include "tools/tools.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Failed attempts are delayed 1-4 s: here a quarter of that.
class LoginTest : public SessionTest {
protected:
    // Timing checks below compare against server->scaled(1s), so they follow this factor rather
    // than a fixed duration.
    ServerSetup setup() override { return {.timeScale = "0.25"}; }
};

// The same payload serves both steps of the login: "HELLO" asks for a challenge, and a hash of
// challenge plus secret answers one.
bj::object loginPayload(const duvaza::Uuid& uuid, const std::string& response) {
    return bj::object{{"syncVersion", "1"}, {"uuid", uuid.str()}, {"response", response}};
}

// One request transaction as text, for requests sent without waiting.
std::string transaction(const std::string& sessionKey, const std::string& ressource, const std::string& action,
                        bj::object payload) {
    // The transaction number is always 1. Each connection here has one transaction in flight, so
    // the answer read next on that connection is its own.
    bj::object request{{"ressource", ressource}, {"action", action}, {"payload", std::move(payload)}};
    return bj::serialize(
        bj::object{{"sessionKey", sessionKey}, {"transactionNr", 1}, {"requests", bj::array{std::move(request)}}});
}

// The single response of an answer read from the connection.
bj::object readResponse(ProtocolClient& c) {
    // This expects an answer with exactly one response. Any other shape records a failure and
    // returns an empty object, so the caller's checks fail instead of throwing.
    auto [text, err] = c.readMessage();
    EXPECT_FALSE(err) << err.message();
    boost::system::error_code ec;
    // Parsing with an error code keeps a non-JSON answer from throwing out of the helper.
    bj::value v = bj::parse(text, ec);
    if (ec || !v.is_object() || !v.as_object().contains("responses") || !v.at("responses").is_array() ||
        v.at("responses").as_array().size() != 1) {
        ADD_FAILURE() << "unexpected answer: " << text;
        return {};
    }
    return v.at("responses").at(0).as_object();
}

// The challenge travels encrypted with the device's secret. Decrypting it gives the plain
// challenge that is later hashed together with the secret.
std::string challengeOf(const bj::object& answer, const std::string& secret) {
    auto [plain, err] = duvaza::tools::Decrypt(secret, std::string(answer.at("payload").at("challenge").as_string()));
    EXPECT_FALSE(err) << err.message();
    return plain;
}

// A bad hash response fails with every field present but empty. A failed look-up instead gives a
// null payload, as the inactive-person test checks.
const char* const failedLoginPayload = R"({"admin":false,"challenge":"","sessionKey":""})";

TEST_F(LoginTest, RegisterThenLoginGivesSessionAndRejectsTokenReuse) {
    uint64_t person = createPerson("Lia", "Novak", false);
    Device d = createDevice(person, "laptop");
    auto c = connect();
    duvaza::Error err0 = c->registerDevice(d.uuid, d.token);
    ASSERT_FALSE(err0) << err0.message();
    EXPECT_EQ(c->secret.size(), 64u);
    // Logging in with the secret from registration is the full HELLO, challenge and response
    // exchange done by the client helper.
    duvaza::Error err1 = c->login(d.uuid, c->secret);
    ASSERT_FALSE(err1) << err1.message();
    EXPECT_EQ(c->sessionKey.size(), 32u);
    EXPECT_FALSE(c->admin);

    // The token is used up.
    auto c2 = connect("127.0.0.2");
    // The same token from another address fails, because a successful registration clears the
    // token in the client row.
    auto [res, err] = c2->request("auth", "REGISTER", bj::object{{"syncVersion", "1"}, {"uuid", d.uuid.str()}, {"token", d.token}});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res["result"], "REGISTER_FAIL");
}

TEST_F(LoginTest, KeepAliveNeedsSession) {
    auto c = connect();
    auto [res, err] = c->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res["result"], "PING_FAIL");
    // Without a session the payload is an empty object. With one, as checked below, it is null.
    EXPECT_EQ(bj::serialize(res["payload"]), "{}");

    uint64_t person = createPerson("Kai", "Berg", false);
    auto logged = loggedIn(person);
    auto [ok, err2] = logged->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_EQ(ok["result"], "PING_OK");
    EXPECT_TRUE(ok["payload"].is_null());
}

// The token must be valid strictly after the current second. All attempts
// run at once from addresses of their own, so their failure delays overlap.
TEST_F(LoginTest, RegistrationNeedsATokenValidAfterNow) {
    uint64_t person = createPerson("Tia", "Token", false);
    struct Case {
        std::string name;
        int64_t validOffset;  // tokenValid relative to now, in seconds
        bool ok;
    };
    const std::vector<Case> cases = {
        {"valid until this very second", 0, false},
        {"valid until the second before", -1, false},
        {"expired a day ago", -86400, false},
        {"valid one more minute", 60, true},
    };
    std::vector<Device> devices;
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (size_t i = 0; i < cases.size(); ++i) {
        devices.push_back(createDevice(person, "device " + std::to_string(i)));
        clients.push_back(connect("127.0.0." + std::to_string(20 + i)));
    }
    // Validity set just before sending: the server's clock can only be later.
    const int64_t now = duvaza::tools::GetTimeUnix();
    for (size_t i = 0; i < cases.size(); ++i)
        db->exec("UPDATE client SET tokenValid = ? WHERE id = ?", {now + cases[i].validOffset, devices[i].id});
    // The mark is taken before sending, so only these four attempts count in the log check below.
    const uint64_t mark = lastLogId();
    for (size_t i = 0; i < cases.size(); ++i) {
        bj::object payload{{"syncVersion", "1"}, {"uuid", devices[i].uuid.str()}, {"token", devices[i].token}};
        // All requests go out before any answer is read, so each failure delay runs alongside the
        // others.
        ASSERT_FALSE(clients[i]->sendText(transaction("", "auth", "REGISTER", payload)));
    }
    size_t failures = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        bj::object res = readResponse(*clients[i]);
        // The row is read after the answer, so it shows the state the server left behind.
        auto rows = server->query("SELECT token, tokenValid FROM client WHERE id = ?", {devices[i].id});
        ASSERT_EQ(rows.size(), 1u);
        if (cases[i].ok) {
            EXPECT_EQ(res["result"], "REGISTER_OK");
            EXPECT_EQ(res["payload"].at("secret").as_string().size(), 64u);
            EXPECT_EQ(res["payload"].at("name"), "Duvaza Server");
            // A successful registration clears both the token and its validity, which is what
            // makes a token single-use.
            EXPECT_TRUE(rows[0][0].isNull());
            EXPECT_TRUE(rows[0][1].isNull());
        } else {
            ++failures;
            EXPECT_EQ(res["result"], "REGISTER_FAIL");
            EXPECT_TRUE(res["payload"].is_null());
            // A refused registration leaves the row exactly as the test wrote it.
            EXPECT_EQ(rows[0][0].str(), devices[i].token);  // nothing changed
            EXPECT_EQ(rows[0][1].i64(), now + cases[i].validOffset);
        }
    }
    size_t warnings = 0;
    for (const auto& m : logSince("authentication", mark))
        if (m.rfind("registration failed", 0) == 0) ++warnings;
    EXPECT_EQ(warnings, failures);
}

TEST_F(LoginTest, InactivePersonRegistersButCannotLogIn) {
    uint64_t person = createPerson("Ina", "Inactive", false, false);
    Device d = createDevice(person, "old laptop");
    auto c = connect();
    // Registration succeeds for this person. Only the login step refuses.
    duvaza::Error err = c->registerDevice(d.uuid, d.token);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(c->secret.size(), 64u);

    const uint64_t mark = lastLogId();
    auto start = Clock::now();
    // The HELLO itself fails here: no challenge is issued for this person.
    auto [res, lerr] = c->request("auth", "LOGIN", loginPayload(d.uuid, "HELLO"));
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(lerr) << lerr.message();
    EXPECT_EQ(res["result"], "LOGIN_FAIL");
    EXPECT_TRUE(res["payload"].is_null());
    // The delay on a failed look-up is at least the low end of the 1-4 s range, scaled by the
    // server.
    EXPECT_GE(elapsed, server->scaled(1s));  // a failed look-up is delayed
    // A zero wait checks once. The log line is written before the answer, so it is already there.
    EXPECT_TRUE(waitForLog("webServer", "request auth LOGIN failure, authentication failed", 0ms, mark));
    auto [ping, perr] = c->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(perr) << perr.message();
    // The failed login leaves the connection without a session.
    EXPECT_EQ(ping["result"], "PING_FAIL");
}

// Only the challenge of the last HELLO on the connection counts; a response
// without any HELLO fails. Both failures run at once on two connections.
TEST_F(LoginTest, ResponseMustAnswerTheLastChallengeOfItsConnection) {
    uint64_t person = createPerson("Cai", "Challenge", false);
    Device d = createDevice(person, "desk");
    auto c = connect("127.0.0.2");
    duvaza::Error err = c->registerDevice(d.uuid, d.token);
    ASSERT_FALSE(err) << err.message();
    const std::string secret = c->secret;
    auto other = connect("127.0.0.3");

    auto [first, ferr] = c->request("auth", "LOGIN", loginPayload(d.uuid, "HELLO"));
    ASSERT_FALSE(ferr) << ferr.message();
    // A second HELLO on the same connection replaces the first challenge.
    auto [second, serr] = c->request("auth", "LOGIN", loginPayload(d.uuid, "HELLO"));
    ASSERT_FALSE(serr) << serr.message();
    ASSERT_EQ(first["result"], "LOGIN_CHALLENGE");
    ASSERT_EQ(second["result"], "LOGIN_CHALLENGE");
    // At the challenge stage the payload carries admin false and an empty session key.
    EXPECT_EQ(first["payload"].at("admin"), false);
    EXPECT_EQ(first["payload"].at("sessionKey"), "");
    const std::string challenge1 = challengeOf(first, secret);
    const std::string challenge2 = challengeOf(second, secret);
    EXPECT_EQ(challenge1.size(), 16u);
    EXPECT_EQ(challenge2.size(), 16u);
    ASSERT_NE(challenge1, challenge2);

    const uint64_t mark = lastLogId();
    auto start = Clock::now();
    // This answers the first challenge, which the second HELLO has already replaced, so it must
    // fail.
    const std::string toFirst = duvaza::tools::Hash(challenge1 + secret);
    ASSERT_FALSE(c->sendText(transaction("", "auth", "LOGIN", loginPayload(d.uuid, toFirst))));
    // No HELLO on this connection: the hash of the secret alone (that is, of
    // an empty challenge and the secret).
    ASSERT_FALSE(other->sendText(transaction("", "auth", "LOGIN", loginPayload(d.uuid, duvaza::tools::Hash(secret)))));
    // Both answers are read only after both requests were sent, so the two failure delays overlap.
    for (ProtocolClient* client : {c.get(), other.get()}) {
        bj::object res = readResponse(*client);
        EXPECT_EQ(res["result"], "LOGIN_FAIL");
        EXPECT_EQ(bj::serialize(res["payload"]), failedLoginPayload);
    }
    // The elapsed time is checked once for both failures, against a single scaled delay.
    EXPECT_GE(Clock::now() - start, server->scaled(1s));
    size_t failed = 0;
    for (const auto& m : logSince("authentication", mark))
        if (m == "login failed, bad hash response") ++failed;
    EXPECT_EQ(failed, 2u);

    // The failure left the second challenge in place.
    auto [ok, oerr] = c->request("auth", "LOGIN", loginPayload(d.uuid, duvaza::tools::Hash(challenge2 + secret)));
    ASSERT_FALSE(oerr) << oerr.message();
    EXPECT_EQ(ok["result"], "LOGIN_OK");
    EXPECT_EQ(ok["payload"].at("admin"), false);
    EXPECT_EQ(ok["payload"].at("challenge"), "");
    // The new key goes into the client so the following requests carry it.
    c->sessionKey = std::string(ok["payload"].at("sessionKey").as_string());
    EXPECT_EQ(c->sessionKey.size(), 32u);
    auto [ping, perr] = c->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(perr) << perr.message();
    EXPECT_EQ(ping["result"], "PING_OK");
    // The other connection is still not logged in, not even with that key.
    other->sessionKey = c->sessionKey;
    auto [denied, derr] = other->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(derr) << derr.message();
    EXPECT_EQ(denied["result"], "PING_FAIL");
}

TEST_F(LoginTest, HelloOnALoggedInConnectionKeepsTheSession) {
    auto c = adminClient();
    ASSERT_TRUE(c->admin);
    const std::string key = c->sessionKey;

    // The transaction's session key is not looked at for LOGIN.
    c->sessionKey = "not a session key";
    auto [hello, herr] = c->request("auth", "LOGIN", loginPayload(c->clientUuid, "HELLO"));
    c->sessionKey = key;
    ASSERT_FALSE(herr) << herr.message();
    // A HELLO on a logged-in connection answers LOGIN_OK rather than LOGIN_CHALLENGE, still with
    // admin false and an empty key. It carries a new challenge and keeps the existing session.
    EXPECT_EQ(hello["result"], "LOGIN_OK");
    EXPECT_EQ(hello["payload"].at("admin"), false);
    EXPECT_EQ(hello["payload"].at("sessionKey"), "");
    const std::string challenge = challengeOf(hello, c->secret);
    EXPECT_EQ(challenge.size(), 16u);

    // Still logged in, and still an administrator.
    auto [ping, perr] = c->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(perr) << perr.message();
    EXPECT_EQ(ping["result"], "PING_OK");
    // Reading people, as well as the ping, shows the administrator rights survived the HELLO.
    auto [people, rerr] = c->request("person", "RETRIEVE", bj::object());
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(people["result"], "RETRIEVE_OK");

    // Answering the new challenge replaces the session.
    auto [again, aerr] =
        c->request("auth", "LOGIN", loginPayload(c->clientUuid, duvaza::tools::Hash(challenge + c->secret)));
    ASSERT_FALSE(aerr) << aerr.message();
    EXPECT_EQ(again["result"], "LOGIN_OK");
    // Answering the challenge issues a fresh key with the administrator flag restored.
    EXPECT_EQ(again["payload"].at("admin"), true);
    const std::string newKey(again["payload"].at("sessionKey").as_string());
    EXPECT_EQ(newKey.size(), 32u);
    EXPECT_NE(newKey, key);
    // The old key no longer works once it has been replaced.
    auto [stale, serr] = c->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(serr) << serr.message();
    EXPECT_EQ(stale["result"], "PING_FAIL");
    c->sessionKey = newKey;
    auto [fresh, ferr] = c->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(ferr) << ferr.message();
    EXPECT_EQ(fresh["result"], "PING_OK");
}

}  // namespace
