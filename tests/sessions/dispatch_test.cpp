// Request transactions end to end: the session and administrator checks,
// the interface version of LOGIN and REGISTER, keepAlive, one database
// transaction per request, the rule reload after changes, and the masking
// of credentials in the transaction log. keepAlive transactions go without
// the blocking pool.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "handlers/mask.h"
#include "support/session_fixture.h"
#include "tools/crypt.h"
#include "web/runtime.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The log entries these tests count come from the webServer, authentication and sync sources,
// whose log levels are set here through config rows.
class DispatchTest : public SessionTest {
protected:
    ServerSetup setup() override {
        return {.configRows = {{"logLevelWww", "3"}, {"logLevelAuth", "3"}, {"logLevelSync", "3"}}};
    }

    // m.rfind(prefix, 0) == 0 is a starts-with test, so an empty prefix counts every entry of the
    // source after afterId.
    size_t countLogPrefix(const std::string& source, const std::string& prefix, uint64_t afterId = 0) {
        size_t n = 0;
        for (const auto& m : logSince(source, afterId))
            if (m.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

bj::object loginPayload(const duvaza::Uuid& uuid, const std::string& response) {
    // A syncVersion of "1" matches the server's version, which the mismatch log names as "server:
    // 1".
    return bj::object{{"syncVersion", "1"}, {"uuid", uuid.str()}, {"response", response}};
}

TEST_F(DispatchTest, RequestsNeedTheSessionKeyOfTheirOwnConnection) {
    uint64_t person = createPerson("Sia", "Session", false);
    auto own = loggedIn(person);
    auto other = loggedIn(person);
    auto fresh = connect();
    // Lower-casing must change the key, or the letter-case case below would send the very same key
    // and prove nothing.
    const std::string key = own->sessionKey;
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    ASSERT_NE(lower, key);

    struct Case {
        std::string name;
        ProtocolClient* client;
        std::string sessionKey;
        bool ok;
    };
    // Only the last case sends the connection's own key unchanged; a key is tied to its connection
    // and compared exactly, including case and trailing blanks.
    const std::vector<Case> cases = {
        {"fresh connection, empty key", fresh.get(), "", false},
        {"fresh connection, key of a logged-in connection", fresh.get(), key, false},
        {"logged in, empty key", own.get(), "", false},
        {"logged in, key of another connection", own.get(), other->sessionKey, false},
        {"logged in, key in other letter case", own.get(), lower, false},
        {"logged in, key with a trailing blank", own.get(), key + " ", false},
        {"logged in, its own key", own.get(), key, true},
    };
    const uint64_t mark = lastLogId();
    size_t failures = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The key is swapped only for this one request and restored before any assertion can
        // return, so that the keepAlive after the loop runs with the real key.
        std::string saved = tc.client->sessionKey;
        tc.client->sessionKey = tc.sessionKey;
        auto [res, err] = tc.client->request("sync", "EXEC", bj::object());
        tc.client->sessionKey = saved;
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(res["ressource"], "sync");
        if (tc.ok) {
            EXPECT_EQ(res["result"], "EXEC_OK");
        } else {
            ++failures;
            EXPECT_EQ(res["result"], "EXEC_FAIL");
            // A failed session check answers an empty object, while a refused permission answers
            // null (as in the next test).
            EXPECT_EQ(bj::serialize(res["payload"]), "{}");
        }
    }
    // Each refused case writes exactly one such entry, so the count equals failures, 6 here.
    EXPECT_EQ(countLogPrefix("webServer",
                             "request failed unexpectedly, client attempted action 'EXEC' without valid session", mark),
              failures);
    // A failed check spoils nothing: the connection keeps its session.
    auto [res, err] = own->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res["result"], "PING_OK");
}

TEST_F(DispatchTest, UnknownRequestsNeedAdministratorsToLearnTheyAreUnknown) {
    auto admin = adminClient();
    uint64_t person = createPerson("Una", "User", false);
    auto user = loggedIn(person);

    struct Case {
        std::string ressource;
        std::string action;
    };
    // Names compare with their case, so the capitalised variants count as unknown as well.
    const std::vector<Case> cases = {
        {"weather", "RETRIEVE"},    // unknown resource
        {"person", "DELETE"},       // known resource, unknown action
        {"client", "UPDATE"},       //
        {"config", "CREATE"},       //
        {"sync", "RETRIEVE"},       // open resource, unlisted action
        {"ruleObject", "CREATE"},   //
        {"auth", "HELLO"},          //
        {"Person", "RETRIEVE"},     // names compare with their case
        {"person", "retrieve"},     //
        {"KeepAlive", "PING"},      //
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.ressource + " " + tc.action);
        uint64_t mark = lastLogId();
        // To a user, an unknown request looks exactly like a forbidden one: the _FAIL result, a
        // null payload and a permission entry in the log.
        auto [asUser, uerr] = user->request(tc.ressource, tc.action, bj::object());
        ASSERT_FALSE(uerr) << uerr.message();
        EXPECT_EQ(asUser["ressource"], bj::value(tc.ressource));
        EXPECT_EQ(asUser["result"], bj::value(tc.action + "_FAIL"));
        EXPECT_TRUE(asUser["payload"].is_null()) << asUser["payload"];
        EXPECT_EQ(countLogPrefix("webServer",
                                 "request " + tc.ressource + " " + tc.action + " failure, missing admin permissions",
                                 mark),
                  1u);

        mark = lastLogId();
        // Only an administrator gets the unknown-request entry, with an empty object as payload.
        auto [asAdmin, aerr] = admin->request(tc.ressource, tc.action, bj::object());
        ASSERT_FALSE(aerr) << aerr.message();
        EXPECT_EQ(asAdmin["ressource"], bj::value(tc.ressource));
        EXPECT_EQ(asAdmin["result"], bj::value(tc.action + "_FAIL"));
        EXPECT_EQ(bj::serialize(asAdmin["payload"]), "{}");
        EXPECT_EQ(countLogPrefix("webServer", "request failed unexpectedly, unknown ressource or action", mark), 1u);
    }
    // A listed administrative request: refused to the user, served to the administrator.
    auto [denied, derr] = user->request("person", "RETRIEVE", bj::object());
    ASSERT_FALSE(derr) << derr.message();
    EXPECT_EQ(denied["result"], "RETRIEVE_FAIL");
    EXPECT_TRUE(denied["payload"].is_null());
    auto [served, serr] = admin->request("person", "RETRIEVE", bj::object());
    ASSERT_FALSE(serr) << serr.message();
    EXPECT_EQ(served["result"], "RETRIEVE_OK");
}

