#pragma once
// Client devices of a person and their connection strings.
#include <cstdint>
#include <string>

#include "db/db.h"
#include "types/error.h"
#include "types/uuid.h"

namespace duvaza::client {

// A new device with a random UUID, a 16-character token valid for
// validDays days and a 64-character secret; returns its id.
Res<uint64_t> Create_tx(db::Tx& tx, uint64_t personId, const std::string& name, uint64_t validDays);

// Keeps the device's object events (their clientId becomes NULL).
Error Delete_tx(db::Tx& tx, uint64_t id);

// base64url (with padding) of the compact JSON
// {"fingerprint","selfSigned","token","uuid","url"} in this order.
std::string ConnectionString(const std::string& fingerprint, bool selfSigned, const std::string& token,
                             const Uuid& uuid, const std::string& url);

}  // namespace duvaza::client
