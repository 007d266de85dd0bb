#pragma once
// End-to-end tests of what scripts/cluster.sh runs: three Galera nodes (n1,
// n2, n3), two server processes sharing one file store (a prefers n1, b
// prefers n2) and haproxy in front of both. The fixture learns what runs
// from "scripts/cluster.sh status" (the cluster of $DURIDA_CLUSTER_DIR,
// default var/cluster/), starts again whatever an earlier test left ended,
// logs the first administrator in on process a and makes people, devices
// and rules through that administrator's requests: the tests reach the
// cluster only the way clients and the console do.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/protocol_client.h"
#include "types/error.h"
#include "types/uuid.h"

namespace clustertest {

namespace bj = boost::json;
using testsupport::ProtocolClient;

// A server process or a database node as the status lists it.
struct Member {
    uint16_t port = 0;
    pid_t pid = 0;
};

// The lines of "scripts/cluster.sh status".
struct ClusterState {
    uint16_t balancer = 0;
    std::map<std::string, Member> servers;  // "a", "b"
    std::map<std::string, Member> nodes;    // "n1", "n2", "n3"
    std::string filesDir;
    std::string admin;  // the first administrator's connection string
};

duvaza::Res<ClusterState> parseStatus(const std::string& text);

// The cluster's folder: $DURIDA_CLUSTER_DIR, or var/cluster/ of the sources.
std::string clusterDir();

// Runs scripts/cluster.sh with the arguments on the cluster's folder.
::testing::AssertionResult runClusterScript(const std::vector<std::string>& args, std::chrono::seconds timeout,
                                            std::string& output);

// A new device of a person, not yet registered.
struct Device {
    duvaza::Uuid uuid;
    std::string token;
};

// Whether the process runs (a zombie that nobody reaped does not).
bool alive(pid_t pid);

// The time from start to now, in milliseconds.
int64_t msSince(std::chrono::steady_clock::time_point start);

// A line of figures for the test's output ("[ cluster  ] what").
void report(const std::string& what);

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Reads the status again (process ids change with a start).
    ::testing::AssertionResult readStatus();
    // Starts the node or server process again that has ended.
    ::testing::AssertionResult restart(const std::string& name);

    uint16_t portOf(const std::string& server) const { return cluster.servers.at(server).port; }
    std::unique_ptr<ProtocolClient> connectTo(uint16_t port);
    // A person made by the administrator (the surname made unique to this run).
    uint64_t createPerson(const std::string& forename, const std::string& surname, bool admin);
    Device createDevice(uint64_t personId);
    // A new device of the person, registered and logged in through the port.
    std::unique_ptr<ProtocolClient> loggedIn(uint64_t personId, uint16_t port);
    // The change loop's interval, as the configuration holds it.
    std::chrono::milliseconds changeInterval();
    // The name with a tag of this test, so that repeated runs on one
    // cluster make no names twice.
    std::string unique(const std::string& name) const;

    ClusterState cluster;
    std::unique_ptr<ProtocolClient> admin;  // the first administrator, logged in on a
    int devices = 0;
    int testNumber = 0;  // in this run
};

}  // namespace clustertest
