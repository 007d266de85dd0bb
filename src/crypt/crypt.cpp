/*
 * Generates a self-signed server certificate with a new P-256 key and writes both as PEM files.
 * Create builds the certificate in steps (validity, random serial, subject, public key,
 * extensions, alternative names from altNames), signs it with the key, and writes the certificate
 * file before the key file. publicKey, pemBlockForKey and pemEncode turn the key into what the
 * certificate and the key file need. The unique_ptr deleters free each OpenSSL object on every
 * early return, and buffers that held private key bytes are wiped once written.
 */
#include "crypt/crypt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "crypt/keys.h"
#include "tools/crypt.h"
#include "tools/syserr.h"

namespace duvaza::crypt {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// A null key is of no kind, so publicKey and pemBlockForKey reject it instead of passing null to
// EVP_PKEY_is_a.
bool isKind(EVP_PKEY* key, const char* name) { return key && EVP_PKEY_is_a(key, name); }

// The memory BIO keeps its own buffer, so its text must be copied out before the BIO is freed; an
// empty BIO gives "".
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Creates or truncates path with mode (before the umask) and writes content.
Error writeFile(const std::string& path, const std::string& content, mode_t mode) {
    // The mode applies only when the file is created; an existing file is truncated and keeps the
    // mode it had.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return tools::sysError("open", path, errno);
    const char* p = content.data();
    size_t left = content.size();
    // write may take fewer bytes than asked, so the loop resumes after the written part and
    // retries calls interrupted by a signal.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return tools::sysError("write", path, e);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // A failed close is reported too, since a write error may surface only then.
    if (::close(fd) != 0) return tools::sysError("close", path, errno);
    return Error();
}

// One alternative name per comma-separated piece: IP addresses as IP names,
// everything else as DNS names, in the given order.
Res<GENERAL_NAMES*> altNames(const std::string& hosts) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
    if (!names) return {nullptr, tools::OpensslError("cannot create alternative names")};
    size_t start = 0;
    for (;;) {
        // Pieces are not trimmed: "a, b" gives "a" and " b", and an empty hosts or a trailing
        // comma gives an empty DNS name.
        size_t comma = hosts.find(',', start);
        std::string piece = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);

        unsigned char ip[16];
        int ipLen = 0;
        if (inet_pton(AF_INET, piece.c_str(), ip) == 1) {
            ipLen = 4;
        } else if (inet_pton(AF_INET6, piece.c_str(), ip) == 1) {
            ipLen = 16;
            // An IPv4 address in IPv6 form is stored in its 4-byte form.
            static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            if (std::equal(mapped, mapped + 12, ip)) {
                std::copy(ip + 12, ip + 16, ip);
                ipLen = 4;
            }
        } else {
            // DNS names are IA5String, which holds only 7-bit characters, so a name with any byte
            // of 0x80 or above is refused rather than stored as UTF-8.
            for (unsigned char c : piece)
                if (c >= 0x80)
                    return {nullptr, Error("host name '" + piece + "' cannot be encoded as an IA5String")};
        }

        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_STRING* value = ipLen > 0 ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
        bool ok = gn && value &&
                  (ipLen > 0 ? ASN1_OCTET_STRING_set(value, ip, ipLen)
                             : ASN1_STRING_set(value, piece.data(), static_cast<int>(piece.size()))) == 1;
        if (ok) {
            // set0 hands value over to gn, so value is cleared to keep the failure path below from
            // freeing it twice; once pushed, gn belongs to names.
            GENERAL_NAME_set0_value(gn, ipLen > 0 ? GEN_IPADD : GEN_DNS, value);
            value = nullptr;
            ok = sk_GENERAL_NAME_push(names.get(), gn) > 0;
        }
        if (!ok) {
            // Frees whichever of value and gn is still unowned; names, with the entries already
            // pushed, is freed by its unique_ptr.
            ASN1_STRING_free(value);
            GENERAL_NAME_free(gn);
            return {nullptr, tools::OpensslError("cannot create alternative names")};
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {names.release(), Error()};
}

Error addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    // The extension is built from a text value such as "critical,CA:FALSE"; X509_add_ext stores
    // its own copy, so the unique_ptr frees this one either way.
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
        return tools::OpensslError(std::string("cannot add certificate extension ") + OBJ_nid2sn(nid));
    return Error();
}

}  // namespace

