// Two server processes on one database: a session that logged in on one
// opens transfers on the other (through the sessions table), and
// administrative changes made through one reach the connections of the
// other within two rounds of its change loop.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "admin_e2e/admin_wire.h"
#include "transfer/transfer_fixture.h"

namespace duvaza::transfer_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ProtocolClient;
using testsupport::ServerProcess;
using testsupport::ServerSetup;
namespace aw = testsupport::adminwire;

constexpr auto loopInterval = 1s;

class SharedSessionsTest : public TransferTest {
protected:
    ServerSetup setup() override {
        ServerSetup s = TransferTest::setup();
        s.configRows["syncCheckIntervalSeconds"] = "1";
        s.processName = "a";
        return s;
    }

    void SetUp() override {
        TransferTest::SetUp();
        if (HasFatalFailure()) return;
        other = std::make_unique<ServerProcess>(*db, ServerSetup{.processName = "b"});
        ASSERT_TRUE(other->start());
    }
    void TearDown() override {
        if (HasFailure() && other) std::cerr << "second server's standard error:\n" << other->stderrText() << std::endl;
        other.reset();
        TransferTest::TearDown();
    }

    // A new device of the person, logged in on the second process.
    std::unique_ptr<ProtocolClient> loggedInOnOther(uint64_t personId) {
        testsupport::Device d = createDevice(personId, "device " + std::to_string(++deviceCounter));
        testsupport::ClientOptions o;
        o.port = other->port();
        auto c = std::make_unique<ProtocolClient>(o);
        Error err = c->connect();
        EXPECT_FALSE(err) << err.message();
        if (!err) err = c->registerAndLogin(d.uuid, d.token);
        EXPECT_FALSE(err) << err.message();
        return c;
    }

    testsupport::FetchResult download(uint16_t port, const ProtocolClient& c, const Uuid& event) {
        return testsupport::fetch(port, "GET",
                                  "/download?" + testsupport::queryString({{"clientUuid", c.clientUuid.str()},
                                                                           {"sessionKey", c.sessionKey},
                                                                           {"eventUuid", event.str()}}));
    }

    // "/download" without the UUID of what to fetch: 400 once the session
    // is found (the missing UUID is told of only then), 401 when it is not.
    int sessionStatus(uint16_t port, const ProtocolClient& c) {
        return testsupport::fetch(port, "GET",
                                  "/download?" + testsupport::queryString({{"clientUuid", c.clientUuid.str()},
                                                                           {"sessionKey", c.sessionKey}}))
            .status;
    }

    uint64_t sessionRows(const std::string& process) {
        return aw::countRows(*server, "SELECT COUNT(*) FROM client_session WHERE process = ?", {process});
    }

    // Polls until the condition holds, at most the time two rounds of the
    // change loop may take (and a margin for a loaded machine); how long it
    // took, or nothing.
    static std::optional<std::chrono::milliseconds> within(const std::function<bool()>& holds) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 2 * loopInterval + 3s) {
            if (holds())
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<ServerProcess> other;
};

// Sessions of the first process upload and download through the second;
// rights, made-up keys and ended connections are judged as on the first.
TEST_F(SharedSessionsTest, TransfersOnTheOtherProcessAcceptSessionsFromTheTable) {
    EXPECT_EQ(sessionRows("a"), 4u);  // admin, writer, reader, outsider
    EXPECT_EQ(sessionRows("b"), 0u);
    const uint16_t b = other->port();
    const Uuid object = createFileObject();
    std::string content(200000, '\0');
    testsupport::patternBytes(0, content.data(), content.size());
    const Uuid event = newUuid();

    UploadAnswer up = uploadVersion(*writer, object, event, Uuid::nil(), content, b);
    ASSERT_EQ(up.status, 200) << up.body << up.error;
    EXPECT_EQ(up.eventUuid, event.str());
    EXPECT_EQ(fileEvents(object), (std::vector<std::pair<std::string, int64_t>>{{event.str(), 1}}));
    testsupport::FetchResult got = download(b, *reader, event);
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.sha256, testsupport::sha256Hex(content));

    // Refused on the second as on the first: no write right, no rights at
    // all, a key nobody holds.
    EXPECT_EQ(uploadVersion(*reader, object, newUuid(), event, "x", b).status, 401);
    EXPECT_EQ(download(b, *outsider, event).status, 401);
    ProtocolClient forged(testsupport::ClientOptions{});
    forged.clientUuid = reader->clientUuid;
    forged.sessionKey = std::string(reader->sessionKey.size(), 'A');
    EXPECT_EQ(download(b, forged, event).status, 401);

    // A connection that ends takes its row with it.
    const std::string readerUuid = reader->clientUuid.str(), readerKey = reader->sessionKey;
    ProtocolClient gone(testsupport::ClientOptions{});
    gone.clientUuid = reader->clientUuid;
    gone.sessionKey = reader->sessionKey;
    reader->close();
    ASSERT_TRUE(within([&] { return sessionRows("a") == 3; })) << "the row of the closed session stays";
    EXPECT_EQ(download(b, gone, event).status, 401);
    EXPECT_EQ(sessionStatus(server->port(), *writer), 400);
}

