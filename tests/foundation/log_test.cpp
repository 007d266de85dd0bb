/*
 * Checks the log module against the test database. It covers which entries pass the per-source
 * level filter, how Error, Warning and Info choose the level and build the message text, long and
 * four-byte text, concurrent writers, a closed pool, Stop, and a row that the table refuses. Write
 * and the helpers hand entries to a queue, and a writer stores them in batches in the log table;
 * Made counts the entries that reached the queue. ResetForTests runs before and after each test so
 * that filters and queued state do not carry over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "log/log.h"
#include "support/testdb.h"
#include "tools/tools.h"

namespace duvaza::log {
namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ResetForTests(); }
    void TearDown() override { ResetForTests(); }

    // Counts the stored rows through the harness's query.
    size_t count() { return db_.query("SELECT COUNT(*) FROM log")[0][0].u64(); }

    testsupport::TestDb db_;
};

// Filter rule as the cases show it: level 0 is never stored; a filter of 0 passes every level from
// 1 up; otherwise a level passes if it is at most the filter. For example, sync with filter 2
// keeps levels 1 and 2 and drops 3, and the start-up filter keeps only level 1.
TEST_F(LogTest, FilterPerSourceAndLevel) {
    struct Case {
        std::string source;
        bool setLevel;   // false: the start-up filter (errors only)
        uint64_t filter;
        uint64_t level;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"sync", true, 2, 1, true},
        {"sync", true, 2, 2, true},
        {"sync", true, 2, 3, false},
        {"webServer", true, 0, 1, true},
        {"webServer", true, 0, 2, true},
        {"webServer", true, 0, 3, true},
        {"webServer", true, 0, 4, true},
        {"webServer", true, 0, 0, false},  // level 0 is never stored
        {"application", true, 7, 3, true},
        {"authentication", true, 1, 2, false},
        {"database", false, 1, 3, false},
        {"database", false, 1, 2, false},
        {"database", false, 1, 1, true},
        {"network", true, 0, 1, false},  // unknown source
        {"Sync", true, 0, 1, false},     // sources are exact
        {"", true, 0, 1, false},
    };
    // The running number gives each entry its own text, so its row is found by message.
    int n = 0;
    for (const auto& c : cases) {
        // Restores the start-up filter, so cases with setLevel false see it.
        ResetForTests();
        if (c.setLevel) SetLevel(c.source, c.filter);
        std::string message = "entry " + std::to_string(n++);
        Write(0, c.level, c.source, message);
        auto rows = db_.query("SELECT source, level FROM log WHERE message = ?", {message});
        EXPECT_EQ(rows.size(), c.stored ? 1u : 0u)
            << c.source << " filter " << c.filter << " level " << c.level;
        if (c.stored && rows.size() == 1) {
            EXPECT_EQ(rows[0][0].str(), c.source);
            EXPECT_EQ(rows[0][1].u64(), c.level);
        }
    }
    // The unknown source of SetLevel is reported (see below); nothing else got in.
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM log WHERE message LIKE 'entry %'")[0][0].u64(), 8u);
}

// Error stores level 1, Warning 2 and Info 3. personId 0 is stored as NULL, and
// 18446744073709551615 is stored unchanged. The text is "context, error", only the error when the
// context is empty, or only the context when no error is given; the timestamps fall between before
// and after.
TEST_F(LogTest, HelpersSetTheLevelAndComposeTheText) {
    SetLevel(srcApp, 0);
    SetLevel(srcSync, 0);
    const int64_t before = tools::GetTimeUnixMilli();
    Error(0, srcApp, "", duvaza::Error("disk full"));
    Error(7, srcApp, "error during log clean up", duvaza::Error("table gone"));
    Warning(18446744073709551615ull, srcSync, "skipped", duvaza::Error("access denied"));
    Info(5, srcSync, "plain");
    Error(0, srcApp, "without error");
    const int64_t after = tools::GetTimeUnixMilli();

    auto rows = db_.query("SELECT personId, source, level, message, dateMilli FROM log ORDER BY id");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(rows[0][0].isNull());
    EXPECT_EQ(rows[0][3].str(), "disk full");
    EXPECT_EQ(rows[0][2].u64(), 1u);
    EXPECT_EQ(rows[1][0].u64(), 7u);
    EXPECT_EQ(rows[1][3].str(), "error during log clean up, table gone");
    EXPECT_EQ(rows[2][0].u64(), 18446744073709551615ull);
    EXPECT_EQ(rows[2][1].str(), "sync");
    EXPECT_EQ(rows[2][2].u64(), 2u);
    EXPECT_EQ(rows[2][3].str(), "skipped, access denied");
    EXPECT_EQ(rows[3][2].u64(), 3u);
    EXPECT_EQ(rows[3][3].str(), "plain");
    EXPECT_TRUE(rows[4][0].isNull());
    EXPECT_EQ(rows[4][3].str(), "without error");
    for (const auto& r : rows) {
        EXPECT_GE(r[4].i64(), before);
        EXPECT_LE(r[4].i64(), after);
    }
}

TEST_F(LogTest, MessagesKeepFourByteCharactersAndLongTexts) {
    std::string long_(60000, 'x');
    // The context and a 60000-byte error are joined with ", ", and the stored message must equal
    // that join byte for byte.
    Error(0, srcApp, "gr\xC3\xBC\xC3\x9F 😀", duvaza::Error(long_));
    auto rows = db_.query("SELECT message FROM log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].str(), "gr\xC3\xBC\xC3\x9F 😀, " + long_);
}

// Two threads write 40 entries each: a total of 80 rows, and 40 distinct messages per personId,
// show that no entry was lost or duplicated.
TEST_F(LogTest, ConcurrentWritersLoseNothing) {
    SetLevel(srcWww, 3);
    constexpr int perThread = 40;
    auto writer = [](int t) {
        for (int i = 0; i < perThread; ++i)
            Info(static_cast<uint64_t>(t + 1), srcWww, "t" + std::to_string(t) + " " + std::to_string(i));
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    EXPECT_EQ(count(), 2u * perThread);
    for (int t = 0; t < 2; ++t)
        EXPECT_EQ(db_.query("SELECT COUNT(DISTINCT message) FROM log WHERE personId = ?", {t + 1})[0][0].u64(),
                  static_cast<uint64_t>(perThread));
}

// An unknown source in SetLevel is reported as a level 1 application entry with a NULL personId.
// The Info that follows is still dropped by the start-up filter, and a Write to the unknown source
// stores nothing, so the count stays 1.
TEST_F(LogTest, SetLevelOfAnUnknownSourceIsLoggedAndChangesNothing) {
    SetLevel("network", 3);
    Info(0, srcApp, "still filtered");
    auto rows = db_.query("SELECT personId, source, level, message FROM log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0][0].isNull());
    EXPECT_EQ(rows[0][1].str(), "application");
    EXPECT_EQ(rows[0][2].u64(), 1u);
    EXPECT_EQ(rows[0][3].str(), "cannot set log level, log source 'network' does not exist");
    Write(0, 1, "network", "still unknown");
    EXPECT_EQ(count(), 1u);
}

TEST_F(LogTest, NothingIsStoredOnAClosedPoolAndWritersCarryOn) {
    // With the pool closed, Error drops the entry without stopping the caller; db::Open returns no
    // error on success, and the next entry is stored.
    db::Close();
    Error(0, srcApp, "lost");
    auto s = db_.server();
    ASSERT_FALSE(db::Open(s.host, s.port, db_.name(), s.user, s.pass));
    Error(0, srcApp, "kept");
    auto rows = db_.query("SELECT message FROM log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].str(), "kept");
}

// None of the four filtered calls changes Made; Warning writes level 2, which passes sync's filter
// of 2 and adds exactly one.
TEST_F(LogTest, FilteredEntriesNeverReachTheQueue) {
    SetLevel(srcSync, 2);
    const uint64_t before = Made();
    Write(0, 3, srcSync, "above the filter");
    Write(0, 0, srcSync, "level 0");
    Write(0, 1, "network", "unknown source");
    Info(0, srcApp, "above the start-up filter");
    EXPECT_EQ(Made(), before);
    Warning(0, srcSync, "passes");
    EXPECT_EQ(Made(), before + 1);
}

TEST_F(LogTest, StopWritesEverythingMadeBeforeIt) {
    SetLevel(srcApp, 3);
    // 600 entries take more than two batches, so Stop must write out several batches before it
    // returns.
    constexpr int n = 600;  // more than two batches
    for (int i = 0; i < n; ++i) Info(0, srcApp, "entry " + std::to_string(i));
    Stop();
    // Read past db_.query, which flushes: Stop alone has written them all.
    auto [rows, err] = db::Con()->query("SELECT message FROM log ORDER BY id");
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(rows.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)][0].str(), "entry " + std::to_string(i));

    // A later entry starts the writer again.
    Info(0, srcApp, "after the stop");
    // count() goes through db_.query, so this also checks that the entry after Stop was stored.
    EXPECT_EQ(count(), static_cast<size_t>(n) + 1);
}

// The FOR UPDATE lock makes the writer wait on "first", and the next three entries gather in the
// queue and go out together. The 70000-byte entry exceeds the column, so only it is lost, and its
// neighbours are stored in order. The NOT LIKE condition keeps any row starting with the x's out
// of the comparison.
TEST_F(LogTest, ARowTheTableRefusesLosesOnlyItself) {
    SetLevel(srcApp, 3);
    // Holding the end of the table makes the writer wait with "first", while
    // the next three gather in the queue and go out together.
    auto [tx, err] = db::Con()->begin();
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(tx->query("SELECT id FROM log FOR UPDATE").second);
    Info(0, srcApp, "first");
    ASSERT_TRUE(db_.waitForLockWaits(1, std::chrono::seconds(10)));
    Info(0, srcApp, "beside one");
    Info(0, srcApp, std::string(70000, 'x'));  // more than the column holds
    Info(0, srcApp, "beside two");
    ASSERT_FALSE(tx->rollback());

    std::vector<std::string> messages;
    for (const auto& row : db_.query("SELECT message FROM log WHERE message NOT LIKE 'xxx%' ORDER BY id"))
        messages.push_back(row[0].str());
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "beside one", "beside two"}));
}

}  // namespace
}  // namespace duvaza::log
