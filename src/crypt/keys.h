#pragma once
// Key helpers behind Create: the public half of a private key and the PEM
// block a private key is stored in.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "types/error.h"

namespace duvaza::crypt {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PemBlock {
    std::string type;   // the label, such as "EC PRIVATE KEY"
    std::string bytes;  // DER
};

// A key holding only the public half of an RSA or ECDSA private key; empty
// for any other kind.
PkeyPtr publicKey(EVP_PKEY* privateKey);

// RSA: "RSA PRIVATE KEY" with PKCS #1 DER; ECDSA: "EC PRIVATE KEY" with SEC 1
// DER; anything else: "unknown priv type".
Res<PemBlock> pemBlockForKey(EVP_PKEY* privateKey);

// The block as PEM text: BEGIN line, base64 lines, END line.
Res<std::string> pemEncode(const PemBlock& block);

}  // namespace duvaza::crypt
