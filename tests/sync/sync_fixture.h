/*
 * Every test gets its own transaction on db::Con(), opened in SetUp and rolled back in TearDown
 * unless the test already closed it, so rows written through the helpers go with it. The helpers
 * go through exec and query, which mark the test failed on a database error and still return
 * rather than stopping it. Rows are named by their id. The add helpers keep each new row's random
 * UUID in one map, keyed by the id plus a per-table offset, which personUuid, ruleUuid and
 * objectUuid read back.
 */
#pragma once
// A fresh database with one open transaction, and helpers that write the
// rows a synchronisation reads (people, clients, rules, rights, objects,
// assignments, events, deletions) straight into it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "support/testdb.h"
#include "types/types.h"
#include "types/uuid.h"

namespace duvaza::sync::testing {

// A generation error marks the test failed but still returns the value produced.
inline Uuid newUuid() {
    auto [u, err] = Uuid::newRandom();
    EXPECT_FALSE(err);
    return u;
}

class SyncFixture : public ::testing::Test {
protected:
    // gtest skips the test body when one of these ASSERTs fails, so no test body runs without tx_.
    void SetUp() override {
        ASSERT_FALSE(config::ReadFromDb());
        log::SetLevel(log::srcSync, 3);  // information entries are checked too
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        tx_ = std::move(tx);
    }

    // The open() check leaves alone a transaction the test already committed or rolled back
    // itself.
    void TearDown() override {
        if (tx_ && tx_->open()) tx_->rollback();
        log::ResetForTests();
    }

    db::ExecResult exec(const std::string& sql, const db::Params& params = {}) {
        auto [r, err] = tx_->exec(sql, params);
        EXPECT_FALSE(err) << sql << ": " << err.message();
        return r;
    }

    db::Rows query(const std::string& sql, const db::Params& params = {}) {
        auto [rows, err] = tx_->query(sql, params);
        EXPECT_FALSE(err) << sql << ": " << err.message();
        return rows;
    }

    // The first column of the first row, or 0 when the query returns no rows.
    uint64_t count(const std::string& sql, const db::Params& params = {}) {
        auto rows = query(sql, params);
        return rows.empty() ? 0 : rows[0][0].u64();
    }

    // The surname is the forename plus "son", admin is always 0, and the default change date is
    // 100.
    uint64_t addPerson(const std::string& forename, int64_t changeDate = 100, bool active = true) {
        Uuid u = newUuid();
        auto r = exec("INSERT INTO person (uuid, forename, surname, active, admin, changeDate) VALUES (?,?,?,?,0,?)",
                      {u, forename, forename + "son", active, changeDate});
        uuids[r.lastId + personBase] = u;
        return r.lastId;
    }
    Uuid personUuid(uint64_t id) { return uuids[id + personBase]; }

    // The running counter gives each client a distinct name, even for the same person; the
    // client's UUID is not kept.
    uint64_t addClient(uint64_t personId) {
        auto r = exec("INSERT INTO client (uuid, personId, name, secret) VALUES (?,?,?,'s')",
                      {newUuid(), personId, "device " + std::to_string(personId) + "/" + std::to_string(++clients)});
        return r.lastId;
    }

    uint64_t addRule(const std::string& name) {
        Uuid u = newUuid();
        auto r = exec("INSERT INTO rule (uuid, name) VALUES (?,?)", {u, name});
        uuids[r.lastId + ruleBase] = u;
        return r.lastId;
    }
    Uuid ruleUuid(uint64_t id) { return uuids[id + ruleBase]; }

    // Without a change date the row is dated 100.
    void grant(uint64_t ruleId, uint64_t personId, int64_t rights, int64_t changeDate = 100, bool newAccess = false) {
        exec("INSERT INTO rule_effect (ruleId, personId, newAccess, rights, changeDate) VALUES (?,?,?,?,?)",
             {ruleId, personId, newAccess, rights, changeDate});
    }

    // Objects default to status "active"; packId goes through db::nullIfZeroU, like the zero ids
    // in addEvent.
    uint64_t addObject(const std::string& type, const std::string& status = "active", uint64_t packId = 0) {
        Uuid u = newUuid();
        auto r = exec("INSERT INTO object (uuid, status, type, packId) VALUES (?,?,?,?)",
                      {u, status, type, db::nullIfZeroU(packId)});
        uuids[r.lastId + objectBase] = u;
        return r.lastId;
    }
    Uuid objectUuid(uint64_t id) { return uuids[id + objectBase]; }

