// The TLS connections of the real server: what was received but not yet
// read is served without waiting for more, and connections that stall are
// closed by the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/testdb.h"
#include "support/tls_client.h"

namespace duvaza {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::TestDb;
using testsupport::TlsConn;

// Whether the server ends a plain TCP connection to it, on which nothing
// is sent, within the time.
bool silentConnectionClosedWithin(uint16_t port, std::chrono::seconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool closed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char c;
        closed = ::poll(&p, 1, static_cast<int>(limit.count() * 1000)) == 1 && ::recv(fd, &c, 1, 0) <= 0;
    }
    ::close(fd);
    return closed;
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(db_);
        ASSERT_TRUE(server_->start());
    }
    TestDb db_;
    std::unique_ptr<ServerProcess> server_;
};

// Requests sent back to back in separate TLS records arrive together; the
// server reads ahead, and answers the later ones from what it has already
// received instead of waiting for the socket, where nothing more comes.
TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredFromWhatHasArrived) {
    TlsConn c;
    std::string err;
    ASSERT_TRUE(c.open(server_->port(), 10s, err)) << err;
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string last = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.write(i < 3 ? request : last, err)) << err;
    auto answers = [&] {
        int n = 0;
        for (size_t at = c.buf.find("HTTP/1.1 200 OK"); at != std::string::npos; at = c.buf.find("HTTP/1.1 200 OK", at + 1))
            ++n;
        return n;
    };
    // A server that waits for more gives no fourth answer; the read then
    // gives up after the time-out given to open().
    while (answers() < 4 && c.fill(err)) {
    }
    EXPECT_EQ(answers(), 4) << err << "\n" << c.buf.substr(0, 300);
}

// A peer that never says hello, and one that never finishes its request
// header, lose their connections (after the 5-second header time-out).
TEST_F(ConnectionTest, StalledConnectionsAreClosed) {
    TlsConn halfHeader;
    std::string err;
    ASSERT_TRUE(halfHeader.open(server_->port(), 30s, err)) << err;
    ASSERT_TRUE(halfHeader.write("GET /index.html HTTP/1.1\r\nHost: local", err)) << err;
    EXPECT_TRUE(silentConnectionClosedWithin(server_->port(), 30s));
    // The end of the stream, not the client's own time-out.
    halfHeader.resetEnds = true;
    while (halfHeader.fill(err)) {
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(halfHeader.buf, "");
}


// Connections that are just being upgraded to WebSockets when the server
// stops: their streams have moved into the WebSocket layer, and the
// shutdown closes them there instead of touching what was left behind.
TEST_F(ConnectionTest, StopDuringWebSocketUpgradesEndsCleanly) {
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::vector<std::unique_ptr<TlsConn>> conns;
    for (int i = 0; i < 40; ++i) {
        auto c = std::make_unique<TlsConn>();
        std::string err;
        ASSERT_TRUE(c->open(server_->port(), 5s, err)) << err;
        conns.push_back(std::move(c));
    }
    std::string err;
    for (auto& c : conns) ASSERT_TRUE(c->write(upgrade, err)) << err;
    server_->sendSignal(SIGINT);
    auto code = server_->waitExit(5s);
    ASSERT_TRUE(code.has_value()) << "still running 5 s after SIGINT";
    EXPECT_EQ(*code, 0) << server_->stderrText();
}


// Beyond its bound, a new connection from the same address is closed at
// once; a connection that ends makes room again.
TEST(ConnectionLimitTest, AnAddressHoldsNoMoreThanItsConnections) {
    TestDb db;
    ServerProcess server(db, {.limits = {{"maxConnectionsPerAddress", 3}}});
    ASSERT_TRUE(server.start());
    // start() itself made a connection to see the server ready: wait until it is gone.
    auto opens = [&] {
        auto c = std::make_unique<TlsConn>();
        std::string err;
        return c->open(server.port(), 2s, err) ? std::move(c) : nullptr;
    };
    std::vector<std::unique_ptr<TlsConn>> held;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (held.size() < 3 && std::chrono::steady_clock::now() < until) {
        if (auto c = opens()) held.push_back(std::move(c));
    }
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(opens(), nullptr);
    held.pop_back();
    std::unique_ptr<TlsConn> again;
    for (int i = 0; i < 50 && !again; ++i) {
        again = opens();
        if (!again) std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(opens(), nullptr);
}

}  // namespace
}  // namespace duvaza
