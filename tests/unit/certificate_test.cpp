#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificate/certificate.h"
#include "config/config.h"
#include "crypt/crypt.h"
#include "crypt/keys.h"
#include "unit/temp_dir.h"

namespace duvaza {
namespace {

using testsupport::currentUmask;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

CertPtr loadCert(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) return nullptr;
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

crypt::PkeyPtr loadKey(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) return nullptr;
    return crypt::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The subject alternative names as "DNS:name" and "IP:address".
std::vector<std::string> altNames(X509* cert) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                               ASN1_STRING_length(gn->d.dNSName)));
        } else if (gn->type == GEN_IPADD) {
            int len = ASN1_STRING_length(gn->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), text, sizeof text);
            out.push_back("IP" + std::to_string(len) + ":" + text);
        } else {
            out.push_back("other");
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

bool extensionCritical(X509* cert, int nid) {
    int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

// Points the configuration at two files in a fresh directory.
class CheckCreateTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = config::File.WebServer;
        config::File.WebServer.Cert = cert_;
        config::File.WebServer.Key = key_;
    }
    void TearDown() override { config::File.WebServer = saved_; }

    TempDir dir_;
    const std::string cert_ = dir_.file("server.crt");
    const std::string key_ = dir_.file("server.key");
    config::WebServerConfig saved_;
};

TEST_F(CheckCreateTest, CreatesBothFilesWhenNeitherExists) {
    const time_t before = std::time(nullptr);
    ASSERT_FALSE(certificate::CheckCreate());
    const time_t after = std::time(nullptr);

    EXPECT_EQ(modeOf(key_), 0600);
    EXPECT_EQ(modeOf(cert_), 0666 & ~currentUmask());
    std::string certText = readFile(cert_);
    EXPECT_EQ(certText.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(readFile(key_).rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);

    CertPtr cert = loadCert(cert_);
    ASSERT_TRUE(cert);
    crypt::PkeyPtr key = loadKey(key_);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    // Self-signed: issuer = subject, verified by its own key.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);

    X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    char org[128] = {};
    X509_NAME_get_text_by_NID(subject, NID_organizationName, org, sizeof org);
    EXPECT_STREQ(org, "Generic organization");

    int days = -1, secs = -1;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 36500);
    EXPECT_EQ(secs, 0);
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr), 0);
    time_t t = before - 1;
    EXPECT_GE(X509_cmp_time(X509_get0_notBefore(cert.get()), &t), 0);
    t = after + 1;
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), &t), 0);

    EXPECT_EQ(altNames(cert.get()), std::vector<std::string>{std::string("DNS:") + certificate::localHostName});
    EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_TRUE(extensionCritical(cert.get(), NID_key_usage));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t(XKU_SSL_SERVER));
    EXPECT_TRUE(extensionCritical(cert.get(), NID_basic_constraints));
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);

    // A second start finds both and uses them as they are.
    ASSERT_FALSE(certificate::CheckCreate());
    EXPECT_EQ(readFile(cert_), certText);
}

TEST_F(CheckCreateTest, LeavesExistingFilesUntouched) {
    writeFile(cert_, "an expired certificate");
    writeFile(key_, "a key of another certificate");
    EXPECT_FALSE(certificate::CheckCreate());
    EXPECT_EQ(readFile(cert_), "an expired certificate");
    EXPECT_EQ(readFile(key_), "a key of another certificate");
}

TEST_F(CheckCreateTest, FailsNamingTheMissingFile) {
    struct Case {
        std::string present, missing, error;
    };
    const std::vector<Case> cases = {
        {cert_, key_, "certificate key file '" + key_ + "' is missing"},
        {key_, cert_, "certificate file '" + cert_ + "' is missing"},
    };
    for (const auto& c : cases) {
        writeFile(c.present, "x");
        EXPECT_EQ(certificate::CheckCreate().message(), c.error);
        EXPECT_EQ(readFile(c.present), "x");
        EXPECT_FALSE(std::filesystem::exists(c.missing));
        std::filesystem::remove(c.present);
    }
}

