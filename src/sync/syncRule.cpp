/*
 * Reads, in the caller's transaction, one person's rule_effect rows changed in the window and
 * appends each rule's uuid, name and rights to rules, in change order.
 */
#include <string>

#include "log/log.h"
#include "sync/sync.h"

namespace duvaza::sync {

// The person's rules whose effective rights changed in the window; a lost
// rule comes with rights 0.
Error RetrieveRules_tx(db::Tx& tx, uint64_t personId, std::vector<types::RuleSync>& rules, int64_t syncStart,
                       int64_t syncEnd) {
    // The window is half open, so windows sharing an edge report a change at that edge once; equal
    // dates order by rule id.
    auto [rows, err] = tx.query(
        "SELECT r.uuid, r.name, re.rights FROM rule_effect AS re INNER JOIN rule AS r ON r.id = re.ruleId "
        "WHERE re.personId = ? AND re.changeDate >= ? AND re.changeDate < ? ORDER BY re.changeDate, r.id",
        {personId, syncStart, syncEnd});
    if (err) return err;
    for (const auto& row : rows) {
        auto [u, uerr] = Uuid::fromRaw(row[0].text());
        if (uerr) return Error("cannot read rule uuid");
        rules.push_back({u, row[1].str(), row[2].i64()});
    }
    if (!rules.empty())
        log::Info(personId, log::srcSync, std::to_string(rules.size()) + " changed rule records were returned");
    return Error();
}

}  // namespace duvaza::sync
