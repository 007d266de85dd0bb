/*
 * Tests the SQL helpers in tools/database.h: joining ids into a comma-separated list, mapping the
 * integer zero to SQL NULL, and checking ids against a real table. The fixture creates a person
 * table through testsupport::TestDb, inserts three rows and then opens a transaction from
 * db::Con(). Every CheckTableIds_tx call runs inside that transaction, so it also sees rows the
 * transaction has not committed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "support/testdb.h"
#include "tools/database.h"

namespace duvaza::tools {
namespace {

TEST(SqlIntSeqTest, JoinsInOrderWithDuplicatesAndZeroForEmpty) {
    struct Case {
        std::vector<uint64_t> ids;
        std::string seq;
    };
    const std::vector<Case> cases = {
        {{}, "0"},
        {{7}, "7"},
        {{3, 1, 2}, "3,1,2"},
        {{5, 5}, "5,5"},
        {{18446744073709551615ull}, "18446744073709551615"},
    };
    // The empty list gives "0" rather than an empty string. Order and duplicates are kept as
    // given, and the largest uint64_t is written in full without going through a signed type.
    for (const auto& c : cases) EXPECT_EQ(SqlIntSeq(c.ids), c.seq);
}

TEST(SqlInt64AsNullTest, ZeroIsNull) {
    // Only zero becomes db::Null; any other value, negative ones included, stays an int64_t
    // parameter.
    EXPECT_TRUE(std::holds_alternative<db::Null>(SqlInt64AsNull(0).data()));
    const db::Param p = SqlInt64AsNull(-4);
    const auto& v = p.data();
    ASSERT_TRUE(std::holds_alternative<int64_t>(v));
    EXPECT_EQ(std::get<int64_t>(v), -4);
}

class CheckTableIdsTest : public ::testing::Test {
protected:
    // The table is new and auto-increments, so Ada, Bob and Cy receive ids 1, 2 and 3, the ids the
    // cases below rely on.
    void SetUp() override {
        db_.exec("CREATE TABLE person (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                 "forename VARCHAR(64) NOT NULL) ENGINE=InnoDB");
        for (const char* name : {"Ada", "Bob", "Cy"}) db_.exec("INSERT INTO person (forename) VALUES (?)", {name});
        // The transaction opens only after the inserts, so the three rows are already visible to
        // it.
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        tx_ = std::move(tx);
    }

    testsupport::TestDb db_{true};
    std::unique_ptr<db::Tx> tx_;
};

TEST_F(CheckTableIdsTest, EveryIdMustNameADistinctExistingRow) {
    struct Case {
        std::vector<uint64_t> ids;
        std::optional<std::string> error;
    };
    // A repeated id, an id with no row and id 0 all fail with the same message, so each id must
    // name a different existing row. An empty list is refused with its own message.
    const std::vector<Case> cases = {
        {{1}, std::nullopt},
        {{3, 1, 2}, std::nullopt},
        {{1, 1}, "found invalid IDs in table ID check"},
        {{1, 99}, "found invalid IDs in table ID check"},
        {{0}, "found invalid IDs in table ID check"},
        {{}, "cannot check table IDs with an empty array"},
    };
    for (const auto& c : cases) {
        Error err = CheckTableIds_tx(*tx_, "person", c.ids);
        if (c.error) {
            EXPECT_TRUE(err) << SqlIntSeq(c.ids);
            EXPECT_EQ(err.message(), *c.error) << SqlIntSeq(c.ids);
        } else {
            EXPECT_FALSE(err) << SqlIntSeq(c.ids) << ": " << err.message();
        }
    }
}

TEST_F(CheckTableIdsTest, SeesRowsOfTheCallersTransactionAndReturnsDatabaseErrors) {
    // A row inserted but not committed yet is visible inside the transaction.
    auto [r, insErr] = tx_->exec("INSERT INTO person (forename) VALUES ('Dee')");
    ASSERT_FALSE(insErr) << insErr.message();
    // The new id exists only inside the open transaction, and the check still accepts it, because
    // it queries through the caller's transaction.
    EXPECT_FALSE(CheckTableIds_tx(*tx_, "person", {r.lastId}));

    Error err = CheckTableIds_tx(*tx_, "no_such_table", {1});
    ASSERT_TRUE(err);
    // A database error is passed back with the driver's text, which names the missing table.
    EXPECT_NE(err.message().find("no_such_table"), std::string::npos) << err.message();
    // The transaction still rolls back cleanly after the failed query.
    EXPECT_FALSE(tx_->rollback());
}

}  // namespace
}  // namespace duvaza::tools
