/*
 * Fixture helpers for end-to-end sync tests against a running server. `setup` supplies the
 * server's config rows, and `SetUp` logs in the administrator's client after the base fixture is
 * up. `join` creates a person together with a logged-in client. Member helpers forward to the
 * testsupport calls with that member's client and sync date, and the query helpers read the
 * server's database directly. `admin` is set only by `SetUp`, so the rule helpers depend on it
 * having run.
 */
#include "sync_e2e/sync_flow.h"

#include "tools/tools.h"

namespace synce2e {

using testsupport::ProtocolClient;

testsupport::ServerSetup SyncFlowTest::setup() {
    testsupport::ServerSetup s;
    // Sync logging at level 3 and a check interval of 3600 seconds, so no periodic check falls
    // inside a test.
    s.configRows = {{"logLevelSync", "3"}, {"syncCheckIntervalSeconds", "3600"}};
    return s;
}

void SyncFlowTest::SetUp() {
    SessionTest::SetUp();
    // After a fatal failure in the base setup there may be no server to log in to, so the admin
    // login is skipped.
    if (HasFatalFailure()) return;
    admin = adminClient();
}

Member SyncFlowTest::join(const std::string& forename, const std::string& surname) {
    Member m;
    // The person row comes first because `loggedIn` needs its id to log a client in.
    m.id = createPerson(forename, surname, false);
    m.client = loggedIn(m.id);
    m.uuid = m.client->personUuid;
    return m;
}

bj::object SyncFlowTest::adminCall(const std::string& ressource, const std::string& action, bj::value payload) {
    return testsupport::ask(*admin, ressource, action, std::move(payload));
}

uint64_t SyncFlowTest::createRule(const std::string& name, const std::map<uint64_t, uint64_t>& peopleRights) {
    return testsupport::createRule(*admin, name, peopleRights);
}

void SyncFlowTest::updateRule(uint64_t id, const std::map<uint64_t, uint64_t>& peopleRights) {
    auto res = adminCall("rule", "UPDATE", bj::object{{"id", id}, {"peopleRights", testsupport::rightsJson(peopleRights)}});
    // EXPECT rather than ASSERT: a refused update is recorded, the test goes on, and the full
    // response is printed.
    EXPECT_EQ(text(res["result"]), "UPDATE_OK") << bj::serialize(res);
}

Uuid SyncFlowTest::ruleUuid(uint64_t id) {
    auto rows = server->query("SELECT uuid FROM rule WHERE id = ?", {id});
    EXPECT_EQ(rows.size(), 1u) << "rule " << id;
    // A missing row yields `Uuid{}`, so the caller can continue after the recorded failure.
    return rows.empty() ? Uuid{} : rows[0][0].uuid();
}

bj::object SyncFlowTest::call(Member& m, const std::string& ressource, const std::string& action, bj::value payload) {
    return testsupport::ask(*m.client, ressource, action, std::move(payload));
}

bj::object SyncFlowTest::assign(Member& m, const std::vector<Uuid>& rules,
                                const std::vector<std::pair<Uuid, std::string>>& objects, bool state) {
    return testsupport::assign(*m.client, rules, objects, state);
}

Uuid SyncFlowTest::createObject(Member& m, const std::vector<Uuid>& rules, const std::string& type) {
    return testsupport::createObject(*m.client, m.syncDate, rules, type);
}

bj::object SyncFlowTest::syncRaw(Member& m, bj::object payload) { return call(m, "sync", "EXEC", std::move(payload)); }

Synced SyncFlowTest::sync(Member& m, bj::object changes) {
    return testsupport::syncAll(*m.client, m.syncDate, std::move(changes));
}

uint64_t SyncFlowTest::objectId(const Uuid& object) {
    auto rows = server->query("SELECT id FROM object WHERE uuid = ?", {object});
    // 0 when no object has this UUID.
    return rows.empty() ? 0 : rows[0][0].u64();
}

std::string SyncFlowTest::status(const Uuid& object) {
    auto rows = server->query("SELECT status FROM object WHERE uuid = ?", {object});
    // "(none)" tells a missing object apart from any stored status.
    return rows.empty() ? std::string("(none)") : rows[0][0].str();
}

uint64_t SyncFlowTest::count(const std::string& sql, const duvaza::db::Params& params) {
    auto rows = server->query(sql, params);
    // Reads the first column of the first row, as a COUNT query gives it; 0 when the query returns
    // no rows.
    return rows.empty() ? 0 : rows[0][0].u64();
}

// Static because it only waits on the clock and touches no fixture state.
void SyncFlowTest::tick() { testsupport::nextSecond(); }

}  // namespace synce2e
