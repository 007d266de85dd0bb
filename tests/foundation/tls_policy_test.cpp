// What the listener accepts in a TLS handshake: TLS 1.3, and TLS 1.2 only
// with ECDHE key exchange and AEAD ciphers, chosen in the server's order.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/server_process.h"
#include "support/testdb.h"
#include "support/tls_client.h"

namespace duvaza {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::TestDb;
using testsupport::TlsConn;
using testsupport::TlsOffer;

class TlsPolicyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db_ = std::make_unique<TestDb>();
        server_ = std::make_unique<ServerProcess>(*db_);
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite() {
        server_.reset();
        db_.reset();
    }
    static std::unique_ptr<TestDb> db_;
    static std::unique_ptr<ServerProcess> server_;
};
std::unique_ptr<TestDb> TlsPolicyTest::db_;
std::unique_ptr<ServerProcess> TlsPolicyTest::server_;

struct OfferCase {
    const char* name;
    TlsOffer offer;
    const char* expectVersion;  // nullptr: the handshake must fail
    const char* expectCipher;   // nullptr: any
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class TlsOfferTest : public TlsPolicyTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(TlsOfferTest, HandshakeOutcome) {
    const OfferCase& c = GetParam();
    TlsConn conn;
    std::string error;
    const bool ok = conn.open(server_->port(), 3s, error, c.offer);
    if (!c.expectVersion) {
        EXPECT_FALSE(ok) << "accepted " << conn.version() << " " << conn.cipher();
        return;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(conn.version(), c.expectVersion);
    if (c.expectCipher) {
        EXPECT_EQ(conn.cipher(), c.expectCipher);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, TlsOfferTest,
    ::testing::Values(
        OfferCase{"Tls13", {TLS1_3_VERSION, TLS1_3_VERSION, ""}, "TLSv1.3", nullptr},
        OfferCase{"Tls12Gcm", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"}, "TLSv1.2",
                  "ECDHE-ECDSA-AES256-GCM-SHA384"},
        OfferCase{"Tls12ChaCha", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}, "TLSv1.2",
                  "ECDHE-ECDSA-CHACHA20-POLY1305"},
        // The client prefers ChaCha20; the server's own order comes first.
        OfferCase{"Tls12ServerOrder",
                  {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"},
                  "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        OfferCase{"Tls12CbcSha1", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"}, nullptr, nullptr},
        OfferCase{"Tls12CbcSha384", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384"}, nullptr, nullptr},
        OfferCase{"Tls12NoForwardSecrecy", {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256"}, nullptr, nullptr},
        OfferCase{"Tls11", {TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0"}, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace duvaza
