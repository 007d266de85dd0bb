// Bounds on what a WebSocket connection may send, end to end: small ones
// before login (message size, requests per transaction, the time to log
// in), the configured ones after; beyond them the connection is closed with
// a close code and one log line, and the server goes on serving.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/session_fixture.h"
#include "support/tls_client.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr int closeTooBig = 1009;
constexpr int closePolicy = 1008;

// A transaction of n keepAlive requests, padded with blanks to `size` bytes
// when that is larger.
std::string keepAlives(const std::string& sessionKey, size_t n, size_t size = 0) {
    bj::array requests;
    for (size_t i = 0; i < n; ++i) requests.push_back(bj::object{{"ressource", "keepAlive"}, {"action", "PING"}});
    std::string text = bj::serialize(
        bj::object{{"sessionKey", sessionKey}, {"transactionNr", 7}, {"requests", std::move(requests)}});
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
}

class InputBoundsTest : public SessionTest {
protected:
    ServerSetup setup() override {
        return {.configRows = {{"logLevelWww", "2"}},
                .limits = {{"maxMessageBytes", 100000}, {"maxTransactionRequests", 20}}};
    }

    size_t countLog(const std::string& message) {
        auto all = logSince("webServer", 0);
        return std::count(all.begin(), all.end(), message);
    }

    // The close code of the server's close frame, which comes instead of an
    // answer (pushed syncUpdates aside); -1 for an answer.
    int closedWith(ProtocolClient& c) {
        auto [text, err] = c.readMessage();
        if (err) return c.closeCode();
        ADD_FAILURE() << "answered instead of closed: " << text.substr(0, 200);
        return -1;
    }

    // A new connection is still answered.
    void expectServing() {
        EXPECT_TRUE(server->running());
        auto fresh = connect();
        auto [ping, err] = fresh->request("keepAlive", "PING", nullptr);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(ping["result"], "PING_FAIL");
    }
};

TEST_F(InputBoundsTest, MessagesAndTransactionsBeyondTheBoundsOfTheConnectionCloseIt) {
    uint64_t person = createPerson("Bo", "Bounded", false);
    struct Case {
        std::string name;
        bool loggedIn;
        size_t requests;
        size_t bytes;        // the message is padded to this size
        int closeCode;       // 0: answered
        std::string reason;  // of the log line "closing connection, ..."
    };
    const std::vector<Case> cases = {
        {"16 requests before login", false, 16, 0, 0, ""},
        {"17 requests before login", false, 17, 0, closePolicy, "too many requests before login"},
        {"64 KiB before login", false, 1, 64 << 10, 0, ""},
        {"64 KiB and a byte before login", false, 1, (64 << 10) + 1, closeTooBig, "message too big before login"},
        {"20 requests after login", true, 20, 0, 0, ""},
        {"21 requests after login", true, 21, 0, closeTooBig, "too many requests"},
        {"the configured size after login", true, 1, 100000, 0, ""},
        {"a byte more after login", true, 1, 100001, closeTooBig, "message too big"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = tc.loggedIn ? loggedIn(person) : connect();
        const std::string message = keepAlives(c->sessionKey, tc.requests, tc.bytes);
        if (tc.bytes != 0) {
            ASSERT_EQ(message.size(), tc.bytes);
        }
        ASSERT_FALSE(c->sendText(message));
        if (tc.closeCode == 0) {
            auto [text, err] = c->readMessage();
            ASSERT_FALSE(err) << err.message();
            bj::value answer = bj::parse(text);
            const auto& responses = answer.at("responses").as_array();
            ASSERT_EQ(responses.size(), tc.requests);
            for (const auto& r : responses) EXPECT_EQ(r.at("result"), tc.loggedIn ? "PING_OK" : "PING_FAIL");
            continue;
        }
        EXPECT_EQ(closedWith(*c), tc.closeCode);
        EXPECT_TRUE(waitForLog("webServer", "closing connection, " + tc.reason, 10s));
        EXPECT_EQ(countLog("closing connection, " + tc.reason), 1u);
        expectServing();
    }
}

// A frame header that announces 2^62 bytes is refused before anything is
// held for it.
TEST_F(InputBoundsTest, HugeAnnouncedFrameIsRefusedWithoutAllocating) {
    auto holder = std::make_unique<TlsConn>();
    TlsConn& raw = *holder;
    std::string err;
    ASSERT_TRUE(raw.open(server->port(), 15s, err)) << err;
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_TRUE(raw.write(upgrade, err)) << err;
    while (raw.buf.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(raw.fill(err)) << err << raw.buf;
    ASSERT_EQ(raw.buf.rfind("HTTP/1.1 101", 0), 0u) << raw.buf;
    const size_t headerEnd = raw.buf.find("\r\n\r\n") + 4;

    // Final binary frame, masked, 64-bit length 2^62, then the masking key.
    const std::string frame("\x82\xff\x40\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14);
    ASSERT_TRUE(raw.write(frame, err)) << err;
    // The answer is a close frame with code 1009 (too big).
    const std::string closeFrame("\x88\x02\x03\xf1", 4);
    raw.resetEnds = true;
    while (raw.buf.find(closeFrame, headerEnd) == std::string::npos && raw.fill(err)) {
    }
    EXPECT_NE(raw.buf.find(closeFrame, headerEnd), std::string::npos) << err;
    // The TLS session ends in order: close notify both ways, then the end.
    raw.closeNotify();
    while (raw.fill(err)) {
    }
    holder.reset();
    EXPECT_TRUE(waitForLog("webServer", "closing connection, message too big before login", 10s));
    expectServing();
}

class LoginTimeoutTest : public InputBoundsTest {
protected:
    ServerSetup setup() override {
        return {.configRows = {{"logLevelWww", "2"}}, .limits = {{"loginTimeoutSeconds", 2}}};
    }
};

// Talking is not logging in: a connection that has asked for a challenge is
// closed like a silent one; a logged-in one stays.
TEST_F(LoginTimeoutTest, ConnectionsWithoutLoginAreClosedAfterTheConfiguredTime) {
    uint64_t person = createPerson("Tim", "Timeout", false);
    // Connected first, so its time is up first.
    auto in = loggedIn(person);
    Device d = createDevice(person, "desk");
    const auto start = std::chrono::steady_clock::now();
    auto silent = connect();
    auto talking = connect();
    ASSERT_FALSE(talking->registerDevice(d.uuid, d.token));
    auto [hello, herr] = talking->request(
        "auth", "LOGIN", bj::object{{"syncVersion", "1"}, {"uuid", d.uuid.str()}, {"response", "HELLO"}});
    ASSERT_FALSE(herr) << herr.message();
    EXPECT_EQ(hello["result"], "LOGIN_CHALLENGE");

    EXPECT_EQ(closedWith(*silent), closePolicy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(closedWith(*talking), closePolicy);
    auto [ping, perr] = in->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(perr) << perr.message();
    EXPECT_EQ(ping["result"], "PING_OK");
    EXPECT_TRUE(waitForLog("webServer", "closing connection, no login in time", 10s));
    EXPECT_EQ(countLog("closing connection, no login in time"), 2u);
}

}  // namespace