TEST_F(DispatchTest, LoginAndRegisterSpeakOneInterfaceVersion) {
    uint64_t person = createPerson("Vera", "Version", false);
    Device registered = createDevice(person, "registered");
    Device fresh = createDevice(person, "fresh");
    {
        auto reg = connect("127.0.0.2");
        duvaza::Error err = reg->registerDevice(registered.uuid, registered.token);
        ASSERT_FALSE(err) << err.message();
    }
    // The mark is taken before the connection opens, so the counts below cover everything this
    // test sends.
    const uint64_t mark = lastLogId();
    auto c = connect();
    // The payload is taken by value, so each case gets its own copy with the version set or
    // replaced.
    auto withVersion = [](bj::object payload, const bj::value& version) {
        payload["syncVersion"] = version;
        return payload;
    };
    const bj::object login{{"uuid", registered.uuid.str()}, {"response", "not the response"}};
    const bj::object hello{{"uuid", registered.uuid.str()}, {"response", "HELLO"}};
    const bj::object regist{{"uuid", fresh.uuid.str()}, {"token", fresh.token}};
    bj::object upperKey = hello;
    // The decoder finds keys in any letter case, so this capitalised key is read as the version
    // "2" and produces a mismatch, not an absent version.
    upperKey["SYNCVERSION"] = "2";

    struct Case {
        std::string name;
        std::string action;
        bj::value payload;
        bool absent;
        std::string result;
        std::string payloadJson;  // the answer's payload
        std::string clientVersion;  // as named in the log; "-" when nothing is logged
    };
    // A version that is absent, or a null payload, gives the _FAIL_SYNC_API result with an empty
    // client version in the log; a payload that is absent or of the wrong type, or a version that
    // is a number, cannot be decoded and gives plain _FAIL with an empty object.
    const std::vector<Case> cases = {
        {"other version, wrong response", "LOGIN", withVersion(login, "2"), false, "LOGIN_FAIL_SYNC_API", "null", "2"},
        {"other version, HELLO", "LOGIN", withVersion(hello, "0.9"), false, "LOGIN_FAIL_SYNC_API", "null", "0.9"},
        {"version with a blank", "LOGIN", withVersion(hello, " 1"), false, "LOGIN_FAIL_SYNC_API", "null", " 1"},
        {"version absent", "LOGIN", hello, false, "LOGIN_FAIL_SYNC_API", "null", ""},
        {"version key in capitals", "LOGIN", upperKey, false, "LOGIN_FAIL_SYNC_API", "null", "2"},
        {"payload null", "LOGIN", nullptr, false, "LOGIN_FAIL_SYNC_API", "null", ""},
        {"other version, valid token", "REGISTER", withVersion(regist, "2"), false, "REGISTER_FAIL_SYNC_API", "null",
         "2"},
        {"version absent, valid token", "REGISTER", regist, false, "REGISTER_FAIL_SYNC_API", "null", ""},
        // Not decodable: the version cannot even be read.
        {"payload absent", "LOGIN", nullptr, true, "LOGIN_FAIL", "{}", "-"},
        {"payload a text", "LOGIN", "HELLO", false, "LOGIN_FAIL", "{}", "-"},
        {"version a number", "LOGIN", withVersion(hello, 1), false, "LOGIN_FAIL", "{}", "-"},
        {"register payload an array", "REGISTER", bj::array{1}, false, "REGISTER_FAIL", "{}", "-"},
    };
    size_t warnings = 0, unexpected = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The fourth field, absent, leaves the payload key out of the request altogether, which
        // differs from sending null.
        Req r{"auth", tc.action, tc.payload, tc.absent};
        auto [answer, err] = c->transact({r});
        ASSERT_FALSE(err) << err.message();
        const auto& res = answer.at("responses").at(0).as_object();
        EXPECT_EQ(res.at("ressource"), "auth");
        EXPECT_EQ(res.at("result"), bj::value(tc.result));
        EXPECT_EQ(bj::serialize(res.at("payload")), tc.payloadJson);
        if (tc.clientVersion == "-") {
            ++unexpected;
        } else {
            ++warnings;
            std::string expected = "invalid request, version mismatch - client: " + tc.clientVersion + ", server: 1";
            // With a wait of 0ms only entries already written count; the answer has arrived, so
            // the entry must already be there.
            EXPECT_TRUE(waitForLog("webServer", expected, 0ms, mark)) << expected;
        }
    }
    // Of the twelve cases eight log a version mismatch and four an unexpected failure, and nothing
    // else is written with either prefix.
    EXPECT_EQ(countLogPrefix("webServer", "invalid request, version mismatch - client: ", mark), warnings);
    EXPECT_EQ(countLogPrefix("webServer", "request failed unexpectedly, ", mark), unexpected);
    // No attempt reached the login or the registration: nothing was tried,
    // the token is still unused and the connection is still anonymous.
    EXPECT_EQ(countLogPrefix("authentication", "", mark), 0u);
    auto rows = server->query("SELECT token FROM client WHERE id = ?", {fresh.id});
    ASSERT_EQ(rows.size(), 1u);
    // The token is unchanged, which shows the refused REGISTER requests did not use it up.
    EXPECT_EQ(rows[0][0].str(), fresh.token);
    auto [ping, perr] = c->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(perr) << perr.message();
    // PING_FAIL shows the connection never gained a session from any of the refused attempts.
    EXPECT_EQ(ping["result"], "PING_FAIL");

    // With the right version the same device and token go through.
    duvaza::Error rerr = c->registerAndLogin(fresh.uuid, fresh.token);
    EXPECT_FALSE(rerr) << rerr.message();
}

