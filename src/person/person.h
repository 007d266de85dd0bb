#pragma once
#include <cstdint>
#include <string>

#include "db/db.h"
#include "types/error.h"

namespace duvaza::person {

// A new person with a random UUID; recomputes all effective rights.
Res<uint64_t> Create_tx(db::Tx& tx, const std::string& forename, const std::string& surname, uint64_t active,
                        uint64_t admin);

}  // namespace duvaza::person