// A process that ends without closing its connections leaves its rows,
// which count on the other process only until the dead one has missed a few
// rounds of its change loop; its next start, under the same name, removes
// them.
TEST_F(SharedSessionsTest, AProcessStartRemovesTheRowsItLeft) {
    auto onOther = loggedInOnOther(readerId);
    EXPECT_EQ(sessionRows("b"), 1u);
    EXPECT_EQ(sessionStatus(other->port(), *writer), 400);

    server->sendSignal(SIGKILL);
    ASSERT_TRUE(server->waitExit(5s).has_value());
    EXPECT_EQ(sessionRows("a"), 4u);
    // Its sessions count on the other process only while it could still be
    // alive: three rounds of the change loop and two seconds.
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(sessionStatus(other->port(), *writer), 400);
    while (sessionStatus(other->port(), *writer) == 400 && std::chrono::steady_clock::now() - killed < 15s)
        std::this_thread::sleep_for(200ms);
    const auto refusedAfter = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(sessionStatus(other->port(), *writer), 401);
    EXPECT_GT(refusedAfter, 2s);
    EXPECT_LT(refusedAfter, 3 * loopInterval + 2s + 2s);
    EXPECT_EQ(sessionRows("a"), 4u);  // the rows stay until the process starts again
    auto restarted = std::make_unique<ServerProcess>(*db, ServerSetup{.processName = "a"});
    ASSERT_TRUE(restarted->start());
    EXPECT_EQ(sessionRows("a"), 0u);
    EXPECT_EQ(sessionRows("b"), 1u);  // the other process's sessions stay
    for (uint16_t port : {restarted->port(), other->port()}) {
        EXPECT_EQ(sessionStatus(port, *writer), 401) << port;
        EXPECT_EQ(sessionStatus(port, *onOther), 400) << port;
    }
    server = std::move(restarted);
}

// Changes made through the first process reach a connection of the second:
// new and deleted rules, a demotion, a deactivated person, a deleted device.
TEST_F(SharedSessionsTest, AdministrativeChangesReachTheOtherProcess) {
    const uint64_t pia = createPerson("Pia", "Elsewhere", false);
    auto pias = loggedInOnOther(pia);
    const uint64_t ole = createPerson("Ole", "Elsewhere", true);
    auto oles = loggedInOnOther(ole);
    ASSERT_TRUE(oles->admin);

    // Granted on the first: the second's connection takes the rule into its
    // lists, so that its sync passes the events of the rule's objects.
    const uint64_t grantedId = createRule("granted elsewhere", {{pia, 3}});
    ASSERT_NE(grantedId, 0u);
    const std::string object = aw::addObjectInRule(*server, grantedId, adminId);
    auto syncsObject = [&] {
        const auto objects = aw::firstSync(*pias).objects;
        return std::find(objects.begin(), objects.end(), object) != objects.end();
    };
    auto seen = within(syncsObject);
    ASSERT_TRUE(seen);
    std::cout << "new rule applied on the other process after " << seen->count() << " ms" << std::endl;

    // Deleted on the first: gone from the second's connection.
    EXPECT_EQ(testsupport::ask(*admin, "rule", "DELETE", bj::object{{"id", grantedId}})["result"], "DELETE_OK");
    seen = within([&] { return aw::firstSync(*pias).rules.find("granted elsewhere") == std::string::npos; });
    EXPECT_TRUE(seen) << aw::firstSync(*pias).rules;

    // Demoted on the first: the second's session loses the right.
    EXPECT_EQ(testsupport::ask(*oles, "person", "RETRIEVE", bj::object{{"id", ole}})["result"], "RETRIEVE_OK");
    EXPECT_EQ(testsupport::ask(*admin, "person", "UPDATE",
                      bj::object{{"id", ole}, {"forename", "Ole"}, {"surname", "Elsewhere"}, {"active", 1}, {"admin", 0}})
                  ["result"],
              "UPDATE_OK");
    seen = within([&] {
        return testsupport::ask(*oles, "person", "RETRIEVE", bj::object{{"id", ole}})["result"] == "RETRIEVE_FAIL";
    });
    EXPECT_TRUE(seen);

    // Deactivated on the first, device deleted on the first: the second
    // closes the connections.
    const uint64_t piasDevice = aw::countRows(*server, "SELECT id FROM client WHERE uuid = ?", {pias->clientUuid});
    EXPECT_EQ(testsupport::ask(*admin, "client", "DELETE", bj::object{{"id", piasDevice}})["result"], "DELETE_OK");
    EXPECT_EQ(testsupport::ask(*admin, "person", "UPDATE",
                      bj::object{{"id", ole}, {"forename", "Ole"}, {"surname", "Elsewhere"}, {"active", 0}, {"admin", 0}})
                  ["result"],
              "UPDATE_OK");
    for (ProtocolClient* c : {pias.get(), oles.get()}) {
        auto [text, err] = c->readAny(2 * loopInterval + 3s);
        while (!err && c->closeCode() == 0) std::tie(text, err) = c->readAny(2 * loopInterval + 3s);
        EXPECT_EQ(c->closeCode(), 1008) << text;
    }
    EXPECT_TRUE(within([&] { return sessionRows("b") == 0; }));
    EXPECT_TRUE(waitForLog("webServer", "closing session of deleted device", 1s));
    EXPECT_TRUE(waitForLog("webServer", "closing session of deactivated person", 1s));
}

}  // namespace
}  // namespace duvaza::transfer_test