TEST_F(DispatchTest, KeepAliveAnswersAtOnceAndChangesNothing) {
    uint64_t person = createPerson("Kim", "Keep", false);
    auto c = loggedIn(person);
    // The nudge that follows the login is consumed first, so it cannot be mixed up with anything
    // that happens later.
    ASSERT_TRUE(c->waitSyncUpdate(10s));  // the nudge of the login
    auto before = server->query("SELECT connectDate, token, secret FROM client WHERE personId = ?", {person});
    const uint64_t mark = lastLogId();

    // Any action, even an empty one, is answered with the action followed by _OK and a null
    // payload, so "" gives "_OK".
    for (const std::string action : {"PING", "", "DELETE", "UPDATE", "RETRIEVE"}) {
        SCOPED_TRACE("action '" + action + "'");
        auto [res, err] = c->request("keepAlive", action, bj::object{{"anything", 1}});
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(res["ressource"], "keepAlive");
        EXPECT_EQ(res["result"], bj::value(action + "_OK"));
        EXPECT_TRUE(res["payload"].is_null());
    }
    auto after = server->query("SELECT connectDate, token, secret FROM client WHERE personId = ?", {person});
    ASSERT_EQ(after.size(), 1u);
    ASSERT_EQ(before.size(), 1u);
    // connectDate and secret are compared, so keepAlive requests write neither.
    EXPECT_EQ(after[0][0].i64(), before[0][0].i64());
    EXPECT_EQ(after[0][2].str(), before[0][2].str());
    EXPECT_EQ(countLogPrefix("sync", "", mark), 0u);  // no rule reload
    EXPECT_EQ(countLogPrefix("authentication", "", mark), 0u);
    // The session still works after the keepAlive requests.
    auto [res, err] = c->request("sync", "EXEC", bj::object());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res["result"], "EXEC_OK");
}

