#pragma once
// SQL helpers for lists of ids.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace duvaza::tools {

// "3,1,2"; an empty list gives "0" so that IN (0) matches no row.
std::string SqlIntSeq(const std::vector<uint64_t>& ids);

// NULL for 0, the value otherwise.
db::Param SqlInt64AsNull(int64_t in);

// Every id must name an existing row of table (a fixed table name); a list
// naming one id twice fails too.
Error CheckTableIds_tx(db::Tx& tx, std::string_view table, const std::vector<uint64_t>& ids);

// The row of table (a fixed table name) with this id must exist; "<noun>
// not found" when there is none.
Error CheckTableId_tx(db::Tx& tx, std::string_view table, uint64_t id, std::string_view noun);

}  // namespace duvaza::tools
