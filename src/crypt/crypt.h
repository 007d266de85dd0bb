#pragma once
// Generation of a self-signed certificate with its private key.
#include <cstdint>
#include <string>

#include "types/error.h"

namespace duvaza::crypt {

// hosts: comma-separated; IP addresses become IP names, the rest DNS names.
Error Create(const std::string& hosts, const std::string& organization, uint64_t validYears,
             const std::string& certFilePath, const std::string& keyFilePath);

}  // namespace duvaza::crypt