// A transaction of keepAlive requests alone is answered without the
// blocking pool; the answer and the log entries are those of any other
// transaction, and a keepAlive among other requests keeps its place.
TEST_F(DispatchTest, KeepAliveTransactionsAnswerAndLogAsAnyOther) {
    uint64_t person = createPerson("Kit", "Quick", false);
    auto own = loggedIn(person);
    auto fresh = connect();
    const std::string key = own->sessionKey;
    // The failure entries below append the quoted action and " without valid session" to this
    // prefix.
    const std::string fail = "request failed unexpectedly, client attempted action ";

    struct Case {
        std::string name;
        ProtocolClient* client;
        std::string message;
        std::string answer;
        std::vector<std::string> between;  // entries between "incoming" and "outgoing"
    };
    // A request without a payload key is still answered; each failed session check answers an
    // empty object, and a keepAlive among other requests keeps its place in the responses.
    const std::vector<Case> cases = {
        {"with the session",
         own.get(),
         R"({"sessionKey":")" + key +
             R"(","transactionNr":5,"requests":[{"ressource":"keepAlive","action":"PING","payload":null}]})",
         R"({"transactionNr":5,"responses":[{"ressource":"keepAlive","result":"PING_OK","payload":null}]})",
         {}},
        {"without a session",
         fresh.get(),
         R"({"sessionKey":"","transactionNr":6,"requests":[{"ressource":"keepAlive","action":"PING"},)"
         R"({"ressource":"keepAlive","action":"RETRIEVE","payload":{"token":"t"}}]})",
         R"({"transactionNr":6,"responses":[{"ressource":"keepAlive","result":"PING_FAIL","payload":{}},)"
         R"({"ressource":"keepAlive","result":"RETRIEVE_FAIL","payload":{}}]})",
         {fail + "'PING' without valid session", fail + "'RETRIEVE' without valid session"}},
        {"with the key of another connection",
         fresh.get(),
         R"({"sessionKey":")" + key +
             R"(","transactionNr":7,"requests":[{"ressource":"keepAlive","action":"PING","payload":null}]})",
         R"({"transactionNr":7,"responses":[{"ressource":"keepAlive","result":"PING_FAIL","payload":{}}]})",
         {fail + "'PING' without valid session"}},
        {"among other requests",
         own.get(),
         R"({"sessionKey":")" + key +
             R"(","transactionNr":8,"requests":[{"ressource":"keepAlive","action":"PING","payload":null},)"
             R"({"ressource":"person","action":"RETRIEVE","payload":{}},)"
             R"({"ressource":"keepAlive","action":"UPDATE","payload":null}]})",
         R"({"transactionNr":8,"responses":[{"ressource":"keepAlive","result":"PING_OK","payload":null},)"
         R"({"ressource":"person","result":"RETRIEVE_FAIL","payload":null},)"
         R"({"ressource":"keepAlive","result":"UPDATE_OK","payload":null}]})",
         {"request person RETRIEVE failure, missing admin permissions"}},
        {"no requests", own.get(), R"({"sessionKey":"","transactionNr":9,"requests":[]})",
         R"({"transactionNr":9,"responses":null})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t mark = lastLogId();
        ASSERT_FALSE(c.client->sendText(c.message));
        auto [text, err] = c.client->readMessage();
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(text, c.answer);

        // The expected incoming entry is built with maskCredentials on the text as sent, so it
        // matches the server's masking whatever the message contains.
        std::vector<std::string> expected = {"transaction incoming: " + duvaza::handlers::maskCredentials(c.message)};
        expected.insert(expected.end(), c.between.begin(), c.between.end());
        expected.push_back("transaction outgoing: " + c.answer);
        // Comparing the whole list makes sure nothing else was logged for webServer: one incoming
        // entry, the failures in order, then one outgoing entry.
        EXPECT_EQ(logSince("webServer", mark), expected);
    }
}

