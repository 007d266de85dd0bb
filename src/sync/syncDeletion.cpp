/*
 * Builds the deletion list of a sync window. Objects the person lost access to come first, as
 * "object" entries. Every deletion_event row dated in [syncStart, syncEnd) follows, in date order.
 */
#include "sync/sync.h"

namespace duvaza::sync {

Error GetDeletions_tx(db::Tx& tx, uint64_t personId, std::vector<types::Deletion>& deletions, int64_t syncStart,
                      int64_t syncEnd) {
    auto [lost, err] = ObjectsLostRetrieve_tx(tx, personId, syncStart, syncEnd);
    if (err) return err;
    for (const auto& uuid : lost) deletions.push_back({uuid, "object"});

    // Every deletion of the window, whatever the person could read.
    auto [rows, qerr] = tx.query(
        "SELECT uuid, entity FROM deletion_event WHERE date >= ? AND date < ? ORDER BY date, uuid, entity",
        {syncStart, syncEnd});
    if (qerr) return qerr;
    for (const auto& row : rows) {
        auto [u, uerr] = Uuid::fromRaw(row[0].text());
        // Entries already pushed stay in deletions.
        if (uerr) return Error("cannot read deletion uuid");
        deletions.push_back({u, row[1].str()});
    }
    return Error();
}

}  // namespace duvaza::sync
