/*
 * Exercises the database layer against a real test database set up by the TestDb fixture. It
 * covers values bound as parameters and read back (four-byte UTF-8, raw 16-byte UUIDs, integers at
 * both ends of the signed and unsigned ranges, NULL), the no-rows condition of queryRow,
 * transactions that commit, roll back or are destroyed, onCommit actions, the leading-dot table
 * name, an upsert, and statement errors. Each test writes through Con() and mostly checks through
 * db_.query or db_.exec, which use another connection, so a row seen there is one that other
 * connections can see. The two helpers build UUIDs with chosen bytes and insert person rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "support/testdb.h"
#include "types/uuid.h"

namespace duvaza::db {
namespace {

class DbTest : public ::testing::Test {
protected:
    // Builds a UUID whose leading bytes come from head and whose remaining bytes are fill; for
    // example, head {0x41, 0x42} with fill 0x00 gives 41 42 followed by zero bytes. head must not
    // be longer than the bytes array, because it is copied from index 0 with no bound check.
    Uuid uuidOf(std::initializer_list<uint8_t> head, uint8_t fill) {
        Uuid u;
        u.bytes.fill(fill);
        size_t i = 0;
        for (uint8_t b : head) u.bytes[i++] = b;
        return u;
    }

    // Inserts an active, non-admin person with an empty surname and changeDate 0, and returns the
    // new row id. A failed insert is only a non-fatal expectation, so callers that depend on the
    // id check it themselves, as the first test does with ASSERT_NE.
    uint64_t insertPerson(const Uuid& uuid, const std::string& forename) {
        auto [r, err] = Con()->exec(
            "INSERT INTO person (uuid, forename, surname, active, admin, changeDate) VALUES (?, ?, '', 1, 0, 0)",
            {uuid, forename});
        EXPECT_FALSE(err) << err.message();
        return r.lastId;
    }

    testsupport::TestDb db_;
};

// The emoji and the musical symbol each take four bytes in UTF-8, so they only survive a column
// and connection character set that allow four bytes per character. The text is checked when read
// back, when used as a WHERE condition, and in the log table's message column.
TEST_F(DbTest, FourByteCharactersRoundTripThroughBoundParameters) {
    const std::string text = "😀 Grüße 𝄞 漢字";
    const uint64_t id = insertPerson(Uuid::newRandom().first, text);
    ASSERT_NE(id, 0u);
    auto [row, err] = Con()->queryRow("SELECT forename FROM person WHERE id = ?", {id});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(row[0].str(), text);
    // Also as a condition.
    EXPECT_EQ(db_.query("SELECT id FROM person WHERE forename = ?", {text}).size(), 1u);

    // The second member of the returned pair is the error, so ASSERT_FALSE on .second asserts that
    // the insert succeeded; Null{} binds a NULL personId.
    ASSERT_FALSE(Con()->exec("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (?, ?, ?, ?, ?)",
                             {Null{}, "application", 3, text, int64_t{1}})
                     .second);
    EXPECT_EQ(db_.query("SELECT message FROM log")[0][0].str(), text);
}

// UUIDs are stored as 16 raw bytes, and the cases hold bytes that text handling tends to alter or
// drop. forename holds u.str(), so each row can be matched back to its UUID.
TEST_F(DbTest, UuidsRoundTripByteExactAndMatchInConditions) {
    const std::vector<Uuid> uuids = {
        uuidOf({}, 0x00),                      // nil
        uuidOf({}, 0xff),                      // all bits
        uuidOf({0x00, 0x00, 0x41}, 0x20),      // leading zeros, then spaces
        uuidOf({0x41, 0x42, 0x43, 0x44}, 0x00),  // trailing zeros that a text column would lose
        uuidOf({0x5c, 0x27, 0x22, 0x00, 0x0a}, 0x0d),  // quote, backslash, NUL, line breaks
        Uuid::newRandom().first,
    };
    for (const auto& u : uuids) insertPerson(u, u.str());
    for (const auto& u : uuids) {
        SCOPED_TRACE(u.str());
        // Binding the UUID as the condition proves that the bound bytes equal the stored ones;
        // LENGTH must be 16 because the binary form is stored, not the text form.
        auto [row, err] = Con()->queryRow("SELECT uuid, LENGTH(uuid), forename FROM person WHERE uuid = ?", {u});
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(row[0].uuid(), u);
        // Read as a string, the binary column yields the same bytes as raw().
        EXPECT_EQ(row[0].str(), std::string(u.raw()));
        EXPECT_EQ(row[1].u64(), 16u);
        EXPECT_EQ(row[2].str(), u.str());
    }
    // A UUID column never holds the text form.
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM person WHERE LENGTH(uuid) <> 16")[0][0].u64(), 0u);
}

// 9223372036854775808 is one above the largest signed 64-bit value, so the values up to
// 18446744073709551615 only round-trip if they are bound and read as unsigned; personId holds them
// and must report kind u64.
TEST_F(DbTest, IntegersRoundTripAtTheirLimits) {
    const std::vector<uint64_t> unsignedValues = {1, 9223372036854775807ull, 9223372036854775808ull,
                                                  18446744073709551615ull};
    for (uint64_t v : unsignedValues) {
        SCOPED_TRACE(v);
        ASSERT_FALSE(Con()->exec("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (?, 'sync', 1, 'u', 0)",
                                 {v})
                         .second);
        auto [row, err] = Con()->queryRow("SELECT personId FROM log WHERE personId = ?", {v});
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(row[0].kind(), Value::Kind::u64);
        EXPECT_EQ(row[0].u64(), v);
        // str() of a u64 gives its decimal text, for example "18446744073709551615" rather than a
        // negative number.
        EXPECT_EQ(row[0].str(), std::to_string(v));
    }
    // INT64_MIN is written as -9223372036854775807 - 1 because 9223372036854775808 does not fit a
    // signed literal; these values go into dateMilli and must come back as i64.
    const std::vector<int64_t> signedValues = {-9223372036854775807ll - 1, -1, 0, 9223372036854775807ll};
    for (int64_t v : signedValues) {
        SCOPED_TRACE(v);
        ASSERT_FALSE(Con()->exec("INSERT INTO log (source, level, message, dateMilli) VALUES ('sync', 1, 's', ?)", {v})
                         .second);
        auto [row, err] = Con()->queryRow("SELECT dateMilli FROM log WHERE dateMilli = ? AND message = 's'", {v});
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(row[0].kind(), Value::Kind::i64);
        EXPECT_EQ(row[0].i64(), v);
    }
}

// nullIfZeroU(0) binds NULL and nullIfZeroU(4) binds 4.
TEST_F(DbTest, NullBindsAndReads) {
    ASSERT_FALSE(Con()->exec("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (?, 'sync', 1, ?, 0)",
                             {nullIfZeroU(0), "a"})
                     .second);
    ASSERT_FALSE(Con()->exec("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (?, 'sync', 1, ?, 0)",
                             {nullIfZeroU(4), "b"})
                     .second);
    auto rows = db_.query("SELECT personId, message FROM log ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0][0].isNull());
    // A NULL still reads as 0 through u64(), so only isNull() tells it apart from a stored zero.
    EXPECT_EQ(rows[0][0].u64(), 0u);
    EXPECT_FALSE(rows[1][0].isNull());
    EXPECT_EQ(rows[1][0].u64(), 4u);
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM log WHERE personId IS NULL")[0][0].u64(), 1u);
    // A NULL personId joins to no person.
    insertPerson(Uuid::newRandom().first, "x");
    // The count of zero also depends on the new person's id not being 4, the one non-NULL personId
    // in the log.
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM log JOIN person ON person.id = log.personId")[0][0].u64(), 0u);
}

// queryRow reports an empty result as the isNoRows error with an empty row, both on Con() and
// inside a transaction, so callers can tell a missing row from a failed statement.
TEST_F(DbTest, QueryRowWithoutRowsIsTheNoRowsCondition) {
    auto [row, err] = Con()->queryRow("SELECT id FROM person WHERE id = ?", {uint64_t{42}});
    EXPECT_TRUE(err.isNoRows());
    EXPECT_TRUE(row.empty());
    // This transaction is never ended explicitly; it is destroyed at the end of the test, which
    // rolls it back.
    auto [tx, terr] = Con()->begin();
    ASSERT_FALSE(terr) << terr.message();
    auto [row2, err2] = tx->queryRow("SELECT id FROM person WHERE id = ?", {uint64_t{42}});
    EXPECT_TRUE(err2.isNoRows());
    // Wrapped, the condition stays recognisable.
    EXPECT_TRUE(wrap("reading person", err2).isNoRows());
    // A failing statement is not the no-rows condition.
    auto [row3, err3] = tx->queryRow("SELECT nothing FROM nowhere");
    EXPECT_TRUE(err3);
    EXPECT_FALSE(err3.isNoRows());
}

TEST_F(DbTest, TransactionsCommitOrLeaveNothing) {
    {
        auto [tx, err] = Con()->begin();
        ASSERT_FALSE(err) << err.message();
        // `group` needs backticks because GROUP is a reserved word in SQL.
        ASSERT_FALSE(tx->exec("INSERT INTO `group` (name) VALUES ('rolled back')").second);
        // Visible inside, not outside.
        EXPECT_EQ(tx->query("SELECT id FROM `group`").first.size(), 1u);
        // The harness connection does not see the uncommitted insert.
        EXPECT_EQ(db_.query("SELECT id FROM `group`").size(), 0u);
        ASSERT_FALSE(tx->rollback());
        // After rollback the transaction is ended: both a further statement and commit return an
        // error.
        EXPECT_TRUE(tx->exec("SELECT 1").second);  // ended
        EXPECT_TRUE(tx->commit());
    }
    {
        auto [tx, err] = Con()->begin();
        ASSERT_FALSE(err) << err.message();
        // This insert must vanish when the transaction is destroyed at the closing brace; the
        // final check finds only 'kept'.
        ASSERT_FALSE(tx->exec("INSERT INTO `group` (name) VALUES ('dropped')").second);
        // Destroyed without commit: rolled back.
    }
    {
        auto [tx, err] = Con()->begin();
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(tx->exec("INSERT INTO `group` (name) VALUES ('kept')").second);
        ASSERT_FALSE(tx->commit());
    }
    auto rows = db_.query("SELECT name FROM `group`");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].str(), "kept");
}

// A transaction starts with its first statement (no round trip of its own)
// and is a transaction all the same: it reads one snapshot, and the pooled
// connection it gave back holds none when the next transaction takes it.
TEST_F(DbTest, ATransactionReadsOneSnapshotAndLeavesNoneBehind) {
    db_.exec("INSERT INTO `group` (name) VALUES ('before')");
    // Reads the names through any Executor, so the same reading runs inside a transaction and on a
    // pool.
    auto names = [](Executor& e) {
        std::vector<std::string> out;
        for (const auto& r : e.query("SELECT name FROM `group` ORDER BY id").first) out.push_back(r[0].str());
        return out;
    };
    {
        auto [tx, err] = Con()->begin();
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(names(*tx), std::vector<std::string>{"before"});
        db_.exec("INSERT INTO `group` (name) VALUES ('after')");  // another connection, committed
        // The row 'after' was committed on another connection, yet the transaction still sees only
        // 'before', because it keeps the snapshot of its first read.
        EXPECT_EQ(names(*tx), std::vector<std::string>{"before"});
        ASSERT_FALSE(tx->commit());
    }
    // The pool's only transactional connection is taken again.
    auto [tx, err] = Con()->begin();
    ASSERT_FALSE(err) << err.message();
    // The next transaction, on the same pooled connection, sees both rows, so no snapshot from the
    // earlier one remained open.
    EXPECT_EQ(names(*tx), (std::vector<std::string>{"before", "after"}));
    ASSERT_FALSE(tx->rollback());

    // A transaction without statements ends either way, and its actions run.
    bool ran = false;
    auto [empty, eerr] = Con()->begin();
    ASSERT_FALSE(eerr) << eerr.message();
    // Even with no statements, commit runs the registered actions.
    empty->onCommit([&ran] { ran = true; });
    ASSERT_FALSE(empty->commit());
    EXPECT_TRUE(ran);
}

// The commit of a transaction that only read is not waited for; its answer
// is read by the next user of the connection, which must also cope with a
// connection that died meanwhile.
TEST_F(DbTest, AReadOnlyCommitIsSettledByTheNextUserOfItsConnection) {
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "connection killed before the commit" : "connection kept");
        {
            auto [tx, err] = Con()->begin();
            ASSERT_FALSE(err) << err.message();
            ASSERT_FALSE(tx->query("SELECT COUNT(*) FROM `group`").second);
            // Killing the connection after a read leaves commit reporting no error, because a
            // read-only commit is not waited for.
            if (killed) db_.killConnection(*tx);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_FALSE(tx->commit());
        }
        // The next begin takes the same connection, and it must detect the pending answer or the
        // dead connection and still run the insert.
        auto [tx, err] = Con()->begin();
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(tx->exec("INSERT INTO `group` (name) VALUES ('next')").second);
        ASSERT_FALSE(tx->commit());
        // Empties the table so the second iteration starts like the first.
        db_.exec("DELETE FROM `group`");
    }
}

// Actions added with onCommit run in order after a successful commit, once
// the rows are visible to other connections, and never otherwise.
TEST_F(DbTest, OnCommitActionsRunOnlyAfterASuccessfulCommit) {
    using testsupport::TxEnd;
    for (TxEnd how : {TxEnd::commit, TxEnd::rollback, TxEnd::destroy, TxEnd::failedCommit}) {
        SCOPED_TRACE(testsupport::describe(how));
        std::vector<std::string> ran;
        auto [tx, err] = Con()->begin();
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(tx->exec("INSERT INTO `group` (name) VALUES (?)", {testsupport::describe(how)}).second);
        for (const char* name : {"first", "second", "third"})
            tx->onCommit([&ran, name] {
                // Each action queries the table through Con(): "after" means the inserted row was
                // already visible there when the action ran.
                auto rows = Con()->query("SELECT id FROM `group`");
                ran.push_back(std::string(name) + (rows.first.empty() ? " before" : " after"));
            });
        EXPECT_TRUE(ran.empty());
        db_.end(tx, how);
        // Only a successful commit runs the actions, in the order in which they were added.
        if (how == TxEnd::commit) {
            EXPECT_EQ(ran, (std::vector<std::string>{"first after", "second after", "third after"}));
        } else {
            EXPECT_TRUE(ran.empty());
        }
        db_.exec("DELETE FROM `group`");
    }
}

TEST_F(DbTest, LeadingDotGroupUsesTheDefaultDatabase) {
    // ".group" with a leading dot names the group table of the default database and needs no
    // backticks; the form works through Con() and inside a transaction.
    auto [r, err] = Con()->exec("INSERT INTO .group (name) VALUES (?)", {"team"});
    ASSERT_FALSE(err) << err.message();
    EXPECT_NE(r.lastId, 0u);
    auto [row, qerr] = Con()->queryRow("SELECT id, name FROM .group WHERE name = ?", {"team"});
    ASSERT_FALSE(qerr) << qerr.message();
    EXPECT_EQ(row[0].u64(), r.lastId);
    EXPECT_EQ(row[1].str(), "team");
    auto [tx, terr] = Con()->begin();
    ASSERT_FALSE(terr) << terr.message();
    EXPECT_FALSE(tx->exec("UPDATE .group SET name = ? WHERE id = ?", {"team 2", r.lastId}).second);
    EXPECT_FALSE(tx->commit());
    EXPECT_EQ(db_.query("SELECT name FROM `group`")[0][0].str(), "team 2");
}

TEST_F(DbTest, SecondDeletionMovesTheDateInsteadOfAddingARow) {
    const Uuid object = Uuid::newRandom().first;
    // The trailing ? fills the UPDATE's date, so each call binds the date twice.
    const char* sql =
        "INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE date = ?";
    ASSERT_FALSE(Con()->exec(sql, {uint64_t{1}, "object", int64_t{1000}, object, int64_t{1000}}).second);
    // This call hits the duplicate key, so date moves from 1000 to 2000 and no row is added.
    ASSERT_FALSE(Con()->exec(sql, {uint64_t{2}, "object", int64_t{2000}, object, int64_t{2000}}).second);
    // The same UUID as a rule is another thing.
    ASSERT_FALSE(Con()->exec(sql, {uint64_t{1}, "rule", int64_t{1500}, object, int64_t{1500}}).second);
    auto rows = db_.query("SELECT entity, date FROM deletion_event WHERE uuid = ? ORDER BY entity", {object});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].str(), "object");
    // Expected result: 'object' with date 2000 from the second call, and 'rule' with 1500, its own
    // row.
    EXPECT_EQ(rows[0][1].i64(), 2000);
    EXPECT_EQ(rows[1][0].str(), "rule");
    EXPECT_EQ(rows[1][1].i64(), 1500);
}

TEST_F(DbTest, LongTextsAndStatementErrors) {
    // Longer than any first guess at a buffer size (a TEXT column holds 65535 bytes).
    std::string big(65535, 'a');
    // A single 'b' in the middle makes a corrupted or shifted copy fail the comparison, not only a
    // truncated one.
    big[12345] = 'b';
    ASSERT_FALSE(Con()->exec("INSERT INTO log (source, level, message, dateMilli) VALUES ('sync', 1, ?, 0)", {big})
                     .second);
    // A short row after the long one shows that no data from the long value carries into the next
    // row read.
    ASSERT_FALSE(Con()->exec("INSERT INTO log (source, level, message, dateMilli) VALUES ('sync', 1, 'short', 0)").second);
    auto rows = db_.query("SELECT message FROM log ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].str(), big);
    EXPECT_EQ(rows[1][0].str(), "short");

    // Two placeholders with one argument: the mismatch is reported with this message, and the row
    // count below shows that nothing was inserted.
    auto [r, err] = Con()->exec("INSERT INTO log (source, level, message, dateMilli) VALUES (?, 1, ?, 0)", {"sync"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "sql: expected 2 arguments, got 1");
    // The connection that saw the error keeps working.
    EXPECT_FALSE(Con()->ping());
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM log")[0][0].u64(), 2u);
}

}  // namespace
}  // namespace duvaza::db
