// The pool with a list of database servers: the first one that answers is
// taken, a broken connection moves new connections on to the next one, and
// a transaction tells why its statements failed, so that a request knows
// whether starting it over is safe.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/retry.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/testdb.h"

namespace duvaza::db {
namespace {

using testsupport::TcpRelay;

class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& s = db_.server();
        admin_ = std::make_shared<Pool>(Options{s.host, s.port, "", s.user, s.pass});
        db_.exec("CREATE TABLE t (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");
        db_.exec("INSERT INTO t (id, v) VALUES (1, 0), (2, 0)");
    }
    void TearDown() override { admin_->close(); }

    Endpoint direct() const { return {db_.server().host, db_.server().port}; }
    static Endpoint closed() { return {"127.0.0.1", testsupport::freePort()}; }
    static Endpoint relayed(const TcpRelay& r) { return {"127.0.0.1", r.port()}; }

    std::shared_ptr<Pool> poolOf(std::vector<Endpoint> hosts) {
        const auto& s = db_.server();
        return std::make_shared<Pool>(Options{"", 0, db_.name(), s.user, s.pass, std::move(hosts)});
    }
    // Kills every connection that uses the test database, from a
    // connection that does not.
    void killAll() {
        auto [rows, err] = admin_->query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ?", {db_.name()});
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(rows.empty());
        for (const auto& row : rows) admin_->exec("KILL CONNECTION ?", {row[0].u64()});
    }
    // The value of row id, read on a connection of the harness.
    int64_t valueOf(int id) {
        auto rows = db_.query("SELECT v FROM t WHERE id = ?", {id});
        return rows.empty() ? -1 : rows[0][0].i64();
    }
    static bool same(const Endpoint& a, const Endpoint& b) { return a.host == b.host && a.port == b.port; }

    testsupport::TestDb db_;
    std::shared_ptr<Pool> admin_;
};

