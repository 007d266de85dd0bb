// The real server with a list of database servers: it starts on the first
// one that answers, and when the one it uses breaks, the next request works
// on the next server without a restart.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/metrics_text.h"
#include "support/session_fixture.h"
#include "support/tcp_relay.h"
#include "support/tls_client.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;

// The server under test gets its list of database servers from the case;
// the harness (people, devices) works on the database directly.
class ServerFailoverTest : public SessionTest {
protected:
    ServerSetup setup() override {
        relay = std::make_unique<TcpRelay>(static_cast<uint16_t>(serverSettings().port));
        ServerSetup s;
        const duvaza::db::Endpoint direct{serverSettings().host, serverSettings().port};
        if (firstDoesNotAnswer) s.dbHosts = {{"127.0.0.1", freePort()}, direct};
        else s.dbHosts = {{"127.0.0.1", relay->port()}, direct};
        return s;
    }

    // A request that reads and one that writes, by an administrator.
    void requestsWork(ProtocolClient& admin, const std::string& groupName) {
        auto [read, rerr] = admin.request("person", "RETRIEVE", bj::object{});
        ASSERT_FALSE(rerr) << rerr.message();
        EXPECT_EQ(read["result"], "RETRIEVE_OK") << bj::serialize(read);
        auto [write, werr] = admin.request("group", "CREATE", bj::object{{"name", groupName}});
        ASSERT_FALSE(werr) << werr.message();
        EXPECT_EQ(write["result"], "CREATE_OK") << bj::serialize(write);
        EXPECT_EQ(server->query("SELECT id FROM `group` WHERE name = ?", {groupName}).size(), 1u);
    }

    // Kills every connection to the test database, from one that uses none.
    void killAll() {
        const ServerSettings s = serverSettings();
        auto admin = std::make_shared<duvaza::db::Pool>(duvaza::db::Options{s.host, s.port, "", s.user, s.pass});
        auto [rows, err] = admin->query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ?", {db->name()});
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(rows.empty());
        for (const auto& row : rows) {
            auto [r, kerr] = admin->exec("KILL CONNECTION ?", {row[0].u64()});
            EXPECT_FALSE(kerr) << kerr.message();
        }
        admin->close();
    }

    bool firstDoesNotAnswer = false;
    std::unique_ptr<TcpRelay> relay;
};

class PassedOverTest : public ServerFailoverTest {
protected:
    PassedOverTest() { firstDoesNotAnswer = true; }
};

TEST_F(PassedOverTest, AFirstServerThatDoesNotAnswerIsPassedOver) {
    auto admin = adminClient();
    requestsWork(*admin, "passed over");
    EXPECT_EQ(httpsGet(server->port(), "/healthz").status, 200);
}

TEST_F(ServerFailoverTest, RequestsGoOnOnTheNextServerWhenTheFirstBreaks) {
    // One case per server process: the first one's connections are gone
    // after either.
    auto admin = adminClient();
    requestsWork(*admin, "before");
    ASSERT_GE(relay->accepted(), 1u);
    const pid_t pid = server->pid();

    relay->stop();
    requestsWork(*admin, "after the server went away");
    EXPECT_EQ(httpsGet(server->port(), "/healthz").status, 200);
    EXPECT_EQ(server->pid(), pid);
    EXPECT_TRUE(server->running());
}

TEST_F(ServerFailoverTest, RequestsGoOnOnTheNextServerWhenTheConnectionsAreKilled) {
    auto admin = adminClient();
    requestsWork(*admin, "before");
    const uint64_t relayed = relay->accepted();
    ASSERT_GE(relayed, 1u);

    killAll();
    ASSERT_FALSE(HasFatalFailure());
    requestsWork(*admin, "after the connections were killed");
    EXPECT_EQ(httpsGet(server->port(), "/healthz").status, 200);
    // The first server still answers, but new connections went to the next.
    EXPECT_EQ(relay->accepted(), relayed);
    EXPECT_TRUE(server->running());
    // The transactions that met a broken connection started over.
    auto [m, err] = scrapeMetrics(server->port());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(m.sum("duvaza_requests_total", {{"result", "FAIL"}}), 0);
}

}  // namespace
