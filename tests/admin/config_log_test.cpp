/*
 * Tests the admin handlers for settings, the log and system information. SettingsTest loads the
 * settings from the database into memory before each test and resets the log filters afterwards.
 * Its update() runs ConfigUpdate_tx in its own transaction and commits it. Checks compare the
 * stored text in the config table with the in-memory values from config::GetString and GetUint64,
 * and count which log::Info calls land in the log table under the current levels. LogRetrieveTest
 * seeds one person and six log rows, then queries them with LogRetrieve_tx in an open transaction.
 * SystemInfoTest checks an answer built from the app version, the start time and the counts passed
 * in.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "handlers/request/request.h"
#include "log/log.h"
#include "support/testdb.h"

namespace duvaza::handlers::request {
namespace {

// The keys of a JSON object in their stored order; as_object throws when v is not an object.
std::vector<std::string> keys(const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

// Settings loaded from a fresh database; log filters back to their start
// values afterwards, as other tests expect.
class SettingsTest : public ::testing::Test {
protected:
    // Loads every setting from the database into memory; a failure here skips the test body.
    void SetUp() override { ASSERT_FALSE(config::ReadFromDb()); }
    void TearDown() override { log::ResetForTests(); }

    // "(none)" marks a missing row, so an empty stored value can be told apart from no value at
    // all.
    std::string stored(const std::string& name) {
        auto rows = db_.query("SELECT value FROM config WHERE name = ?", {name});
        return rows.empty() ? "(none)" : rows[0][0].str();
    }

    // Runs one update in its own transaction, committed on success.
    Error update(const bj::value& payload) {
        // On a handler error the answer must be null and the error is returned without a commit;
        // tx is dropped on return without being committed.
        auto [tx, err] = db::Con()->begin();
        if (err) return err;
        auto [res, uerr] = ConfigUpdate_tx(*tx, &payload);
        if (uerr) {
            EXPECT_TRUE(res.is_null());
            return uerr;
        }
        EXPECT_EQ(bj::serialize(res), "{}");
        // The commit's own error is returned, so a failed commit also shows up as the case's
        // error.
        return tx->commit();
    }

    testsupport::TestDb db_;
};

// Values come from a fresh database: cleanLogDays 90 and wwwUploadLimitMb 1024. Each store's keys
// are expected in the order shown.
TEST_F(SettingsTest, RetrieveListsBothStoresByName) {
    auto [res, err] = ConfigRetrieve();
    ASSERT_FALSE(err);
    EXPECT_EQ(keys(res), (std::vector<std::string>{"storeNumber", "storeString"}));
    EXPECT_EQ(keys(res.at("storeNumber")),
              (std::vector<std::string>{"cleanLogDays", "cleanObjectsDeletedDays", "cleanObjectsVersionCount",
                                        "logLevelApp", "logLevelAuth", "logLevelDb", "logLevelSync", "logLevelWww",
                                        "syncCheckIntervalSeconds", "wwwUploadLimitMb"}));
    EXPECT_EQ(bj::serialize(res.at("storeString")), R"({"appVersion":"0.10","serverTitle":"Duvaza Server"})");
    EXPECT_EQ(res.at("storeNumber").at("cleanLogDays").to_number<uint64_t>(), 90u);
    EXPECT_EQ(res.at("storeNumber").at("wwwUploadLimitMb").to_number<uint64_t>(), 1024u);
}

// The cases run in order and each success is committed. A refused update must leave the last
// stored value, which is why every failure after "double above 2^63" still expects
// "10000000000000000000". Fractions are cut toward zero (2.9 becomes 2). 1e19 is above INT64_MAX
// but fits in uint64, while 2^64 as a double does not fit. Text, booleans and null are never
// converted to a number.
TEST_F(SettingsTest, UpdateConvertsOrRefusesTheValue) {
    const std::string numberError = "value of 'cleanLogDays' must be a number from 0 to 18446744073709551615";
    struct Case {
        std::string name;
        bj::value payload;
        std::string error;  // empty: stored
        std::string value;  // stored text afterwards
    };
    // Builds the payload {"name":"cleanLogDays","value":v}, so a case only has to give the value.
    auto numberCase = [&](std::string name, bj::value v, std::string error, std::string value) {
        return Case{std::move(name), bj::object{{"name", "cleanLogDays"}, {"value", std::move(v)}}, std::move(error),
                    std::move(value)};
    };
    const std::vector<Case> cases = {
        numberCase("whole number", 7, "", "7"),
        numberCase("fraction dropped", 2.9, "", "2"),
        numberCase("zero", 0, "", "0"),
        numberCase("largest whole number", UINT64_MAX, "", "18446744073709551615"),
        numberCase("double above 2^63", 1e19, "", "10000000000000000000"),
        numberCase("negative", -1, numberError, "10000000000000000000"),
        numberCase("negative fraction", -0.5, numberError, "10000000000000000000"),
        numberCase("2^64", 18446744073709551616.0, numberError, "10000000000000000000"),
        numberCase("not a number", std::nan(""), numberError, "10000000000000000000"),
        numberCase("infinity", std::numeric_limits<double>::infinity(), numberError, "10000000000000000000"),
        numberCase("text", "5", numberError, "10000000000000000000"),
        numberCase("boolean", true, numberError, "10000000000000000000"),
        numberCase("null", nullptr, numberError, "10000000000000000000"),
        {"absent value", bj::parse(R"({"name":"cleanLogDays"})"), numberError, "10000000000000000000"},
        {"name in other letter case", bj::parse(R"({"NAME":"cleanLogDays","Value":3})"), "", "3"},
        {"text setting", bj::parse(R"({"name":"serverTitle","value":"Team files"})"), "", "Team files"},
        {"text setting with a number", bj::parse(R"({"name":"serverTitle","value":5})"),
         "value of 'serverTitle' must be a text", "Team files"},
        {"text setting with null", bj::parse(R"({"name":"serverTitle","value":null})"),
         "value of 'serverTitle' must be a text", "Team files"},
        {"unknown name", bj::parse(R"({"name":"colour","value":1})"), "unknown configuration value name", ""},
        {"name of the wrong type", bj::parse(R"({"name":1,"value":1})"), "cannot decode number 1 into 'name' of type string",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error err = update(c.payload);
        EXPECT_EQ(err.message(), c.error);
        // An empty expected value means the name itself was refused, so there is no setting whose
        // stored value could be checked.
        if (c.value.empty()) continue;
        // rfind with position 0 is a starts-with test on the case name, which picks the setting
        // the case wrote.
        const std::string name = c.name.rfind("text setting", 0) == 0 ? "serverTitle" : "cleanLogDays";
        EXPECT_EQ(stored(name), c.value);
        if (name == "serverTitle") {
            EXPECT_EQ(config::GetString(name), c.value);
        } else {
            // to_string turns the in-memory number into the same text the table holds, so both can
            // be compared with one string.
            EXPECT_EQ(std::to_string(config::GetUint64(name)), c.value);
        }
    }
    auto [tx, err] = db::Con()->begin();
    ASSERT_FALSE(err);
    // A missing payload fails before any setting is looked at.
    EXPECT_EQ(ConfigUpdate_tx(*tx, nullptr).second.message(), "unexpected end of JSON input");
}

// Raising sync to 3 stores its information at once. Lowering it to 1 stores neither information
// nor the warning, so only the one earlier row exists for sync.
TEST_F(SettingsTest, LogLevelsApplyAtOnce) {
    auto infos = [&] { return db_.query("SELECT COUNT(*) FROM log WHERE source = 'sync' AND level = 3")[0][0].u64(); };
    log::Info(0, log::srcSync, "before");  // the schema's level 2 stores no information
    EXPECT_EQ(infos(), 0u);

    ASSERT_FALSE(update(bj::parse(R"({"name":"logLevelSync","value":3})")));
    log::Info(0, log::srcSync, "after raising");
    EXPECT_EQ(infos(), 1u);

    // Another source keeps its level.
    log::Info(0, log::srcApp, "application info");
    // The application source keeps its own level, under which this information is not stored.
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM log WHERE source = 'application'")[0][0].u64(), 0u);

    ASSERT_FALSE(update(bj::parse(R"({"name":"logLevelSync","value":1})")));
    log::Info(0, log::srcSync, "after lowering");
    log::Warning(0, log::srcSync, "warning after lowering");
    EXPECT_EQ(infos(), 1u);
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM log WHERE source = 'sync'")[0][0].u64(), 1u);
}

// Settings and the log levels taken from them change with the commit of the
// update, not before it and not when the commit does not happen or fails.
TEST_F(SettingsTest, MemoryFollowsOnlyACommittedUpdate) {
    using testsupport::TxEnd;
    // One text setting, one number setting and one log level, all applied in a single transaction.
    const std::vector<bj::value> updates = {
        bj::parse(R"({"name":"serverTitle","value":"Changed"})"),
        bj::parse(R"({"name":"cleanLogDays","value":5})"),
        bj::parse(R"({"name":"logLevelSync","value":3})"),
    };
    auto syncInfos = [&] { return db_.query("SELECT COUNT(*) FROM log WHERE source = 'sync'")[0][0].u64(); };
    // commit comes last because it changes both the database and memory; each earlier way of
    // ending starts from the defaults and must leave them as they were.
    for (TxEnd how : {TxEnd::rollback, TxEnd::destroy, TxEnd::failedCommit, TxEnd::commit}) {
        SCOPED_TRACE(testsupport::describe(how));
        const bool committed = how == TxEnd::commit;
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        for (const auto& payload : updates) {
            auto [res, uerr] = ConfigUpdate_tx(*tx, &payload);
            ASSERT_FALSE(uerr) << uerr.message();
        }
        // Even after three successful updates in the open transaction, memory still holds the old
        // title.
        EXPECT_EQ(config::GetString("serverTitle"), "Duvaza Server");
        db_.end(tx, how);

        EXPECT_EQ(config::GetString("serverTitle"), committed ? "Changed" : "Duvaza Server");
        EXPECT_EQ(config::GetUint64("cleanLogDays"), committed ? 5u : 90u);
        EXPECT_EQ(config::GetUint64("logLevelSync"), committed ? 3u : 2u);
        EXPECT_EQ(stored("cleanLogDays"), committed ? "5" : "90");
        // Information is stored from level 3 only.
        const uint64_t before = syncInfos();
        log::Info(0, log::srcSync, "level check");
        // At the default level 2 this information adds no row; after the committed level 3 it adds
        // one.
        EXPECT_EQ(syncInfos(), before + (committed ? 1 : 0));
    }
}

// ---- log ----

class LogRetrieveTest : public ::testing::Test {
protected:
    // The person is inserted directly with the name "Ann Authier", so "auth" matches both a source
    // and a person. The log rows are written through db_ before tx_ is opened for the queries.
    void SetUp() override {
        auto [r, err] = db::Con()->exec(
            "INSERT INTO person (uuid, forename, surname, active, admin, changeDate) VALUES (?, 'Ann', 'Authier', 1, 0, 1)",
            {Uuid::newRandom().first});
        ASSERT_FALSE(err) << err.message();
        ann_ = r.lastId;
        struct Entry {
            // A db::Param so an entry can carry either a person id or SQL NULL.
            db::Param personId;
            std::string source;
            int level;
            std::string message;
            int64_t dateMilli;
        };
        // Ids in insertion order: 1 .. 6.
        const std::vector<Entry> entries = {
            {db::Null{}, "authentication", 2, "login refused", 5000000},
            {ann_, "sync", 3, "sync done", 5000001},
            {db::Null{}, "application", 1, "clean up failed", 4999999},
            {ann_ + 50, "webServer", 3, "request finished", 6000000},  // a person that no longer exists
            {db::Null{}, "database", 2, "opened", 5001000},
            {ann_, "webServer", 3, "transaction 100% done", 7000000},
        };
        for (const auto& e : entries)
            db_.exec("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (?, ?, ?, ?, ?)",
                     {e.personId, e.source, e.level, e.message, e.dateMilli});
        auto [tx, terr] = db::Con()->begin();
        ASSERT_FALSE(terr) << terr.message();
        tx_ = std::move(tx);
    }

    // The messages answered, in order.
    std::vector<std::string> messages(const std::string& payload) {
        bj::value p = bj::parse(payload);
        auto [res, err] = LogRetrieve_tx(*tx_, &p);
        EXPECT_FALSE(err) << err.message();
        std::vector<std::string> out;
        if (err) return out;
        // The answer must hold nothing besides "entries".
        EXPECT_EQ(keys(res), std::vector<std::string>{"entries"});
        for (const auto& e : res.at("entries").as_array()) out.emplace_back(e.at("message").as_string());
        return out;
    }

    testsupport::TestDb db_;
    std::unique_ptr<db::Tx> tx_;
    uint64_t ann_ = 0;
};

// Rows come newest first by dateMilli. dateFrom and dateTo are seconds covering dateFrom*1000 up
// to dateTo*1000: from 5000 to 5001 takes 5000000 and 5001000 but not 4999999. byString searches
// the source, the person's name, the message and the level as text. A null payload reads like {}.
// The largest dateTo still answers every row, so turning it into milliseconds must not wrap to a
// small bound.
TEST_F(LogRetrieveTest, FiltersAndPagesNewestFirst) {
    using V = std::vector<std::string>;
    struct Case {
        std::string payload;
        V want;
    };
    const std::vector<Case> cases = {
        {"{}", {"transaction 100% done", "request finished", "opened", "sync done", "login refused", "clean up failed"}},
        {"null", {"transaction 100% done", "request finished", "opened", "sync done", "login refused", "clean up failed"}},
        // source "authentication", the person "Ann Authier", not "request finished" of a vanished person
        {R"({"byString":"auth"})", {"transaction 100% done", "sync done", "login refused"}},
        {R"({"byString":"finished"})", {"request finished"}},
        {R"({"byString":"1"})", {"transaction 100% done", "clean up failed"}},  // level 1 and "100%"
        {R"({"byString":"0%"})", {"transaction 100% done"}},
        {R"({"byString":"c_ean"})", {"clean up failed"}},  // "_" stays a wildcard
        {R"({"dateFrom":5000,"dateTo":5000})", {"login refused"}},  // only the first millisecond of that second
        {R"({"dateFrom":5000})", {"transaction 100% done", "request finished", "opened", "sync done", "login refused"}},
        {R"({"dateTo":5001})", {"opened", "sync done", "login refused", "clean up failed"}},
        {R"({"dateFrom":5000,"dateTo":6000,"byString":"i"})", {"request finished", "sync done", "login refused"}},
        {R"({"limit":2})", {"transaction 100% done", "request finished"}},
        {R"({"limit":2,"offset":3})", {"sync done", "login refused"}},
        {R"({"offset":3})", {}},  // limit 0 with an offset answers nothing
        {R"({"dateFrom":18446744073709551615})", {}},
        {R"({"dateTo":18446744073709551615})",
         {"transaction 100% done", "request finished", "opened", "sync done", "login refused", "clean up failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(messages(c.payload), c.want);
    }
}

// Fields come in a fixed order with the level as text. A NULL person and a person that no longer
// exists both answer "". The range 5000 to 7000 leaves out only the row at 4999999.
TEST_F(LogRetrieveTest, EntriesCarryPersonNamesAndTheStoredLevel) {
    bj::value p = bj::parse(R"({"dateFrom":5000,"dateTo":7000})");
    auto [res, err] = LogRetrieve_tx(*tx_, &p);
    ASSERT_FALSE(err) << err.message();
    const auto& entries = res.at("entries").as_array();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(bj::serialize(entries[0]),
              R"({"dateMilli":7000000,"level":"3","source":"webServer","message":"transaction 100% done","person":"Ann Authier"})");
    EXPECT_EQ(entries[1].at("person").as_string(), "");  // the person is gone
    EXPECT_EQ(bj::serialize(entries[4]),
              R"({"dateMilli":5000000,"level":"2","source":"authentication","message":"login refused","person":""})");
}

// Every failure answers a null value. limit is decoded as int64, while dateFrom is decoded as
// uint64.
TEST_F(LogRetrieveTest, UnreadablePayloadsFail) {
    struct Case {
        std::optional<std::string> payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "unexpected end of JSON input"},
        {R"({"dateFrom":-1})", "cannot decode number -1 into 'dateFrom' of type uint64"},
        {R"({"byString":3})", "cannot decode number 3 into 'byString' of type string"},
        {R"({"limit":"10"})", "cannot decode string into 'limit' of type int64"},
        {"[1]", "cannot decode array into 'payload' of type object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.value_or("(none)"));
        bj::value p = c.payload ? bj::parse(*c.payload) : bj::value();
        auto [res, err] = LogRetrieve_tx(*tx_, c.payload ? &p : nullptr);
        EXPECT_EQ(err.message(), c.error);
        EXPECT_TRUE(res.is_null());
    }
}

// ---- systemInfo ----

TEST(SystemInfoTest, AnswersVersionStartAndTheCountsPassedIn) {
    // The payload is ignored as long as it is an object. The two counts passed in come back as
    // clientsConnected and usersConnected, and runningSince matches GetRunningSince after
    // SetRunningTime.
    testsupport::TestDb db;
    auto [tx, err] = db::Con()->begin();
    ASSERT_FALSE(err);
    const std::string savedVersion = config::GetAppVersion();
    config::SetAppVersion("1.4.2.7");
    config::SetRunningTime();

    bj::value payload = bj::parse(R"({"anything":[1,2]})");
    auto [res, rerr] = SystemInfoRetrieve_tx(*tx, &payload, 3, 1);
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(keys(res), (std::vector<std::string>{"appVersion", "clientsConnected", "runningSince", "usersConnected"}));
    // The answer holds its own copy of the version text, so putting the old version back before
    // checking it does not change res.
    config::SetAppVersion(savedVersion);
    EXPECT_EQ(res.at("appVersion").as_string(), "1.4.2.7");
    EXPECT_EQ(res.at("clientsConnected").to_number<uint64_t>(), 3u);
    EXPECT_EQ(res.at("runningSince").to_number<int64_t>(), config::GetRunningSince());
    EXPECT_NE(config::GetRunningSince(), 0);
    EXPECT_EQ(res.at("usersConnected").to_number<uint64_t>(), 1u);

    struct Case {
        std::optional<std::string> payload;
        std::string error;
    };
    // Unlike LogRetrieve_tx, a null payload is refused here, as is any payload that is not an
    // object.
    const std::vector<Case> cases = {
        {std::nullopt, "unexpected end of JSON input"},
        {"null", "cannot decode null into 'payload' of type object"},
        {"[]", "cannot decode array into 'payload' of type object"},
        {"\"x\"", "cannot decode string into 'payload' of type object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.value_or("(none)"));
        bj::value p = c.payload ? bj::parse(*c.payload) : bj::value();
        auto [r, e] = SystemInfoRetrieve_tx(*tx, c.payload ? &p : nullptr, 3, 1);
        EXPECT_EQ(e.message(), c.error);
        EXPECT_TRUE(r.is_null());
    }
}

}  // namespace
}  // namespace duvaza::handlers::request
