#include <string>

#include "log/log.h"
#include "sync/sync.h"

namespace duvaza::sync {

// Every person changed in the window, whatever the rights and active flag.
Error RetrievePeople_tx(db::Tx& tx, uint64_t personId, std::vector<types::Person>& people, int64_t syncStart,
                        int64_t syncEnd) {
    auto [rows, err] = tx.query(
        "SELECT uuid, forename, surname FROM person WHERE changeDate >= ? AND changeDate < ? ORDER BY changeDate, id",
        {syncStart, syncEnd});
    if (err) return err;
    for (const auto& row : rows) {
        auto [u, uerr] = Uuid::fromRaw(row[0].text());
        if (uerr) return Error("cannot read person uuid");
        people.push_back({u, row[1].str(), row[2].str()});
    }
    // The count is that of the whole list.
    if (!rows.empty())
        log::Info(personId, log::srcSync, std::to_string(people.size()) + " changed people records were returned");
    return Error();
}

}  // namespace duvaza::sync
