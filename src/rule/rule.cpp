#include "rule/rule.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tools/tools.h"
#include "types/rights.h"

namespace duvaza::rule {

namespace {

// One computed pair of a recomputation.
struct effRightsType {
    uint64_t ruleId = 0;
    uint64_t personId = 0;
    int64_t rights = 0;
};

// A rule_effect row that has to be written.
struct effectRowType {
    uint64_t ruleId = 0;
    uint64_t personId = 0;
    uint64_t newAccess = 0;
    int64_t rights = 0;
};

// (ruleId, personId, rights) rows read in ascending (ruleId, personId) order,
// walked alongside the pairs, which come in the same order.
struct pairCursor {
    const db::Rows& rows;
    size_t at = 0;

    // The rights stored for the pair, or nullptr when there is no row.
    const db::Value* find(uint64_t ruleId, uint64_t personId) {
        while (at < rows.size()) {
            const auto& row = rows[at];
            auto key = std::make_tuple(row[0].u64(), row[1].u64());
            if (key < std::make_tuple(ruleId, personId)) {
                ++at;
                continue;
            }
            if (key == std::make_tuple(ruleId, personId)) return &row[2];
            return nullptr;
        }
        return nullptr;
    }
};

Res<std::vector<uint64_t>> readIds(db::Tx& tx, std::string_view sql) {
    auto [rows, err] = tx.query(sql);
    if (err) return {{}, err};
    std::vector<uint64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row[0].u64());
    return {std::move(ids), Error()};
}

// Rows per statement; a batch is split into power-of-two chunks so that only
// a handful of distinct statements is ever prepared.
constexpr size_t maxChunkRows = 512;

// Writes the rows with multi-row upserts: new pairs are inserted, existing
// ones get newAccess, rights and changeDate replaced.
Error writeEffects(db::Tx& tx, const std::vector<effectRowType>& rows, int64_t now) {
    size_t done = 0;
    while (done < rows.size()) {
        size_t n = maxChunkRows;
        while (n > rows.size() - done) n /= 2;

        std::string sql = "INSERT INTO rule_effect (ruleId, personId, newAccess, rights, changeDate) VALUES ";
        db::Params params;
        params.reserve(n * 5);
        for (size_t i = 0; i < n; ++i) {
            const auto& r = rows[done + i];
            sql += i == 0 ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
            params.emplace_back(r.ruleId);
            params.emplace_back(r.personId);
            params.emplace_back(r.newAccess);
            params.emplace_back(r.rights);
            params.emplace_back(now);
        }
        sql += " ON DUPLICATE KEY UPDATE newAccess = VALUES(newAccess), rights = VALUES(rights), "
               "changeDate = VALUES(changeDate)";
        if (auto [r, err] = tx.exec(sql, params); err) return err;
        done += n;
    }
    return Error();
}

// Replaces the grants of one kind without recomputing: table is rule_group
// or rule_person, column groupId or personId (fixed names).
Error replaceGrants_tx(db::Tx& tx, uint64_t ruleId, const std::map<uint64_t, uint64_t>& rights,
                       std::string_view table, std::string_view column) {
    std::string del = "DELETE FROM " + std::string(table) + " WHERE ruleId = ?";
    if (auto [r, err] = tx.exec(del, {ruleId}); err) return err;

    std::string ins =
        "INSERT INTO " + std::string(table) + " (ruleId, " + std::string(column) + ", rights) VALUES (?, ?, ?)";
    for (const auto& [id, value] : rights) {
        if (auto [r, err] = tx.exec(ins, {ruleId, id, FixRights(value)}); err) return err;
    }
    return Error();
}

Error groupGrants_tx(db::Tx& tx, uint64_t ruleId, const types::GroupsRights& groupRights) {
    return replaceGrants_tx(tx, ruleId, groupRights, "rule_group", "groupId");
}

Error peopleGrants_tx(db::Tx& tx, uint64_t ruleId, const types::PeopleRights& peopleRights) {
    return replaceGrants_tx(tx, ruleId, peopleRights, "rule_person", "personId");
}

}  // namespace

