// Parts of the cluster that fail: the database node a process uses is
// killed, a server process is killed, every node stops answering. Each
// case brings what it broke back before it ends; how long the cluster took
// to answer again goes to the test's output.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "support/sync_client.h"
#include "support/tls_client.h"

namespace clustertest {
namespace {

using namespace std::chrono_literals;
using duvaza::Error;
using duvaza::Uuid;
using testsupport::ask;
using testsupport::text;

// Kills the process and waits until it is gone.
::testing::AssertionResult killAndWait(pid_t pid) {
    if (::kill(pid, SIGKILL) != 0) return ::testing::AssertionFailure() << "cannot kill " << pid;
    const auto start = std::chrono::steady_clock::now();
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() - start > 10s)
            return ::testing::AssertionFailure() << pid << " still runs after SIGKILL";
        std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionSuccess();
}

// Polls /healthz of the port until it answers the status; whether it did.
bool healthBecomes(uint16_t port, int status, std::chrono::milliseconds within, int64_t& tookMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        testsupport::HttpResponse r = testsupport::httpsRequest(port, "GET", "/healthz", {}, {}, 3s);
        tookMs = msSince(start);
        if (r.status == status) return true;
        if (std::chrono::steady_clock::now() - start > within) return false;
        std::this_thread::sleep_for(50ms);
    }
}

class ClusterOutageTest : public ClusterTest {};

// The node a uses is killed: a's clients get answers again without a
// restart of a, and everything committed before is there.
TEST_F(ClusterOutageTest, ProcessGoesOnWhenItsDatabaseNodeIsKilled) {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back(unique("committed") + " " + std::to_string(i));
        bj::object made = ask(*admin, "group", "CREATE", bj::object{{"name", names.back()}});
        ASSERT_EQ(text(made["result"]), "CREATE_OK") << bj::serialize(made);
    }
    const pid_t server = cluster.servers.at("a").pid;

    ASSERT_TRUE(killAndWait(cluster.nodes.at("n1").pid));
    const auto killed = std::chrono::steady_clock::now();
    bj::object read;
    do {
        read = ask(*admin, "group", "RETRIEVE", bj::object{{"byString", unique("committed")}});
        if (read.empty()) break;  // the connection to a broke: the test has failed
    } while (text(read["result"]) != "RETRIEVE_OK" && msSince(killed) < 60000);
    report("a answers again after its node was killed: " + std::to_string(msSince(killed)) + " ms");
    ASSERT_EQ(text(read["result"]), "RETRIEVE_OK") << bj::serialize(read);

    std::vector<std::string> found;
    for (const auto& g : read["payload"].at("groups").as_array()) found.push_back(text(g.at("name")));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
    bj::object written = ask(*admin, "group", "CREATE", bj::object{{"name", unique("written after")}});
    EXPECT_EQ(text(written["result"]), "CREATE_OK") << bj::serialize(written);
    EXPECT_EQ(testsupport::httpsGet(portOf("a"), "/healthz").status, 200);
    EXPECT_TRUE(alive(server));
    EXPECT_EQ(cluster.servers.at("a").pid, server);

    ASSERT_TRUE(restart("n1"));
}

// a is killed: its clients, connected through the balancer, connect
// again, log in on b and sync on from where they were.
TEST_F(ClusterOutageTest, ClientsOfAKilledProcessGoOnThroughTheBalancer) {
    constexpr int count = 4;
    const uint64_t person = createPerson("Bea", "Balanced", false);
    const std::string ruleName = unique("balanced");
    ASSERT_NE(testsupport::createRule(*admin, ruleName, {{person, 7}}), 0u);
    struct Client {
        std::unique_ptr<ProtocolClient> conn;
        Uuid device;
        std::string secret;
        int64_t syncDate = 0;
    };
    // Round robin: consecutive connections alternate between a and b.
    std::vector<Client> clients(count);
    for (auto& c : clients) {
        c.conn = loggedIn(person, cluster.balancer);
        c.device = c.conn->clientUuid;
        c.secret = c.conn->secret;
    }
    auto writer = loggedIn(person, portOf("b"));
    ASSERT_FALSE(HasFailure());
    testsupport::nextSecond();
    int64_t writerDate = 0;
    const Uuid rule = testsupport::syncAll(*writer, writerDate).ruleNamed(ruleName);
    ASSERT_FALSE(rule.isNil());
    for (auto& c : clients) testsupport::syncAll(*c.conn, c.syncDate);

    ASSERT_TRUE(killAndWait(cluster.servers.at("a").pid));
    const auto killed = std::chrono::steady_clock::now();
    const Uuid object = testsupport::createObject(*writer, writerDate, {rule}, "url");

    int lost = 0;
    for (auto& c : clients) {
        auto [pong, err] = c.conn->request("keepAlive", "PING", nullptr);
        if (!err) {
            EXPECT_EQ(text(pong["result"]), "PING_OK");
            continue;
        }
        ++lost;
        // Until the balancer has seen that a is gone it may still send a
        // new connection there.
        Error again("not tried");
        while (again && msSince(killed) < 30000) {
            testsupport::ClientOptions o;
            o.port = cluster.balancer;
            c.conn = std::make_unique<ProtocolClient>(o);
            again = c.conn->connect();
            if (!again) again = c.conn->login(c.device, c.secret);
            if (again) std::this_thread::sleep_for(200ms);
        }
        ASSERT_FALSE(again) << again.message();
    }
    report("clients of a logged in again through the balancer: " + std::to_string(msSince(killed)) + " ms");
    EXPECT_GE(lost, 1) << "no client had reached a";

    testsupport::nextSecond();
    for (auto& c : clients) {
        testsupport::Synced s = testsupport::syncAll(*c.conn, c.syncDate);
        EXPECT_EQ(s.eventTypes(object), (std::vector<std::string>{"object CREATED", "rule ADDED"}));
    }
    ASSERT_TRUE(restart("a"));
}

// Every node stops (SIGSTOP): both processes answer /healthz with 503
// while none answers, and 200 again once they go on.
TEST_F(ClusterOutageTest, HealthzFollowsTheWholeCluster) {
    for (const char* server : {"a", "b"}) ASSERT_EQ(testsupport::httpsGet(portOf(server), "/healthz").status, 200);
    // The nodes go on whatever happens; stopped for longer than a few
    // seconds they would take each other for gone.
    struct Resume {
        const ClusterState& cluster;
        ~Resume() {
            for (const auto& [name, m] : cluster.nodes) ::kill(m.pid, SIGCONT);
        }
    };
    {
        Resume resume{cluster};
        for (const auto& [name, m] : cluster.nodes) ASSERT_EQ(::kill(m.pid, SIGSTOP), 0) << name;
        for (const char* server : {"a", "b"}) {
            int64_t took = 0;
            EXPECT_TRUE(healthBecomes(portOf(server), 503, 2500ms, took)) << server;
            report(std::string(server) + " answered 503 with every node stopped: " + std::to_string(took) + " ms");
        }
    }
    for (const char* server : {"a", "b"}) {
        int64_t took = 0;
        EXPECT_TRUE(healthBecomes(portOf(server), 200, 30s, took)) << server;
        report(std::string(server) + " answered 200 again: " + std::to_string(took) + " ms");
    }
    bj::object written = ask(*admin, "group", "CREATE", bj::object{{"name", unique("after the stop")}});
    EXPECT_EQ(text(written["result"]), "CREATE_OK") << bj::serialize(written);
}

}  // namespace
}  // namespace clustertest