// Every thread of the blocking pool waits on a row lock with a request of
// its own; keepAlive transactions are answered all the same, before any of
// those requests.
TEST_F(DispatchTest, KeepAliveIsAnsweredWhileTheBlockingPoolIsBusy) {
    // The boss is an administrator, so each person UPDATE gets past the permission check and
    // reaches the locked row.
    uint64_t boss = createPerson("Bea", "Busy", true);
    std::vector<std::unique_ptr<ProtocolClient>> busy;
    // One connection per blocking thread, so that the updates fill the whole pool.
    for (unsigned i = 0; i < duvaza::web::blockingThreads; ++i) busy.push_back(loggedIn(boss));
    auto alive = loggedIn(createPerson("Al", "Alive", false));
    auto fresh = connect();
    const uint64_t pinned = createPerson("Pat", "Pinned", false);

    // Every person UPDATE below waits for this row.
    auto [tx, berr] = duvaza::db::Con()->begin();
    ASSERT_FALSE(berr) << berr.message();
    ASSERT_FALSE(tx->query("SELECT id FROM person WHERE id = ? FOR UPDATE", {pinned}).second);
    const bj::object update{{"id", pinned}, {"forename", "Pat"}, {"surname", "Pinned"}, {"active", 1}, {"admin", 0}};
    // The updates are sent without waiting for answers; nextTransactionNr is advanced by hand
    // because request() is not used.
    for (auto& c : busy) {
        bj::object t{{"sessionKey", c->sessionKey},
                     {"transactionNr", c->nextTransactionNr++},
                     {"requests", bj::array{bj::object{{"ressource", "person"}, {"action", "UPDATE"}, {"payload", update}}}}};
        ASSERT_FALSE(c->sendText(bj::serialize(t)));
    }
    // Once blockingThreads waits on the lock are seen, every thread of the pool is stuck in an
    // update.
    ASSERT_TRUE(db->waitForLockWaits(duvaza::web::blockingThreads, 30s));

    // Both keepAlive transactions are answered, with or without a session, while no pool thread is
    // free.
    auto [ping, perr] = alive->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(perr) << perr.message();
    EXPECT_EQ(ping["result"], "PING_OK");
    auto [refused, rerr] = fresh->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(refused["result"], "PING_FAIL");
    // None of the updates has got any further meanwhile.
    EXPECT_TRUE(db->waitForLockWaits(duvaza::web::blockingThreads, 0s));

    // The rollback frees the row; each blocked update then goes through and answers UPDATE_OK with
    // an empty object.
    ASSERT_FALSE(tx->rollback());
    for (auto& c : busy) {
        auto [text, err] = c->readMessage();
        ASSERT_FALSE(err) << err.message();
        EXPECT_NE(text.find(R"({"ressource":"person","result":"UPDATE_OK","payload":{}})"), std::string::npos) << text;
    }
}

