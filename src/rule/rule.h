#pragma once
// Rights values, grants and the effective rights of every person under
// every rule (table rule_effect).
#include <cstdint>
#include <string>

#include "db/db.h"
#include "types/error.h"
#include "types/types.h"

namespace duvaza::rule {

// The number stored for a requested one (types::Rights): 0, 1, 3 and 7
// stay; 2 → 3; 4, 5, 6 → 7; above 7 → 1.
uint64_t FixRights(uint64_t rights);

// (code, error): "NAME_EXISTS" with "rule name already exists" when another
// rule has the name.
Res<std::string> UpdateName_tx(db::Tx& tx, uint64_t id, const std::string& name);

// Replace all grants of the rule, then recompute all effective rights.
Error GroupsRightsSet_tx(db::Tx& tx, uint64_t ruleId, const types::GroupsRights& groupRights);
Error PeopleRightsSet_tx(db::Tx& tx, uint64_t ruleId, const types::PeopleRights& peopleRights);
// Replace all grants of both kinds of the rule, then recompute all effective
// rights once: each pair changes from its state before the call.
Error RightsSet_tx(db::Tx& tx, uint64_t ruleId, const types::GroupsRights& groupRights,
                   const types::PeopleRights& peopleRights);

// Recomputes rule_effect for every rule and every person.
Error UpdateEffectiveRights_tx(db::Tx& tx);

}  // namespace duvaza::rule
