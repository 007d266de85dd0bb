/*
 * Drives upgrade::Start against a test database whose config table holds the stored version, with
 * the application version set through config::SetAppVersion. Start walks known steps from the
 * stored version toward the application's, logging each one. It refuses a version it does not know
 * without touching the config table, and if it stops partway it keeps the steps it has already
 * committed. The fixture clears the log state and the application version around every test.
 * setVersion writes the row and rereads the table, because the test checks the version in the
 * in-memory config store as well as in the table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/upgrade/upgrade.h"
#include "log/log.h"
#include "support/testdb.h"

namespace duvaza::upgrade {
namespace {

class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::ResetForTests();
        config::SetAppVersion("0.9.0.472");
        db_.exec("UPDATE config SET value = '3' WHERE name = 'logLevelApp'");
    }
    // Clears the global log state and application version so the next test starts without them.
    void TearDown() override {
        log::ResetForTests();
        config::SetAppVersion("");
    }

    // Puts the version into the config table (nullopt: no row) and reads the table.
    void setVersion(const std::optional<std::string>& version) {
        if (version)
            db_.exec("UPDATE config SET value = ? WHERE name = 'appVersion'", {*version});
        else
            db_.exec("DELETE FROM config WHERE name = 'appVersion'");
        Error err = config::ReadFromDb();
        ASSERT_FALSE(err) << err.message();
    }
    // nullopt tells a missing row apart from a row holding an empty string.
    std::optional<std::string> versionRow() {
        auto rows = db_.query("SELECT value FROM config WHERE name = 'appVersion'");
        if (rows.empty()) return std::nullopt;
        return rows[0][0].str();
    }
    // Ordering by id returns the application entries in the order they were written.
    std::vector<std::string> appLog() {
        std::vector<std::string> out;
        for (const auto& r : db_.query("SELECT message FROM log WHERE source = 'application' ORDER BY id"))
            out.push_back(r[0].str());
        return out;
    }

    testsupport::TestDb db_;
};

// One step applies: from 0.8 to the 0.9 target. The config row and the store both move to 0.9.
TEST_F(UpgradeTest, KnownVersionIsBroughtForward) {
    setVersion("0.8");
    Error err = Start();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(versionRow(), "0.9");
    EXPECT_EQ(config::GetString("appVersion"), "0.9");
    EXPECT_EQ(appLog(), (std::vector<std::string>{
                            "version '0.8' recognized, starting upgrade to '0.9'",
                            "upgrade to '0.9' was successful",
                            "version discrepancy has been resolved",
                        }));
}

TEST_F(UpgradeTest, UnknownVersionsStopAndChangeNothing) {
    // Each case must fail: older, newer, empty, "0.10" (the target here is 0.9), a leading space,
    // three parts, and no row at all. The match is exact, so " 0.8" and "0.8.0" are not taken for
    // 0.8.
    const std::vector<std::optional<std::string>> cases = {"0.7", "1.0", "", "0.10", " 0.8", "0.8.0", std::nullopt};
    for (const auto& v : cases) {
        const std::string shown = v.value_or("");
        SCOPED_TRACE("version '" + shown + "'" + (v ? "" : " (no row)"));
        // Emptying the log each round means appLog holds only this case's entries.
        db_.exec("DELETE FROM log");
        setVersion(v);
        auto before = db_.query("SELECT name, value FROM config ORDER BY name");
        Error err = Start();
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), "DB version '" + shown +
                                     "' is unknown to this application, make sure you have the latest version installed");
        auto after = db_.query("SELECT name, value FROM config ORDER BY name");
        ASSERT_EQ(after.size(), before.size());
        // Both snapshots are ordered by name, so rows pair up by index and only the values are
        // compared.
        for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i][1].str(), before[i][1].str()) << after[i][0].str();
        EXPECT_EQ(config::GetString("appVersion"), shown);
        // Only the store's own complaint about a missing name may appear.
        for (const auto& m : appLog()) EXPECT_EQ(m.find("recognized"), std::string::npos) << m;
    }
}

// 0.9 and 0.10 are both committed before the failure. That is why the row reads 0.10 and the log
// has no "resolved" line.
TEST_F(UpgradeTest, ChainStopsAtTheFirstUnknownVersionKeepingCommittedSteps) {
    // An application newer than every known step: 0.8 → 0.9 → 0.10
    // succeed, then 0.10 is unknown.
    config::SetAppVersion("1.0.0.1");
    setVersion("0.8");
    Error err = Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "DB version '0.10' is unknown to this application, make sure you have the latest version installed");
    EXPECT_EQ(versionRow(), "0.10");
    EXPECT_EQ(appLog(), (std::vector<std::string>{
                            "version '0.8' recognized, starting upgrade to '0.9'",
                            "upgrade to '0.9' was successful",
                            "version '0.9' recognized, starting upgrade to '0.10'",
                            "upgrade to '0.10' was successful",
                        }));
}

// At level 2 the upgrade still runs to 0.9, but none of its application entries are stored.
TEST_F(UpgradeTest, EntriesFollowTheApplicationFilter) {
    db_.exec("UPDATE config SET value = '2' WHERE name = 'logLevelApp'");
    setVersion("0.8");
    ASSERT_FALSE(Start());
    EXPECT_EQ(versionRow(), "0.9");
    EXPECT_TRUE(appLog().empty());
}

// A 0.9 database gets the sessions table and the key on object versions;
// one whose versions are doubled keeps 0.9 and is told which object to mend,
// and the step runs again once it is mended.
TEST_F(UpgradeTest, SessionsTableAndVersionKeyArriveWith0_10) {
    // A target of 0.10 makes the 0.9 to 0.10 step the one under test.
    config::SetAppVersion("0.10.0.473");
    // information_schema.STATISTICS holds one row per column of an index, so a two-column key
    // counts as 2.
    auto versionKeys = [&] {
        return db_.query("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                         "TABLE_NAME = 'object_event' AND INDEX_NAME = 'object_event_version'")[0][0].i64();
    };
    auto sessionTables = [&] {
        return db_.query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                         "TABLE_NAME IN ('client_session', 'server_process')")[0][0].i64();
    };
    // Removing the two tables and the key puts the schema back to its 0.9 shape before the step
    // runs.
    db_.exec("DROP TABLE client_session");
    db_.exec("DROP TABLE server_process");
    db_.exec("ALTER TABLE object_event DROP KEY object_event_version");
    ASSERT_EQ(sessionTables(), 0);
    ASSERT_EQ(versionKeys(), 0);
    // Returns only the error half of the exec result, so ASSERT_FALSE means the insert succeeded.
    auto addEvent = [&](int64_t version) {
        return db::Con()
            ->exec("INSERT INTO object_event (uuid, objectId, personId, type, event, version, date) "
                   "VALUES (?, 42, 1, 'file', 'CHANGED', ?, 0)",
                   {Uuid::newRandom().first, version})
            .second;
    };
    // Versions 1, 2, 2 give object 42 two events of version 2, which the new key could not hold.
    for (int64_t v : {1, 2, 2}) ASSERT_FALSE(addEvent(v));

    setVersion("0.9");
    Error err = Start();
    ASSERT_TRUE(err);
    // The step names the object and the doubled version and commits nothing: the version stays 0.9
    // and no key is added.
    EXPECT_EQ(err.message(), "object 42 has more than one event of version 2, remove all but one before the upgrade");
    EXPECT_EQ(versionRow(), "0.9");
    EXPECT_EQ(versionKeys(), 0);

    // Deletes only the newest of the two version-2 rows, leaving one.
    db_.exec("DELETE FROM object_event WHERE objectId = 42 AND version = 2 ORDER BY id DESC LIMIT 1");
    err = Start();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(versionRow(), "0.10");
    EXPECT_EQ(sessionTables(), 2);
    EXPECT_EQ(versionKeys(), 2);  // one row per column of the key
    // The key refuses a second version 2; events without a version pass.
    Error doubled = addEvent(2);
    ASSERT_TRUE(doubled);
    EXPECT_TRUE(db::IsDuplicateKey(doubled)) << doubled.message();
    // Two rows with no version both go in, because a MySQL unique index does not treat NULLs as
    // equal.
    db_.exec("INSERT INTO object_event (uuid, objectId, personId, type, event, date) VALUES (?, 42, 1, 'object', "
             "'CREATED', 0), (?, 42, 1, 'object', 'CHANGED', 0)",
             {Uuid::newRandom().first, Uuid::newRandom().first});
}

}  // namespace
}  // namespace duvaza::upgrade
