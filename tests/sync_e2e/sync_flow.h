#pragma once
// End-to-end synchronisation among several people: the real server, an
// administrator's client that manages rules, and logged-in clients that
// create objects ("ruleObject" "UPDATE") and exchange events ("sync"
// "EXEC") the way desktop clients do it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/session_fixture.h"
#include "support/sync_client.h"
#include "types/uuid.h"

namespace synce2e {

namespace bj = boost::json;
using duvaza::Uuid;

using testsupport::eventMap;
using testsupport::newUuid;
using testsupport::Synced;
using testsupport::text;
using testsupport::toJson;
using testsupport::up;
using testsupport::UpEvent;

// A person with a logged-in client and the client's sync position.
struct Member {
    uint64_t id = 0;
    std::string uuid;  // the person's UUID as registration answered it
    std::unique_ptr<testsupport::ProtocolClient> client;
    int64_t syncDate = 0;
};

class SyncFlowTest : public testsupport::SessionTest {
protected:
    // The change loop stays quiet (every nudge comes from a rule reload or a
    // login) and the sync entries of the log are kept.
    testsupport::ServerSetup setup() override;
    void SetUp() override;

    Member join(const std::string& forename, const std::string& surname);

    // Administrator's requests; the response object {ressource, result, payload}.
    bj::object adminCall(const std::string& ressource, const std::string& action, bj::value payload);
    uint64_t createRule(const std::string& name, const std::map<uint64_t, uint64_t>& peopleRights);
    void updateRule(uint64_t id, const std::map<uint64_t, uint64_t>& peopleRights);
    Uuid ruleUuid(uint64_t id);

    bj::object call(Member& m, const std::string& ressource, const std::string& action, bj::value payload);
    // "ruleObject" "UPDATE"; objects are (uuid, type).
    bj::object assign(Member& m, const std::vector<Uuid>& rules, const std::vector<std::pair<Uuid, std::string>>& objects,
                      bool state);
    // A new object in the rules, made visible with its creator's "object"
    // "CREATED" event (files stay "created").
    Uuid createObject(Member& m, const std::vector<Uuid>& rules, const std::string& type);
    // One sync request as it stands; the response object.
    bj::object syncRaw(Member& m, bj::object payload);
    // A client's whole synchronisation: its changes go with the first page,
    // then it pages until the offset is nil and moves its sync date on.
    Synced sync(Member& m, bj::object changes = {});

    uint64_t objectId(const Uuid& object);
    std::string status(const Uuid& object);
    uint64_t count(const std::string& sql, const duvaza::db::Params& params = {});

    // Waits for the next second: deltas of the current second are outside
    // the window of a sync made in it.
    static void tick();

    std::unique_ptr<testsupport::ProtocolClient> admin;
};

}  // namespace synce2e