    void assign(uint64_t objectId, uint64_t ruleId) {
        exec("INSERT INTO object_rule (objectId, ruleId) VALUES (?,?)", {objectId, ruleId});
    }

    // Tests brace-initialise this positionally, so the field order is part of its meaning. The
    // defaults describe a "name"/"CHANGED" event dated 1000 with meta value "x". nullMeta stores
    // NULL in place of metaValue.
    struct EventRow {
        std::string type = "name";
        std::string event = "CHANGED";
        int64_t date = 1000;
        uint64_t ruleId = 0;
        int64_t size = 0;
        uint64_t version = 0;
        bool nullMeta = false;
        std::string metaValue = "x";
        uint64_t clientId = 0;
    };

    // Returns the event's id; its UUID is eventUuid(id).
    uint64_t addEvent(uint64_t objectId, uint64_t personId, const EventRow& e) {
        // This UUID is not kept in the map; eventUuid reads it back from the table.
        Uuid u = newUuid();
        auto r = exec(
            "INSERT INTO object_event (uuid, objectId, personId, clientId, ruleId, type, event, size, version, "
            "metaValue, date) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
            {u, objectId, personId, db::nullIfZeroU(e.clientId), db::nullIfZeroU(e.ruleId), e.type, e.event,
             db::nullIfZero(e.size), db::nullIfZeroU(e.version),
             e.nullMeta ? db::Param(db::Null{}) : db::Param(e.metaValue), e.date});
        return r.lastId;
    }
    uint64_t addEvent(uint64_t objectId, uint64_t personId, int64_t date) {
        EventRow e;
        e.date = date;
        return addEvent(objectId, personId, e);
    }

    // n "name" events of the object, dates firstDate, firstDate+1, ...;
    // one statement, so that large histories are quick to build.
    void addEvents(uint64_t objectId, uint64_t personId, int n, int64_t firstDate) {
        // Rows come from the seq_1_to_N sequence table with server-made UUIDs, which is why n is
        // spliced into the table name. ORDER BY seq makes ids rise with the dates, and lookups by
        // id order rely on that. For example, n = 3 with firstDate 10 gives dates 10, 11 and 12.
        exec("INSERT INTO object_event (uuid, objectId, personId, type, event, metaValue, date) "
             "SELECT UNHEX(REPLACE(UUID(),'-','')), ?, ?, 'name', 'CHANGED', 'n', ? + seq - 1 FROM seq_1_to_" +
                 std::to_string(n) + " ORDER BY seq",
             {objectId, personId, firstDate});
    }

    // Returns a default Uuid when no event has the id.
    Uuid eventUuid(uint64_t eventId) {
        auto rows = query("SELECT uuid FROM object_event WHERE id = ?", {eventId});
        if (rows.empty()) return Uuid{};
        return rows[0][0].uuid();
    }

    // Recorded as person 1 unless another is given.
    void addDeletion(const Uuid& uuid, const std::string& entity, int64_t date, uint64_t personId = 1) {
        exec("INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?,?,?,?)",
             {personId, entity, date, uuid});
    }

    std::string status(uint64_t objectId) {
        auto rows = query("SELECT status FROM object WHERE id = ?", {objectId});
        // "(none)" stands for no row with that id, so a missing object differs from any status.
        return rows.empty() ? std::string("(none)") : rows[0][0].str();
    }

    // Messages of the sync log entries written so far (they are written on
    // connections of their own, not in the transaction).
    std::vector<std::string> syncLog() {
        std::vector<std::string> out;
        // Ordered by id, so messages come in the order they were written.
        for (const auto& r : db_.query("SELECT message FROM log WHERE source = 'sync' ORDER BY id")) out.push_back(r[0].str());
        return out;
    }

    // Used for statements outside tx_, such as reading the log or checking what a rollback left
    // behind.
    testsupport::TestDb db_;
    std::unique_ptr<db::Tx> tx_;
    int clients = 0;

private:
    // Offsets 2^40 apart keep ids of the three tables from colliding in one map while ids stay
    // below 2^40. For example, person id 5 is stored under 1099511627781.
    static constexpr uint64_t personBase = 1ull << 40, ruleBase = 2ull << 40, objectBase = 3ull << 40;
    std::map<uint64_t, Uuid> uuids;
};

}  // namespace duvaza::sync::testing