TEST_F(CheckCreateTest, ReturnsTheErrorWhenExistenceCannotBeTold) {
    writeFile(dir_.file("plain"), "x");
    config::File.WebServer.Key = dir_.file("plain/server.key");
    EXPECT_EQ(certificate::CheckCreate().message(), "stat " + dir_.file("plain/server.key") + ": not a directory");
    EXPECT_FALSE(std::filesystem::exists(cert_));
}

TEST(CryptCreateTest, HostListGivesIpAndDnsNamesInOrder) {
    struct Case {
        std::string hosts;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3,example.test", {"IP4:10.1.2.3", "DNS:example.test"}},
        {"a.test,::1,b.test", {"DNS:a.test", "IP16:::1", "DNS:b.test"}},
        {"fe80::1:2,192.168.0.1", {"IP16:fe80::1:2", "IP4:192.168.0.1"}},
        {"1.2.3", {"DNS:1.2.3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        TempDir dir;
        ASSERT_FALSE(crypt::Create(c.hosts, "Acme", 1, dir.file("c.pem"), dir.file("k.pem")));
        CertPtr cert = loadCert(dir.file("c.pem"));
        ASSERT_TRUE(cert);
        EXPECT_EQ(altNames(cert.get()), c.names);
        char org[64] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_organizationName, org, sizeof org);
        EXPECT_STREQ(org, "Acme");
        int days = -1, secs = -1;
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
        EXPECT_EQ(days, 365);
    }
}

TEST(CryptCreateTest, SerialNumbersAreRandom128BitNumbers) {
    TempDir dir;
    std::vector<std::string> serials;
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(crypt::Create("h.test", "O", 1, dir.file("c.pem"), dir.file("k.pem")));
        CertPtr cert = loadCert(dir.file("c.pem"));
        ASSERT_TRUE(cert);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr),
                                                       &BN_free);
        EXPECT_FALSE(BN_is_negative(bn.get()));
        EXPECT_LE(BN_num_bits(bn.get()), 128);
        char* hex = BN_bn2hex(bn.get());
        serials.push_back(hex);
        OPENSSL_free(hex);
    }
    EXPECT_NE(serials[0], serials[1]);
}

TEST(CryptCreateTest, ReturnsWriteErrorsAndStopsBeforeTheKey) {
    TempDir dir;
    Error err = crypt::Create("h.test", "O", 1, dir.file("missing/c.pem"), dir.file("k.pem"));
    EXPECT_EQ(err.message(), "open " + dir.file("missing/c.pem") + ": no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.file("k.pem")));
}

crypt::PkeyPtr genKey(const char* kind) {
    if (std::string(kind) == "EC") return crypt::PkeyPtr(EVP_EC_gen("P-256"));
    if (std::string(kind) == "RSA") return crypt::PkeyPtr(EVP_RSA_gen(1024));
    return crypt::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, kind));
}

// The PEM text OpenSSL writes in the traditional (type-specific) form.
std::string traditionalPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

TEST(KeysTest, PemBlockAndPublicKeyPerKeyKind) {
    struct Case {
        const char* kind;
        std::string type;          // empty: "unknown priv type"
        const char* privateParam;  // a parameter only the private half has
    };
    const std::vector<Case> cases = {
        {"EC", "EC PRIVATE KEY", OSSL_PKEY_PARAM_PRIV_KEY},
        {"RSA", "RSA PRIVATE KEY", OSSL_PKEY_PARAM_RSA_D},
        {"ED25519", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        crypt::PkeyPtr key = genKey(c.kind);
        ASSERT_TRUE(key);
        auto [block, err] = crypt::pemBlockForKey(key.get());
        crypt::PkeyPtr pub = crypt::publicKey(key.get());
        if (c.type.empty()) {
            EXPECT_EQ(err.message(), "unknown priv type");
            EXPECT_FALSE(pub);
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(block.type, c.type);
        auto [pem, pemErr] = crypt::pemEncode(block);
        ASSERT_FALSE(pemErr) << pemErr.message();
        EXPECT_EQ(pem, traditionalPem(key.get()));

        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);
        BIGNUM* secret = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), c.privateParam, &secret), 1);
        BN_clear_free(secret);
        secret = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pub.get(), c.privateParam, &secret), 0);
        BN_free(secret);
    }
}

}  // namespace
}  // namespace duvaza
