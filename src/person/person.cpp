#include "person/person.h"

#include "rule/rule.h"
#include "tools/tools.h"
#include "types/uuid.h"

namespace duvaza::person {

Res<uint64_t> Create_tx(db::Tx& tx, const std::string& forename, const std::string& surname, uint64_t active,
                        uint64_t admin) {
    auto [uuid, uerr] = Uuid::newRandom();
    if (uerr) return {0, uerr};
    auto [r, err] = tx.exec(
        "INSERT INTO person (uuid, forename, surname, active, admin, changeDate) VALUES (?, ?, ?, ?, ?, ?)",
        {uuid, forename, surname, active, admin, tools::GetTimeUnix()});
    if (err) return {0, err};
    // The new person gets a row for every rule, with no rights yet.
    if (Error rerr = rule::UpdateEffectiveRights_tx(tx)) return {0, rerr};
    return {r.lastId, Error()};
}

}  // namespace duvaza::person