TEST_F(FailoverTest, TheFirstServerThatAnswersIsTaken) {
    TcpRelay relay(static_cast<uint16_t>(db_.server().port));
    struct Case {
        std::string label;
        std::vector<Endpoint> hosts;
        Endpoint expected;
    };
    const Endpoint down = closed();
    const std::vector<Case> cases = {
        {"the first does not answer", {down, direct()}, direct()},
        {"the first answers", {direct(), down}, direct()},
        {"two do not answer", {down, closed(), relayed(relay)}, relayed(relay)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto pool = poolOf(c.hosts);
        auto [row, err] = pool->queryRow("SELECT v FROM t WHERE id = 1");
        ASSERT_FALSE(err) << err.message();
        EXPECT_TRUE(same(pool->stats().current, c.expected)) << describe(pool->stats().current);
        // New connections stay with it.
        auto [tx, berr] = pool->begin();
        ASSERT_FALSE(berr) << berr.message();
        EXPECT_FALSE(tx->commit());
        EXPECT_TRUE(same(pool->stats().current, c.expected));
        pool->close();
    }
    EXPECT_GE(relay.accepted(), 1u);

    // None answers: the error names each.
    const Endpoint a = closed(), b = closed();
    auto pool = poolOf({a, b});
    auto [rows, err] = pool->query("SELECT 1");
    ASSERT_TRUE(err);
    for (const auto& e : {a, b}) EXPECT_NE(err.message().find(describe(e)), std::string::npos) << err.message();
}

// A server that goes away, or one whose connections are all killed: the
// idle connections are dropped, a transaction under way fails as broken
// (nothing committed, no doubt about its commit), and the next request
// works on the next server without anything being reopened.
TEST_F(FailoverTest, BrokenConnectionsMoveThePoolToTheNextServer) {
    enum class Break { relayStops, killed };
    struct Case {
        std::string label;
        Break how;
    };
    const std::vector<Case> cases = {
        {"the first server goes away", Break::relayStops},
        {"the first server kills the connections", Break::killed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TcpRelay relay(static_cast<uint16_t>(db_.server().port));
        auto pool = poolOf({relayed(relay), direct()});
        // Idle connections in the pool, and a transaction under way, all
        // on the first server.
        auto [t1, e1] = pool->begin();
        auto [t2, e2] = pool->begin();
        auto [open, oerr] = pool->begin();
        ASSERT_FALSE(e1 || e2 || oerr);
        ASSERT_FALSE(open->exec("UPDATE t SET v = 5 WHERE id = 1").second);
        ASSERT_FALSE(t1->commit());
        ASSERT_FALSE(t2->commit());
        EXPECT_EQ(pool->stats().idle, 2u);
        EXPECT_TRUE(same(pool->stats().current, relayed(relay)));

        if (c.how == Break::relayStops) relay.stop();
        else {
            killAll();
            ASSERT_FALSE(HasFatalFailure());
            // The three connections have been ended towards the pool.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (relay.endedByServer() < 3 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(relay.endedByServer(), 3u);
        }

        // A new transaction does not meet the dead idle connections: they
        // are found closed before use, and the pool moves on.
        {
            auto [fresh, ferr] = pool->begin();
            ASSERT_FALSE(ferr) << ferr.message();
            auto [changed, xerr] = fresh->exec("UPDATE t SET v = v + 4 WHERE id = 2");
            ASSERT_FALSE(xerr) << xerr.message();
            EXPECT_EQ(changed.affected, 1u);
            ASSERT_FALSE(fresh->commit());
            EXPECT_TRUE(same(pool->stats().current, direct())) << describe(pool->stats().current);
        }
        // A statement on its own, which is not repeated (it might have
        // committed), works on the next server too.
        auto [changed, xerr] = pool->exec("UPDATE t SET v = v + 6 WHERE id = 2");
        ASSERT_FALSE(xerr) << xerr.message();
        EXPECT_EQ(changed.affected, 1u);
        EXPECT_TRUE(same(pool->stats().current, direct())) << describe(pool->stats().current);

        // The transaction under way: broken before COMMIT, so nothing was
        // committed and it may start over.
        auto [r, serr] = open->exec("UPDATE t SET v = 6 WHERE id = 2");
        EXPECT_TRUE(serr);
        EXPECT_EQ(open->failure(), Tx::Failure::broken);
        EXPECT_TRUE(open->commit());
        EXPECT_FALSE(open->commitUncertain());
        Retry retry;
        EXPECT_TRUE(retry.again(*open));

        // The next request works, on the second server.
        auto [row, qerr] = pool->queryRow("SELECT v FROM t WHERE id = 1");
        ASSERT_FALSE(qerr) << qerr.message();
        EXPECT_EQ(row[0].i64(), 0);
        auto [tx, berr] = pool->begin();
        ASSERT_FALSE(berr) << berr.message();
        ASSERT_FALSE(tx->exec("UPDATE t SET v = v + 1 WHERE id = 2").second);
        ASSERT_FALSE(tx->commit());
        EXPECT_TRUE(same(pool->stats().current, direct())) << describe(pool->stats().current);
        EXPECT_EQ(valueOf(1), 0);
        EXPECT_EQ(valueOf(2), 11);
        EXPECT_EQ(pool->stats().inUse, 0u);
        pool->close();
        db_.exec("UPDATE t SET v = 0");
    }
}

// Statements and commits that fail, each provoked for real, and what the
// transaction makes of them.
TEST_F(FailoverTest, TransactionsTellWhyTheirStatementsFailed) {
    auto pool = poolOf({direct()});
    auto other = poolOf({direct()});
    struct Outcome {
        std::unique_ptr<Tx> tx;  // the transaction whose failure is looked at
    };
    struct Case {
        std::string label;
        std::function<Outcome()> provoke;
        Tx::Failure failure;
        bool startsOver;
    };
    // Row 1 is 0 after every case unless its transaction committed.
    auto begun = [&](const std::shared_ptr<Pool>& p) {
        auto [tx, err] = p->begin();
        EXPECT_FALSE(err) << err.message();
        return std::move(tx);
    };
    const std::vector<Case> cases = {
        {"a deadlock",
         [&] {
             auto a = begun(pool);
             auto b = begun(other);
             EXPECT_FALSE(a->exec("UPDATE t SET v = 1 WHERE id = 1").second);
             EXPECT_FALSE(b->exec("UPDATE t SET v = 1 WHERE id = 2").second);
             auto waiting = std::async(std::launch::async, [&] { return a->exec("UPDATE t SET v = 1 WHERE id = 2"); });
             EXPECT_TRUE(db_.waitForLockWaits(1, std::chrono::seconds(10)));
             auto [r, berr] = b->exec("UPDATE t SET v = 1 WHERE id = 1");
             auto aResult = waiting.get();
             // One of the two is chosen to give up; the other goes on.
             EXPECT_NE(static_cast<bool>(berr), static_cast<bool>(aResult.second));
             auto& loser = berr ? b : a;
             auto& winner = berr ? a : b;
             EXPECT_FALSE(winner->rollback());
             return Outcome{std::move(loser)};
         },
         Tx::Failure::conflict, true},
        {"a lock wait timeout",
         [&] {
             auto holder = begun(other);
             EXPECT_FALSE(holder->exec("UPDATE t SET v = 1 WHERE id = 2").second);
             auto tx = begun(pool);
             EXPECT_FALSE(tx->exec("SET SESSION innodb_lock_wait_timeout = 1").second);
             EXPECT_FALSE(tx->exec("UPDATE t SET v = 1 WHERE id = 1").second);
             EXPECT_TRUE(tx->exec("UPDATE t SET v = 1 WHERE id = 2").second);
             EXPECT_FALSE(holder->rollback());
             return Outcome{std::move(tx)};
         },
         Tx::Failure::conflict, true},
        {"the connection killed before a statement",
         [&] {
             auto tx = begun(pool);
             EXPECT_FALSE(tx->exec("UPDATE t SET v = 1 WHERE id = 1").second);
             db_.killConnection(*tx);
             EXPECT_TRUE(tx->exec("UPDATE t SET v = 1 WHERE id = 2").second);
             return Outcome{std::move(tx)};
         },
         Tx::Failure::broken, true},
        {"the connection killed before COMMIT",
         [&] {
             auto tx = begun(pool);
             EXPECT_FALSE(tx->exec("UPDATE t SET v = 1 WHERE id = 1").second);
             db_.killConnection(*tx);
             return Outcome{std::move(tx)};
         },
         Tx::Failure::uncertain, false},
        {"a duplicate key",
         [&] {
             auto tx = begun(pool);
             EXPECT_FALSE(tx->exec("UPDATE t SET v = 1 WHERE id = 1").second);
             EXPECT_TRUE(tx->exec("INSERT INTO t (id, v) VALUES (2, 0)").second);
             return Outcome{std::move(tx)};
         },
         Tx::Failure::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome o = c.provoke();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(o.tx);
        if (c.failure == Tx::Failure::conflict || c.failure == Tx::Failure::broken) {
            EXPECT_EQ(o.tx->failure(), c.failure);
            // Nothing more runs in it: after a deadlock the server would
            // commit the statement on its own.
            EXPECT_TRUE(o.tx->exec("INSERT INTO t (id, v) VALUES (3, 3)").second);
        }
        Error commitErr = o.tx->commit();
        EXPECT_EQ(o.tx->failure(), c.failure);
        EXPECT_EQ(o.tx->commitUncertain(), c.failure == Tx::Failure::uncertain);
        Retry retry;
        EXPECT_EQ(retry.again(*o.tx), c.startsOver);
        // Only the transaction whose failure the caller may ignore commits.
        const bool committed = c.failure == Tx::Failure::none;
        EXPECT_EQ(static_cast<bool>(commitErr), !committed) << commitErr.message();
        EXPECT_EQ(valueOf(1), committed ? 1 : 0);
        EXPECT_EQ(db_.query("SELECT id FROM t WHERE id = 3").size(), 0u);
        EXPECT_EQ(pool->stats().inUse, 0u);
        db_.exec("UPDATE t SET v = 0");
        db_.exec("DELETE FROM t WHERE id > 2");
    }
    pool->close();
    other->close();
}

}  // namespace
}  // namespace duvaza::db
