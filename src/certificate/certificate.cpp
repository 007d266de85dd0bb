/*
 * Makes sure the web server's certificate and key files exist. When neither exists, it creates a
 * self-signed pair for localHostName that is valid for 100 years. A pair with only one file
 * present fails with an error that names the missing file.
 */
#include "certificate/certificate.h"

#include "config/config.h"
#include "crypt/crypt.h"
#include "tools/files.h"

namespace duvaza::certificate {

namespace {
constexpr const char* organization = "Generic organization";
constexpr uint64_t validYears = 100;
}  // namespace

Error CheckCreate() {
    const std::string& certFile = config::File.WebServer.Cert;
    const std::string& keyFile = config::File.WebServer.Key;

    // A failing existence check returns here, before anything is created.
    auto [certExists, certErr] = tools::Exists(certFile);
    if (certErr) return certErr;
    auto [keyExists, keyErr] = tools::Exists(keyFile);
    if (keyErr) return keyErr;

    if (!certExists && !keyExists) return crypt::Create(localHostName, organization, validYears, certFile, keyFile);
    // Existing files are used as they are: not checked, not renewed.
    if (certExists && keyExists) return Error();
    if (certExists) return Error("certificate key file '" + keyFile + "' is missing");
    return Error("certificate file '" + certFile + "' is missing");
}

}  // namespace duvaza::certificate
