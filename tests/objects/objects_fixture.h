/*
 * Provides ObjectStoreDb, the gtest fixture that points the file and thumbnail store at
 * directories in a temporary directory and loads configuration from the test database. Every SQL
 * helper runs through ex(), which uses the test's transaction while it is open and the connection
 * pool after it ends, so the helpers keep working after a commit or rollback. The add* helpers
 * insert rows with random uuids and return the new row id. status, packOf, objectUuid and
 * logMessages read results back. Two free functions parse and serialize JSON, so tests can compare
 * handler answers as text.
 */
#pragma once
// A fresh database and a fresh file store per test, with an open transaction
// in which the test builds its rows and calls the code under test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "support/testdb.h"
#include "unit/temp_dir.h"

namespace duvaza::objects_test {

namespace bj = boost::json;

class ObjectStoreDb : public ::testing::Test {
protected:
    void SetUp() override {
        // The store directories are created up front, so both touch and the code under test find
        // them in place.
        config::File.Paths.Files = dir_.file("files");
        config::File.Paths.Thumbnails = dir_.file("thumbs");
        std::filesystem::create_directories(config::File.Paths.Files);
        std::filesystem::create_directories(config::File.Paths.Thumbnails);
        // Configuration is read from the fresh test database before the transaction begins.
        ASSERT_FALSE(config::ReadFromDb());
        // Information entries are part of what is checked.
        log::SetLevel(log::srcSync, 0);
        log::SetLevel(log::srcApp, 0);
        begin();
    }

    void TearDown() override {
        // The open check avoids a second rollback when the test has already committed or rolled
        // back.
        if (tx_ && tx_->open()) tx_->rollback();
        tx_.reset();
        // Clearing the paths keeps a later test from inheriting directories that this test's
        // TempDir removes.
        config::File.Paths = {};
        log::ResetForTests();
    }

    void begin() {
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        tx_ = std::move(tx);
    }
    // ASSERT inside a helper only leaves the helper, so the calling test goes on after a failed
    // commit or rollback.
    void commit() { ASSERT_FALSE(tx_->commit()); }
    void rollback() { ASSERT_FALSE(tx_->rollback()); }
    db::Tx& tx() { return *tx_; }
    // The open transaction, or the pool once it has ended.
    db::Executor& ex() {
        if (tx_ && tx_->open()) return *tx_;
        return *db::Con();
    }

    void exec(const std::string& sql, const db::Params& params = {}) {
        auto [r, err] = ex().exec(sql, params);
        ASSERT_FALSE(err) << sql << ": " << err.message();
    }
    db::Rows query(const std::string& sql, const db::Params& params = {}) {
        auto [rows, err] = ex().query(sql, params);
        // EXPECT rather than ASSERT, because the function must return a value. On error the rows
        // come back empty.
        EXPECT_FALSE(err) << sql << ": " << err.message();
        return rows;
    }
    uint64_t count(const std::string& sql, const db::Params& params = {}) {
        auto rows = query(sql, params);
        // A query that returns no row counts as 0.
        return rows.empty() ? 0 : rows[0][0].u64();
    }
    uint64_t insert(const std::string& sql, const db::Params& params) {
        auto [r, err] = ex().exec(sql, params);
        EXPECT_FALSE(err) << sql << ": " << err.message();
        // Returns the statement's lastId, the id of the row just inserted.
        return r.lastId;
    }

    uint64_t addPerson(const std::string& forename, const std::string& surname = "Test", bool active = true) {
        return insert("INSERT INTO person (uuid, forename, surname, active, admin, changeDate) VALUES (?,?,?,?,0,1)",
                      {Uuid::newRandom().first, forename, surname, active});
    }
    uint64_t addClient(uint64_t personId, const std::string& name = "laptop") {
        return insert("INSERT INTO client (uuid, personId, name, secret) VALUES (?,?,?,?)",
                      {Uuid::newRandom().first, personId, name, std::string(64, 's')});
    }
    uint64_t addRule(const std::string& name) {
        return insert("INSERT INTO rule (uuid, name) VALUES (?,?)", {Uuid::newRandom().first, name});
    }
    Uuid ruleUuid(uint64_t ruleId) { return query("SELECT uuid FROM rule WHERE id = ?", {ruleId}).at(0)[0].uuid(); }
    uint64_t addObject(const std::string& type, const std::string& status, uint64_t packId = 0) {
        return insert("INSERT INTO object (uuid, status, type, packId) VALUES (?,?,?,?)",
                      {Uuid::newRandom().first, status, type, db::nullIfZeroU(packId)});
    }
    Uuid objectUuid(uint64_t objectId) {
        return query("SELECT uuid FROM object WHERE id = ?", {objectId}).at(0)[0].uuid();
    }
    std::string status(uint64_t objectId) {
        auto rows = query("SELECT status FROM object WHERE id = ?", {objectId});
        // "(gone)" marks an object whose row was deleted outright, so tests can compare it against
        // the stored statuses.
        return rows.empty() ? "(gone)" : rows[0][0].str();
    }
    uint64_t packOf(uint64_t objectId) {
        // at(0) throws when the object row does not exist.
        return query("SELECT packId FROM object WHERE id = ?", {objectId}).at(0)[0].u64();
    }
    void assign(uint64_t objectId, uint64_t ruleId) {
        exec("INSERT INTO object_rule (objectId, ruleId) VALUES (?,?)", {objectId, ruleId});
    }
    // A client event as sync stores it; size and version 0 are stored as NULL.
    uint64_t addEvent(uint64_t objectId, uint64_t personId, const std::string& type, const std::string& event,
                      const db::Param& metaValue = db::Null{}, int64_t size = 0, int64_t version = 0) {
        return insert(
            "INSERT INTO object_event (uuid, objectId, personId, type, event, size, version, metaValue, date) "
            "VALUES (?,?,?,?,?,?,?,?,?)",
            {Uuid::newRandom().first, objectId, personId, type, event, db::nullIfZero(size), db::nullIfZero(version),
             metaValue, int64_t{1000}});
    }
    std::set<uint64_t> ids(const std::string& sql, const db::Params& params = {}) {
        std::set<uint64_t> out;
        for (const auto& row : query(sql, params)) out.insert(row[0].u64());
        return out;
    }
    // Log messages of a source, oldest first. The log is written outside the
    // test's transaction, so it is read outside it too, once every entry
    // made so far is written.
    std::vector<std::string> logMessages(std::string_view source) {
        log::Flush();
        auto [rows, err] = db::Con()->query("SELECT message FROM log WHERE source = ? ORDER BY id", {source});
        EXPECT_FALSE(err) << err.message();
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row[0].str());
        return out;
    }

    // A file of the store, with its parent directories.
    static void touch(const std::string& path) {
        // Because parents are created, touching "<path>/blocker" turns <path> itself into a
        // directory.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        testsupport::writeFile(path, "content");
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

    // Declared before tx_, so they are destroyed after it. TearDown has also already released tx_
    // by then.
    testsupport::TestDb db_;
    testsupport::TempDir dir_;
    std::unique_ptr<db::Tx> tx_;
};

inline bj::value json(std::string_view text) { return bj::parse(text); }
inline std::string text(const bj::value& v) { return bj::serialize(v); }

}  // namespace duvaza::objects_test
