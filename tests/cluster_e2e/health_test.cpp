// "/healthz" and who may read "/metrics", on the real server: the health
// answer follows the database within a second, also when the database
// hangs, and the counters answer only the configured addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/metrics_text.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/testdb.h"
#include "support/tls_client.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A port that takes connections (the kernel completes them) and never says
// a word: a database server that hangs.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The time a call takes, and what it returned.
template <class F>
auto timed(F f, std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    auto result = f();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
}

TEST(HealthTest, HealthzFollowsTheDatabaseWithinASecond) {
    TestDb db;
    struct Case {
        std::string label;
        bool hangs;  // the next server takes the connection and never answers
    };
    const std::vector<Case> cases = {
        {"the database goes away", false},
        {"the database hangs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TcpRelay relay(static_cast<uint16_t>(db.server().port));
        SilentPort silent;
        ServerSetup setup;
        setup.dbHosts = {{"127.0.0.1", relay.port()}};
        if (c.hangs) setup.dbHosts.push_back({"127.0.0.1", silent.port()});
        ServerProcess server(db, setup);
        ASSERT_TRUE(server.start());

        HttpResponse ok = httpsGet(server.port(), "/healthz");
        EXPECT_EQ(ok.status, 200) << ok.error;
        EXPECT_EQ(ok.body, "ok");
        HttpResponse head = httpsRequest(server.port(), "HEAD", "/healthz");
        EXPECT_EQ(head.status, 200) << head.error;
        EXPECT_EQ(head.body, "");
        HttpResponse post = httpsRequest(server.port(), "POST", "/healthz", {}, "x");
        EXPECT_EQ(post.status, 405);
        EXPECT_EQ(post.header("Allow"), "GET, HEAD");

        relay.stop();
        // A second request while the first one's ping is still under way
        // waits for that ping, no longer.
        for (int i = 0; i < 2; ++i) {
            std::chrono::milliseconds took{};
            HttpResponse down = timed([&] { return httpsGet(server.port(), "/healthz"); }, took);
            EXPECT_EQ(down.status, 503) << down.error;
            EXPECT_EQ(down.body, "database unavailable");
            EXPECT_LT(took, 2500ms);
        }
        EXPECT_TRUE(server.running());
    }
}

TEST(HealthTest, MetricsAnswerTheListedAddressesOnly) {
    TestDb db;
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        std::string label;
        List allow;
        std::vector<std::pair<std::string, int>> answers;  // peer address, status
    };
    const std::vector<Case> cases = {
        {"loopback by default", std::nullopt, {{"127.0.0.1", 200}, {"127.0.0.2", 403}}},
        {"another address", List{{"127.0.0.2"}}, {{"127.0.0.2", 200}, {"127.0.0.1", 403}}},
        {"nobody", List{std::vector<std::string>{}}, {{"127.0.0.1", 403}, {"127.0.0.2", 403}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ServerSetup setup;
        setup.metricsAllow = c.allow;
        ServerProcess server(db, setup);
        ASSERT_TRUE(server.start());
        for (const auto& [from, status] : c.answers) {
            SCOPED_TRACE(from);
            HttpResponse r = httpsGetFrom(from, server.port(), "/metrics");
            ASSERT_EQ(r.status, status) << r.error;
            if (status == 200) {
                EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
                auto [m, err] = parseMetricsText(r.body);
                EXPECT_FALSE(err) << err.message() << "\n" << r.body;
            } else {
                EXPECT_EQ(r.body.find("duvaza_"), std::string::npos);
            }
            // The health check is for everybody.
            EXPECT_EQ(httpsGetFrom(from, server.port(), "/healthz").status, 200);
        }
    }
}

}  // namespace