uint64_t FixRights(uint64_t rights) { return types::Rights(rights).number(); }

Res<std::string> UpdateName_tx(db::Tx& tx, uint64_t id, const std::string& name) {
    auto [row, err] = tx.queryRow("SELECT id FROM rule WHERE name = ? AND id <> ?", {name, id});
    if (!err) return {"NAME_EXISTS", Error("rule name already exists")};
    if (!err.isNoRows()) return {"", err};
    if (auto [r, uerr] = tx.exec("UPDATE rule SET name = ? WHERE id = ?", {name, id}); uerr) return {"", uerr};
    return {"", Error()};
}

Error GroupsRightsSet_tx(db::Tx& tx, uint64_t ruleId, const types::GroupsRights& groupRights) {
    if (Error err = groupGrants_tx(tx, ruleId, groupRights)) return err;
    return UpdateEffectiveRights_tx(tx);
}

Error PeopleRightsSet_tx(db::Tx& tx, uint64_t ruleId, const types::PeopleRights& peopleRights) {
    if (Error err = peopleGrants_tx(tx, ruleId, peopleRights)) return err;
    return UpdateEffectiveRights_tx(tx);
}

Error RightsSet_tx(db::Tx& tx, uint64_t ruleId, const types::GroupsRights& groupRights,
                   const types::PeopleRights& peopleRights) {
    if (Error err = groupGrants_tx(tx, ruleId, groupRights)) return err;
    if (Error err = peopleGrants_tx(tx, ruleId, peopleRights)) return err;
    return UpdateEffectiveRights_tx(tx);
}

Error UpdateEffectiveRights_tx(db::Tx& tx) {
    // Every pair of an existing rule and an existing person, with the direct
    // grant and the greatest grant through any of the person's groups. The
    // grants are sparse, so they are read as they are and merged with the
    // pairs here instead of being looked up per pair in SQL.
    auto [ruleIds, rerr] = readIds(tx, "SELECT id FROM rule ORDER BY id");
    if (rerr) return rerr;
    auto [personIds, perr] = readIds(tx, "SELECT id FROM person ORDER BY id");
    if (perr) return perr;

    auto [direct, derr] =
        tx.query("SELECT ruleId, personId, rights FROM rule_person ORDER BY ruleId, personId");
    if (derr) return derr;
    auto [viaGroups, gerr] = tx.query(
        "SELECT rg.ruleId, pg.personId, MAX(rg.rights) FROM rule_group AS rg "
        "JOIN person_group AS pg ON pg.groupId = rg.groupId "
        "GROUP BY rg.ruleId, pg.personId ORDER BY rg.ruleId, pg.personId");
    if (gerr) return gerr;
    auto [existing, eerr] =
        tx.query("SELECT ruleId, personId, rights FROM rule_effect ORDER BY ruleId, personId");
    if (eerr) return eerr;

    pairCursor directAt{direct};
    pairCursor groupAt{viaGroups};
    pairCursor existingAt{existing};
    std::vector<effectRowType> changed;
    for (uint64_t ruleId : ruleIds) {
        for (uint64_t personId : personIds) {
            effRightsType eff{ruleId, personId, 0};
            const db::Value* p = directAt.find(ruleId, personId);
            const db::Value* g = groupAt.find(ruleId, personId);
            int64_t pRights = p ? p->i64() : 0;
            int64_t gRights = g ? g->i64() : 0;
            eff.rights = std::max(pRights, gRights);

            const db::Value* old = existingAt.find(ruleId, personId);
            if (!old) {
                const bool access = types::Rights(eff.rights).mayRead();
                changed.push_back({eff.ruleId, eff.personId, access ? 1u : 0u, eff.rights});
            } else if (old->i64() != eff.rights) {
                // A gain from no access is new access; any other change is not.
                const bool hadAccess = types::Rights(old->i64()).mayRead();
                changed.push_back({eff.ruleId, eff.personId, hadAccess ? 0u : 1u, eff.rights});
            }
        }
    }
    if (changed.empty()) return Error();
    return writeEffects(tx, changed, tools::GetTimeUnix());
}

}  // namespace duvaza::rule
