// "/metrics" of each process of the cluster: the whole text reads strictly,
// and a process counts the requests it answered, the other one none of
// them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "support/metrics_text.h"
#include "support/sync_client.h"

namespace clustertest {
namespace {

using testsupport::MetricsText;
using testsupport::text;
using Labels = std::map<std::string, std::string>;

class ClusterMetricsTest : public ClusterTest {
protected:
    // Scrapes /metrics of a and then b; a failed scrape is recorded as a non-fatal failure and
    // still leaves an entry for that server, so the later at() lookups find both keys.
    std::map<std::string, MetricsText> scrapeBoth() {
        std::map<std::string, MetricsText> out;
        for (const char* server : {"a", "b"}) {
            auto [m, err] = testsupport::scrapeMetrics(portOf(server));
            EXPECT_FALSE(err) << server << ": " << err.message();
            out[server] = std::move(m);
        }
        return out;
    }
};

TEST_F(ClusterMetricsTest, EachProcessCountsTheRequestsItAnswered) {
    const uint64_t person = createPerson("Mona", "Metered", false);
    std::map<std::string, std::unique_ptr<ProtocolClient>> members;
    // The same person gets a separate device logged in on each process, so each request below
    // reaches exactly the process named in its case.
    for (const char* server : {"a", "b"}) members[server] = loggedIn(person, portOf(server));
    ASSERT_FALSE(HasFailure());

    struct Case {
        std::string server;
        std::string resource, action;
        bj::value payload;
        std::string result;  // as the client gets it, after the action
    };
    const std::vector<Case> requests = {
        {"b", "keepAlive", "PING", nullptr, "OK"},
        {"b", "keepAlive", "PING", nullptr, "OK"},
        {"b", "sync", "EXEC", bj::object{{"syncDate", 0}}, "OK"},
        {"b", "person", "RETRIEVE", bj::object{{"list", true}}, "FAIL"},  // not an administrator
        {"a", "keepAlive", "PING", nullptr, "OK"},
        {"a", "group", "RETRIEVE", bj::object{{"list", true}}, "FAIL"},
    };
    // Taken after the logins, so the login requests fall outside the difference between the two
    // scrapes.
    const auto before = scrapeBoth();
    std::map<std::string, std::map<Labels, double>> expected;
    for (const auto& r : requests) {
        bj::object res = testsupport::ask(*members[r.server], r.resource, r.action, r.payload);
        // The client sees the action and the outcome joined, for example "PING" and "OK" give
        // "PING_OK".
        ASSERT_EQ(text(res["result"]), r.action + "_" + r.result) << bj::serialize(res);
        // Failed answers are counted too; b ends with {keepAlive, PING, OK} at 2 and every other
        // combination at 1.
        expected[r.server][{{"resource", r.resource}, {"action", r.action}, {"result", r.result}}] += 1;
    }
    const auto after = scrapeBoth();

    for (const char* server : {"a", "b"}) {
        SCOPED_TRACE(server);
        // Only the growth between the scrapes is compared, and it must match exactly, so any
        // request counted on the process that did not answer it fails here.
        EXPECT_EQ(testsupport::grownSeries(before.at(server), after.at(server), "duvaza_requests_total"),
                  expected[server]);
        // The device logged in on this process keeps at least one session open on it.
        EXPECT_GE(after.at(server).value("duvaza_sessions_logged_in").value_or(0), 1);
    }
}

}  // namespace
}  // namespace clustertest