TEST_F(DispatchTest, EachRequestOfATransactionCommitsOnItsOwn) {
    auto admin = adminClient();
    auto [answer, err] = admin->transact({
        Req{"person", "CREATE", bj::object{{"forename", "First"}, {"surname", "Request"}}},
        // Inserts the group, then fails on the unknown member: rolled back.
        Req{"group", "CREATE", bj::object{{"name", "Half Done"}, {"memberIdsAdd", bj::array{999999}}}},
        Req{"person", "CREATE", bj::object{{"forename", "Third"}, {"surname", "Request"}}},
    });
    ASSERT_FALSE(err) << err.message();
    // The answer carries the number of the transaction just sent, which is one below the client's
    // next number.
    EXPECT_EQ(answer.at("transactionNr"), admin->nextTransactionNr - 1);
    const auto& responses = answer.at("responses").as_array();
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].at("ressource"), "person");
    EXPECT_EQ(responses[0].at("result"), "CREATE_OK");
    EXPECT_EQ(responses[1].at("ressource"), "group");
    EXPECT_EQ(responses[1].at("result"), "CREATE_FAIL");
    EXPECT_EQ(responses[2].at("ressource"), "person");
    EXPECT_EQ(responses[2].at("result"), "CREATE_OK");

    // Only the two people exist: the failed group request between them did not undo them or keep
    // its own half-done insert.
    auto people = server->query("SELECT id, forename FROM person WHERE surname = 'Request' ORDER BY id");
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0][1].str(), "First");
    EXPECT_EQ(people[1][1].str(), "Third");
    // The ids in the answers are those of the rows the two requests created.
    EXPECT_EQ(responses[0].at("payload").at("id"), people[0][0].u64());
    EXPECT_EQ(responses[2].at("payload").at("id"), people[1][0].u64());
    EXPECT_TRUE(server->query("SELECT id FROM .group WHERE name = 'Half Done'").empty());
}

TEST_F(DispatchTest, OnlySuccessfulChangesReloadTheRulesOfAllConnections) {
    auto admin = adminClient();
    uint64_t person = createPerson("Rea", "Reload", false);
    auto anonymous = connectRegistered("127.0.0.2");
    const std::string reload = "effective client rules could have changed, reloading all rules";
    const uint64_t mark = lastLogId();

    // A RETRIEVE changes nothing, and the UPDATE without names fails, so neither of them triggers
    // a reload.
    auto [retrieved, rerr] = admin->request("person", "RETRIEVE", bj::object{{"id", person}});
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(retrieved["result"], "RETRIEVE_OK");
    auto [failed, ferr] = admin->request("person", "UPDATE", bj::object{{"id", person}});  // names missing
    ASSERT_FALSE(ferr) << ferr.message();
    EXPECT_EQ(failed["result"], "UPDATE_FAIL");
    EXPECT_EQ(countLogPrefix("sync", reload, mark), 0u);

    auto [updated, uerr] = admin->request(
        "person", "UPDATE",
        bj::object{{"id", person}, {"forename", "Rea"}, {"surname", "Reloaded"}, {"active", 1}, {"admin", 0}});
    ASSERT_FALSE(uerr) << uerr.message();
    EXPECT_EQ(updated["result"], "UPDATE_OK");
    // The one successful change writes exactly one reload entry.
    EXPECT_EQ(countLogPrefix("sync", reload, mark), 1u);
    // Every connection was reloaded and so nudged, also one that never logged in.
    EXPECT_TRUE(anonymous->waitSyncUpdate(10s));
}

