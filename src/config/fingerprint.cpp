/*
 * Computes a certificate file's fingerprint by reading the file whole, decoding its first PEM
 * block to DER, checking that the DER is exactly one X.509 certificate, and hashing those DER
 * bytes. Failures from reading, PEM decoding or certificate parsing each come back as the Res's
 * Error.
 */
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/config.h"
#include "tools/crypt.h"
#include "tools/syserr.h"

namespace duvaza::config {

namespace {

// Reads in 16 KiB chunks until read returns 0, so an empty file gives an empty string; reads
// interrupted by a signal are retried and the descriptor is closed on every path out.
Res<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {"", tools::sysError("open", path, errno)};
    std::string content;
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return {"", tools::sysError("read", path, e)};
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {std::move(content), Error()};
}

}  // namespace

Res<std::string> CertificateFingerprint(const std::string& certFile) {
    auto [content, readErr] = readFile(certFile);
    if (readErr) return {"", readErr};

    // The first PEM block, whatever its label.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                  &BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio allocates name, header and data only on success, so this path has nothing to
    // free; clearing the queue keeps its parse errors from lingering into later OpenSSL calls on
    // this thread.
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        return {"", Error("no PEM data found in certificate file '" + certFile + "'")};
    }
    std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);

    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return {"", tools::OpensslError("malformed certificate")};
    // d2i_X509 advances p past what it parsed, so any bytes left over mean the block holds more
    // than one certificate's DER.
    bool trailing = p != reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    X509_free(cert);
    if (trailing) return {"", Error("malformed certificate: trailing data")};

    // The digest of the block's own bytes, not of a re-encoding.
    return {tools::Hash(der), Error()};
}

}  // namespace duvaza::config