PkeyPtr publicKey(EVP_PKEY* privateKey) {
    if (!isKind(privateKey, "RSA") && !isKind(privateKey, "EC")) return nullptr;
    // Round trip through SubjectPublicKeyInfo keeps only the public half.
    unsigned char* der = nullptr;
    // i2d_PUBKEY writes only the public part, so the key read back cannot sign; the error queue is
    // cleared on each failure because the caller gets only null.
    int len = i2d_PUBKEY(privateKey, &der);
    if (len <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    const unsigned char* p = der;
    PkeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    if (!pub) ERR_clear_error();
    return pub;
}

Res<PemBlock> pemBlockForKey(EVP_PKEY* privateKey) {
    PemBlock block;
    if (isKind(privateKey, "RSA")) block.type = "RSA PRIVATE KEY";
    else if (isKind(privateKey, "EC")) block.type = "EC PRIVATE KEY";
    else return {{}, Error("unknown priv type")};

    // The type-specific form: PKCS #1 for RSA, SEC 1 for EC.
    unsigned char* der = nullptr;
    // der is allocated here and holds the private key, so it is wiped and freed right after the
    // copy.
    int len = i2d_PrivateKey(privateKey, &der);
    if (len <= 0) return {{}, tools::OpensslError("cannot encode private key")};
    block.bytes.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return {std::move(block), Error()};
}

Res<std::string> pemEncode(const PemBlock& block) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // The empty header string writes no header lines between the BEGIN and END lines.
    if (!bio || PEM_write_bio(bio.get(), block.type.c_str(), "",
                              reinterpret_cast<const unsigned char*>(block.bytes.data()),
                              static_cast<long>(block.bytes.size())) <= 0)
        return {"", tools::OpensslError("cannot write PEM block")};
    return {bioText(bio.get()), Error()};
}

Error Create(const std::string& hosts, const std::string& organization, uint64_t validYears,
             const std::string& certFilePath, const std::string& keyFilePath) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return tools::OpensslError("cannot generate private key");

    // Keeps validYears * 365 within the int day count ASN1_TIME_adj takes: with a 32-bit int the
    // largest accepted value is 5883516 years.
    if (validYears > static_cast<uint64_t>(INT_MAX / 365))
        return Error("certificate validity of " + std::to_string(validYears) + " years is too long");
    const time_t now = std::time(nullptr);

    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) return tools::OpensslError("cannot create certificate");
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return tools::OpensslError("cannot set certificate version");
    // notBefore is now and notAfter is now plus 365 days per year, with no leap days: 1 year ends
    // exactly 365 days later.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
        !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, static_cast<int>(validYears * 365), 0))
        return tools::OpensslError("cannot set certificate validity");

    std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
    // 128 random bits with no top or bottom bit forced, giving a non-negative serial of up to 16
    // bytes.
    if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return tools::OpensslError("cannot set certificate serial number");

    X509_NAME* name = X509_get_subject_name(cert.get());
    // The subject holds only the organization, and the same name is set as issuer because the
    // certificate signs itself.
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organization.c_str()),
                                   static_cast<int>(organization.size()), -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1)
        return tools::OpensslError("cannot set certificate subject");

    PkeyPtr pub = publicKey(key.get());
    if (!pub || X509_set_pubkey(cert.get(), pub.get()) != 1)
        return tools::OpensslError("cannot set certificate public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (Error err = addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment")) return err;
    if (Error err = addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth")) return err;
    if (Error err = addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE")) return err;

    auto [names, namesErr] = altNames(hosts);
    if (namesErr) return namesErr;
    // altNames hands over ownership; X509_add1_ext_i2d encodes its own copy, so ownedNames frees
    // the stack on every path.
    std::unique_ptr<GENERAL_NAMES, NamesFree> ownedNames(names);
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) != 1)
        return tools::OpensslError("cannot add certificate extension subjectAltName");

    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return tools::OpensslError("cannot sign certificate");

    std::unique_ptr<BIO, BioFree> certPem(BIO_new(BIO_s_mem()));
    if (!certPem || PEM_write_bio_X509(certPem.get(), cert.get()) != 1)
        return tools::OpensslError("cannot encode certificate");
    // The certificate is created with 0666 less the umask; the key file below is created with
    // 0600.
    if (Error err = writeFile(certFilePath, bioText(certPem.get()), 0666)) return err;

    auto [block, blockErr] = pemBlockForKey(key.get());
    if (blockErr) return blockErr;
    auto [keyPem, pemErr] = pemEncode(block);
    // The DER copy of the key is wiped as soon as the PEM text exists, whether or not encoding
    // succeeded.
    OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
    if (pemErr) return pemErr;
    Error err = writeFile(keyFilePath, keyPem, 0600);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    return err;
}

}  // namespace duvaza::crypt