TEST_F(DispatchTest, TransactionLogMasksCredentials) {
    uint64_t person = createPerson("Mia", "Mask", false);
    Device d = createDevice(person, "masked");
    auto c = connect();
    duvaza::Error err = c->registerDevice(d.uuid, d.token);
    ASSERT_FALSE(err) << err.message();

    auto [hello, herr] = c->request("auth", "LOGIN", loginPayload(d.uuid, "HELLO"));
    ASSERT_FALSE(herr) << herr.message();
    ASSERT_EQ(hello["result"], "LOGIN_CHALLENGE");
    // The login response is the hash of the decrypted challenge followed by the device secret,
    // computed as the server does, so the login succeeds.
    auto [challenge, cerr] =
        duvaza::tools::Decrypt(c->secret, std::string(hello["payload"].at("challenge").as_string()));
    ASSERT_FALSE(cerr) << cerr.message();
    const std::string response = duvaza::tools::Hash(challenge + c->secret);
    auto [ok, lerr] = c->request("auth", "LOGIN", loginPayload(d.uuid, response));
    ASSERT_FALSE(lerr) << lerr.message();
    ASSERT_EQ(ok["result"], "LOGIN_OK");
    const std::string key(ok["payload"].at("sessionKey").as_string());

    // Keys in any letter case and with blanks are found by the decoder, so
    // the masking must find them too, whatever their values hold.
    const std::string raw = R"({ "SessionKey" : ")" + key +
                            R"(", "transactionNr": 77, "requests": [{"ressource":"keepAlive","action":"PING",)"
                            R"("payload":{"TOKEN":"tok\"leak-one","secret" :{"inner":"leak-two"},)"
                            R"("Response":["leak-three"],"note":"kept-visible"}}]})";
    ASSERT_FALSE(c->sendText(raw));
    auto [text, rerr] = c->readMessage();
    ASSERT_FALSE(rerr) << rerr.message();
    // The server accepts "SessionKey" as the session key, which shows the decoder matches keys in
    // any case.
    EXPECT_EQ(text,
              R"({"transactionNr":77,"responses":[{"ressource":"keepAlive","result":"PING_OK","payload":null}]})");

    // Escapes in key names are undone by the decoder as well.
    const std::string escaped = R"({"sess\u0069onKey":")" + key +
                                R"(","transactionNr":78,"requests":[{"ressource":"keepAlive","action":"PING",)"
                                R"("payload":{"t\u006fken":"leak-four"}}]})";
    ASSERT_FALSE(c->sendText(escaped));
    auto [text2, rerr2] = c->readMessage();
    ASSERT_FALSE(rerr2) << rerr2.message();
    EXPECT_EQ(text2,
              R"({"transactionNr":78,"responses":[{"ressource":"keepAlive","result":"PING_OK","payload":null}]})");

    // The check covers every log row of every source, not only the transaction entries.
    auto all = server->queryLog("SELECT message FROM log");
    for (const std::string& secret : {d.token, c->secret, key, response, std::string("leak-one"),
                                      std::string("leak-two"), std::string("leak-three"), std::string("leak-four")}) {
        for (const auto& row : all)
            EXPECT_EQ(row[0].str().find(secret), std::string::npos) << "'" << secret << "' in " << row[0].str();
    }
    // Five transactions, each logged once on the way in and once on the way out.
    auto web = logSince("webServer", 0);
    std::vector<std::string> incoming, outgoing;
    for (const auto& m : web) {
        if (m.rfind("transaction incoming: ", 0) == 0) incoming.push_back(m);
        if (m.rfind("transaction outgoing: ", 0) == 0) outgoing.push_back(m);
    }
    ASSERT_EQ(incoming.size(), 5u);
    ASSERT_EQ(outgoing.size(), 5u);
    // Everything else stands as it was sent.
    EXPECT_NE(incoming[0].find("\"uuid\":\"" + d.uuid.str() + "\""), std::string::npos) << incoming[0];
    EXPECT_NE(incoming[0].find("\"syncVersion\":\"1\""), std::string::npos) << incoming[0];
    EXPECT_NE(outgoing[0].find("\"personUuid\":\"" + c->personUuid + "\""), std::string::npos) << outgoing[0];
    EXPECT_NE(outgoing[1].find(std::string(hello["payload"].at("challenge").as_string())), std::string::npos);
    // The hand-written transaction is logged with its own spacing and key spelling, so masking
    // changes the text in place rather than writing it out again.
    EXPECT_NE(incoming[3].find("\"transactionNr\": 77"), std::string::npos) << incoming[3];
    EXPECT_NE(incoming[3].find("\"note\":\"kept-visible\""), std::string::npos) << incoming[3];
    EXPECT_NE(incoming[3].find("\"SessionKey\" : "), std::string::npos) << incoming[3];
}

}  // namespace
