// The TLS connections of the real server: what was received but not yet
// read is served without waiting for more, and connections that stall are
// closed by the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/server_process.h"
#include "support/testdb.h"

namespace duvaza {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::TestDb;

// A blocking connection to 127.0.0.1 whose reads give up after a time.
class RawConn {
public:
    explicit RawConn(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConn() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    bool handshake() {
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }
    bool write(const std::string& s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) > 0; }

    // Whether the server ends the connection within the time: the end of
    // the stream, a reset, or a TLS end all count.
    bool closedByServerWithin(std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            if (!ssl_) {
                if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
                continue;
            }
            if (SSL_read(ssl_, buf, sizeof buf) <= 0) {
                ERR_clear_error();
                return true;
            }
        }
        return false;
    }

    // Reads until text holds n answers' status lines or the time is up.
    std::string readUntilCount(const std::string& needle, int n, std::chrono::seconds limit) {
        std::string text;
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        auto count = [&] {
            int c = 0;
            for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++c;
            return c;
        };
        while (count() < n && std::chrono::steady_clock::now() < until) {
            if (SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0) continue;
            }
            int r = SSL_read(ssl_, buf, sizeof buf);
            if (r <= 0) break;
            text.append(buf, static_cast<size_t>(r));
        }
        return text;
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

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
    RawConn c(server_->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.handshake());
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string last = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.write(i < 3 ? request : last));
    std::string answers = c.readUntilCount("HTTP/1.1 200 OK", 4, 10s);
    int seen = 0;
    for (size_t at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1))
        ++seen;
    EXPECT_EQ(seen, 4) << answers.substr(0, 300);
}

// A peer that never says hello, and one that never finishes its request
// header, lose their connections (after the 5-second header time-out).
TEST_F(ConnectionTest, StalledConnectionsAreClosed) {
    RawConn silent(server_->port());
    RawConn halfHeader(server_->port());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(halfHeader.connected());
    ASSERT_TRUE(halfHeader.handshake());
    ASSERT_TRUE(halfHeader.write("GET /index.html HTTP/1.1\r\nHost: local"));
    EXPECT_TRUE(silent.closedByServerWithin(30s));
    EXPECT_TRUE(halfHeader.closedByServerWithin(30s));
}

}  // namespace
}  // namespace duvaza
