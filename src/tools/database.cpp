/*
 * Formats id lists for SQL IN clauses and checks, inside a transaction, that ids name existing
 * rows of a table.
 */
#include "tools/database.h"

namespace duvaza::tools {

std::string SqlIntSeq(const std::vector<uint64_t>& ids) {
    if (ids.empty()) return "0";
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

db::Param SqlInt64AsNull(int64_t in) { return db::nullIfZero(in); }

Error CheckTableIds_tx(db::Tx& tx, std::string_view table, const std::vector<uint64_t>& ids) {
    // Refused up front: the list would become IN (0), count 0 against 0 ids and pass.
    if (ids.empty()) return Error("cannot check table IDs with an empty array");

    std::string sql = "SELECT COUNT(id) FROM ";
    sql += table;
    sql += " WHERE id IN (" + SqlIntSeq(ids) + ")";
    auto [row, err] = tx.queryRow(sql);
    if (err) return err;
    // COUNT counts rows, so an id named twice leaves the count short as well.
    if (row.empty() || row[0].u64() < ids.size()) return Error("found invalid IDs in table ID check");
    return Error();
}

Error CheckTableId_tx(db::Tx& tx, std::string_view table, uint64_t id, std::string_view noun) {
    auto [row, err] = tx.queryRow("SELECT id FROM " + std::string(table) + " WHERE id = ?", {id});
    // A missing row becomes the named error; any other error, or none, is passed on as it is.
    if (err.isNoRows()) return Error(std::string(noun) + " not found");
    return err;
}

}  // namespace duvaza::tools
