#pragma once
// Makes sure the self-signed certificate and its key exist.
#include <string>

#include "types/error.h"

namespace duvaza::certificate {

// The DNS name put into a certificate this server makes for itself.
inline constexpr const char* localHostName = "duvaza.local";

// Creates both files when neither exists; uses them as they are when both do.
Error CheckCreate();

}  // namespace duvaza::certificate
