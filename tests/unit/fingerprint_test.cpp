/*
 * Checks that CertificateFingerprint gives the SHA-256 of the first certificate's DER encoding in
 * a PEM file, compared with the digest OpenSSL computes itself. The fixture uses crypt::Create to
 * write two certificates with the same arguments into a temporary directory and keeps their PEM
 * text. The tests then compare fingerprints, check that a chain file yields the fingerprint of its
 * first certificate, and check the error messages for files that hold no usable certificate.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include "config/config.h"
#include "crypt/crypt.h"
#include "unit/temp_dir.h"

namespace duvaza::config {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// SHA-256 over the certificate's DER, computed by OpenSSL itself.
std::string x509Fingerprint(const std::string& pemText) {
    // The memory BIO only reads the string's bytes and is freed by the unique_ptr on every return
    // path.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())),
                                                  &BIO_free);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    // "unreadable" can never equal a 64-digit hex fingerprint, so a PEM text that fails to parse
    // makes the comparison fail rather than match.
    if (!cert) return "unreadable";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    std::string hex;
    // Each of the len digest bytes (32 for SHA-256) becomes two lowercase hex digits, giving 64
    // characters.
    for (unsigned i = 0; i < len; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

class FingerprintTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(crypt::Create("fp.test", "O", 1, dir_.file("a.crt"), dir_.file("a.key")));
        // Created with the same arguments, b still differs from a, which is why its fingerprint
        // must not match.
        ASSERT_FALSE(crypt::Create("fp.test", "O", 1, dir_.file("b.crt"), dir_.file("b.key")));
        a_ = readFile(dir_.file("a.crt"));
        b_ = readFile(dir_.file("b.crt"));
    }

    TempDir dir_;
    std::string a_, b_;
};

TEST_F(FingerprintTest, IsTheDigestOfTheFirstCertificatesDer) {
    auto [fp, err] = CertificateFingerprint(dir_.file("a.crt"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp, x509Fingerprint(a_));
    EXPECT_NE(fp, x509Fingerprint(b_));

    // Text before the block and a second certificate after it change nothing.
    writeFile(dir_.file("chain.crt"), "issued for testing\n" + a_ + b_);
    EXPECT_EQ(CertificateFingerprint(dir_.file("chain.crt")).first, fp);
}

TEST_F(FingerprintTest, Failures) {
    writeFile(dir_.file("text.crt"), "no certificate here\n");
    // A PEM block whose content is not a certificate: the PEM framing is found, but decoding the
    // certificate fails.
    writeFile(dir_.file("garbage.crt"), "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n");
    struct Case {
        std::string file;
        std::string error;  // the whole message, or its start for OpenSSL's reasons
        bool exact;
    };
    const std::vector<Case> cases = {
        {dir_.file("text.crt"), "no PEM data found in certificate file '" + dir_.file("text.crt") + "'", true},
        {dir_.file("a.key"), "malformed certificate", false},
        {dir_.file("garbage.crt"), "malformed certificate", false},
        {dir_.file("missing.crt"), "open " + dir_.file("missing.crt") + ": no such file or directory", true},
    };
    for (const auto& c : cases) {
        auto [fp, err] = CertificateFingerprint(c.file);
        EXPECT_EQ(fp, "") << c.file;
        ASSERT_TRUE(err) << c.file;
        if (c.exact) {
            EXPECT_EQ(err.message(), c.error);
        }
        else EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    }
}

}  // namespace
}  // namespace duvaza::config
