// A load balancer listed in "proxyFrom" names the client it relays in a
// PROXY header, and the server then treats the connection as the client's:
// here "/metrics", which answers only the listed addresses, shows whose
// address counted. Peers not listed cannot name anyone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/testdb.h"
#include "support/tls_client.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

std::string proxyHeader(bool local, uint8_t family, const std::string& addresses) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += static_cast<char>(local ? 0x20 : 0x21);
    h += static_cast<char>(family);
    h += static_cast<char>(addresses.size() >> 8);
    h += static_cast<char>(addresses.size() & 0xFF);
    return h + addresses;
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// The status of GET /metrics over a connection from bindAddress that sends
// `before` ahead of its handshake; 0 when the server ends the connection.
int metricsStatus(uint16_t port, const std::string& bindAddress, const std::string& before) {
    TlsConn conn;
    std::string error;
    conn.before = before;
    if (!conn.open(port, 5s, error, {}, bindAddress)) return 0;
    if (!conn.write("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", error)) return 0;
    while (conn.buf.size() < 12 && conn.fill(error)) {
    }
    if (conn.buf.rfind("HTTP/1.1 ", 0) != 0 || conn.buf.size() < 12) return 0;
    return std::stoi(conn.buf.substr(9, 3));
}

TEST(ProxyHeaderE2eTest, ListedBalancersNameTheClient) {
    TestDb db;
    ServerProcess server(db, {.proxyFrom = {"127.0.0.1"}, .metricsAllow = std::vector<std::string>{"10.1.2.3", "2001:db8::1"}});
    ASSERT_TRUE(server.start());
    const std::string v4 = bytes({10, 1, 2, 3, 127, 0, 0, 1, 0x30, 0x39, 0x20, 0xFB});
    const std::string v4Other = bytes({10, 9, 9, 9, 127, 0, 0, 1, 0x30, 0x39, 0x20, 0xFB});
    std::string v6 = bytes({0x20, 0x01, 0x0d, 0xb8});
    v6 += std::string(11, '\0') + bytes({1}) + std::string(15, '\0') + bytes({1, 0x30, 0x39, 0x20, 0xFB});
    std::string badVersion = proxyHeader(false, 0x11, v4);
    badVersion[12] = 0x11;

    struct Case {
        const char* name;
        std::string from;
        std::string before;
        int status;
    };
    const std::vector<Case> cases = {
        {"the balancer names a listed IPv4 client", "127.0.0.1", proxyHeader(false, 0x11, v4), 200},
        {"the balancer names a listed IPv6 client", "127.0.0.1", proxyHeader(false, 0x21, v6), 200},
        {"the balancer names a client not listed", "127.0.0.1", proxyHeader(false, 0x11, v4Other), 403},
        {"the balancer's own connection (LOCAL)", "127.0.0.1", proxyHeader(true, 0x00, ""), 403},
        {"the balancer without a header", "127.0.0.1", "", 403},
        {"a broken header", "127.0.0.1", badVersion, 0},
        {"a peer not listed cannot name anyone", "127.0.0.2", proxyHeader(false, 0x11, v4), 0},
        {"a peer not listed, without a header", "127.0.0.2", "", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(metricsStatus(server.port(), c.from, c.before), c.status);
    }
    // A header that never comes whole ends the connection after the read
    // time of a request's header (5 s).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string part = proxyHeader(false, 0x11, v4).substr(0, 10);
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    const auto start = std::chrono::steady_clock::now();
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server should have closed the connection";
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GT(waited, 4s);
    EXPECT_LT(waited, 10s);
    ::close(fd);
    // The server is still there for everyone.
    EXPECT_EQ(metricsStatus(server.port(), "127.0.0.1", proxyHeader(false, 0x11, v4)), 200);
}

}  // namespace
