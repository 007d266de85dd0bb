#pragma once
// The request handlers, one source per resource. Each gets the request's
// open transaction (never committing or rolling it back) and the raw
// payload, and returns a payload value (null for none) beside an error.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "handlers/bruteforce/bruteforce.h"
#include "handlers/client.h"
#include "types/error.h"
#include "types/types.h"
#include "types/uuid.h"

namespace duvaza::handlers::request {

namespace bj = boost::json;

using Payload = const bj::value*;  // nullptr when the request carries none
using Result = Res<bj::value>;

// What a login decided, for the connection to apply when the transaction
// commits: after HELLO the challenge the next response must answer, after a
// correct response the session to start. The answer goes back also beside
// an error. challengeAnswered: the request was a response (right or wrong)
// and so used up the connection's challenge, commit or not.
struct Login {
    bj::value answer;
    std::string challenge;
    std::optional<Session> session;
    bool challengeAnswered = false;
};

// auth
// currentPerson and currentChallenge are the connection's before the request.
// Both take the attempt of the address (refused while another one of its
// group is in progress) and mark it failed when the failure owes a delay;
// the caller holds it until the delay is over.
Res<Login> Login_tx(db::Tx& tx, Payload payload, const std::string& ipAddress, uint64_t currentPerson,
                    const std::string& currentChallenge, bruteforce::Attempt& attempt);
Result Register_tx(db::Tx& tx, Payload payload, const std::string& ipAddress, bruteforce::Attempt& attempt);
Error SyncCheckVersion(const std::string& version);

// client
Result ClientCreate_tx(db::Tx& tx, Payload payload);
Result ClientDelete_tx(db::Tx& tx, Payload payload);
Result ClientRetrieve_tx(db::Tx& tx, Payload payload);

// config
Result ConfigRetrieve();
Result ConfigUpdate_tx(db::Tx& tx, Payload payload);

// group
Result GroupCreate_tx(db::Tx& tx, Payload payload);
Result GroupDelete_tx(db::Tx& tx, Payload payload);
Result GroupUpdate_tx(db::Tx& tx, Payload payload);
Result GroupRetrieve_tx(db::Tx& tx, Payload payload);
Error groupMembersAdd_tx(db::Tx& tx, uint64_t groupId, const std::vector<uint64_t>& personIds);
Error groupMembersRemove_tx(db::Tx& tx, uint64_t groupId, const std::vector<uint64_t>& personIds);

// log
Result LogRetrieve_tx(db::Tx& tx, Payload payload);

// person
Result PersonCreate_tx(db::Tx& tx, Payload payload);
Result PersonUpdate_tx(db::Tx& tx, Payload payload);
Result PersonRetrieve_tx(db::Tx& tx, Payload payload);

// systemInfo
Result SystemInfoRetrieve_tx(db::Tx& tx, Payload payload, uint64_t clientCount, uint64_t peopleCount);

}  // namespace duvaza::handlers::request

namespace duvaza::handlers::request {

// object
Result ObjectDelete(Payload payload, uint64_t personId);
Result ObjectRecover_tx(db::Tx& tx, Payload payload, uint64_t personId);
Result ObjectRetrieve_tx(db::Tx& tx, Payload payload);

// rule
Result RuleCreate_tx(db::Tx& tx, Payload payload);
Result RuleDelete_tx(db::Tx& tx, Payload payload, uint64_t personId);
Result RuleUpdate_tx(db::Tx& tx, Payload payload);
Result RuleRetrieve_tx(db::Tx& tx, Payload payload);
Res<std::vector<uint64_t>> getObjectIdsAssignedToOnlyThisRule(db::Tx& tx, uint64_t id);

// ruleObject
Result RuleObjectsUpdate_tx(db::Tx& tx, Payload payload, uint64_t clientId, uint64_t personId,
                            const std::vector<types::Rule>& rules);

// sync
Result Sync_tx(db::Tx& tx, Payload payload, uint64_t personId, uint64_t clientId,
               const std::vector<types::Rule>& rules, const std::vector<uint64_t>& ruleIdsRead,
               const std::vector<uint64_t>& ruleIdsWrite);

}  // namespace duvaza::handlers::request
