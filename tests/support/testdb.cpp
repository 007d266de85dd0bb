/*
 * Gives each test its own database on the test server. The constructor creates a uniquely named
 * database through a separate admin pool, opens it as the process-wide pool that db::Con() hands
 * out, and unless empty is set fills it from the schema script; the destructor closes that pool
 * and drops the database. exec and query go through the process-wide pool, while killConnection
 * and waitForLockWaits use the admin pool so that they act on other connections from outside.
 */
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tools/database.h"
#include "tools/tools.h"

namespace testsupport {

namespace {
std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // An unset and an empty variable both give the fallback.
    return v && *v ? v : fallback;
}

// The connections whose transactions wait for a lock, from the TRANSACTIONS
// section of InnoDB's monitor report.
std::vector<uint64_t> lockWaitThreads(const std::string& report) {
    // Each segment runs from one "---TRANSACTION " marker to the next, the last to the end of the
    // report. A segment holding a "LOCK WAIT" line gives the number after its first "thread id":
    // "---TRANSACTION 421, ACTIVE 3 sec\nLOCK WAIT 2 lock struct(s)\nMySQL thread id 17, OS thread
    // handle" gives 17.
    static const std::regex thread(R"(thread id (\d+),)");
    std::vector<uint64_t> out;
    for (size_t at = report.find("---TRANSACTION "); at != std::string::npos;) {
        const size_t next = report.find("---TRANSACTION ", at + 1);
        const std::string trx = report.substr(at, next == std::string::npos ? std::string::npos : next - at);
        std::smatch m;
        if (trx.find("\nLOCK WAIT ") != std::string::npos && std::regex_search(trx, m, thread))
            out.push_back(std::stoull(m[1].str()));
        at = next;
    }
    return out;
}
}  // namespace

ServerSettings serverSettings() {
    ServerSettings s;
    s.host = env("DURIDA_TEST_DB_HOST", "127.0.0.1");
    // std::stoull throws on a port that is not a number.
    s.port = std::stoull(env("DURIDA_TEST_DB_PORT", "3306"));
    s.user = env("DURIDA_TEST_DB_USER", "root");
    s.pass = env("DURIDA_TEST_DB_PASS", "");
    return s;
}

std::string sourcePath(const std::string& relative) { return std::string(DURIDA_SOURCE_DIR) + "/" + relative; }

TestDb::TestDb(bool empty) : server_(serverSettings()) {
    static std::atomic<int> counter{0};
    // The process id keeps names apart across test programs sharing the server, and the counter
    // keeps them apart within one process: the third TestDb in process 4242 is named "t4242_2_"
    // plus six random characters.
    name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
            duvaza::tools::RandStringRunes(6);
    duvaza::db::LibraryInit();
    // No default database, so this pool can create and drop the test database and kill connections
    // of the process-wide pool.
    admin_ = std::make_shared<duvaza::db::Pool>(duvaza::db::Options{server_.host, server_.port, "", server_.user, server_.pass});
    auto err = admin_->execText("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    if (err) throw std::runtime_error("cannot create test database: " + err.message());
    if (auto e = duvaza::db::Open(server_.host, server_.port, name_, server_.user, server_.pass))
        throw std::runtime_error(e.message());
    if (!empty) applyScript(sourcePath("templates/db_init.sql"));
}

TestDb::~TestDb() {
    // The process-wide pool is closed before the drop; any error from the drop is ignored.
    duvaza::db::Close();
    if (admin_) {
        admin_->execText("DROP DATABASE IF EXISTS `" + name_ + "`");
        admin_->close();
    }
}

void TestDb::applyScript(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto pool = duvaza::db::Con();
    size_t start = 0;
    // Splits the text at every ';', whether or not it is inside quotes or a comment. One trailing
    // newline is cut from each piece and empty pieces are skipped: "A;\nB;\n" runs "A" and then
    // "\nB", and the final "\n" becomes empty and is skipped.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty() && piece.back() == '\n') piece.pop_back();
        if (!piece.empty()) {
            if (auto err = pool->execText(piece)) throw std::runtime_error("schema statement failed: " + err.message());
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

void TestDb::exec(const std::string& sql, const duvaza::db::Params& params) {
    duvaza::log::Flush();
    auto [r, err] = duvaza::db::Con()->exec(sql, params);
    // ASSERT_FALSE returns only from this function; the calling test goes on unless it checks for
    // a fatal failure.
    ASSERT_FALSE(err) << sql << ": " << err.message();
}

const char* describe(TxEnd how) {
    switch (how) {
        case TxEnd::commit: return "committed";
        case TxEnd::rollback: return "rolled back";
        case TxEnd::destroy: return "destroyed unended";
        case TxEnd::failedCommit: return "commit failed";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

void TestDb::end(std::unique_ptr<duvaza::db::Tx>& tx, TxEnd how) {
    switch (how) {
        case TxEnd::commit: {
            auto err = tx->commit();
            EXPECT_FALSE(err) << err.message();
            break;
        }
        case TxEnd::rollback: {
            auto err = tx->rollback();
            EXPECT_FALSE(err) << err.message();
            break;
        }
        case TxEnd::destroy: break;
        case TxEnd::failedCommit: {
            killConnection(*tx);
            // HasFatalFailure covers the whole current test, so an earlier fatal failure also
            // returns here, with tx left unreset.
            if (::testing::Test::HasFatalFailure()) return;
            // The server has rolled the transaction back, so the commit has to report an error.
            EXPECT_TRUE(tx->commit());
            break;
        }
    }
    tx.reset();
}

void TestDb::killConnection(duvaza::db::Tx& tx) {
    // The id is read on the transaction's own connection, and the kill is sent on the admin pool,
    // a different connection.
    auto [row, err] = tx.queryRow("SELECT CONNECTION_ID()");
    ASSERT_FALSE(err) << err.message();
    auto [r, kerr] = admin_->exec("KILL CONNECTION ?", {row[0].u64()});
    ASSERT_FALSE(kerr) << kerr.message();
}

bool TestDb::waitForLockWaits(uint64_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // information_schema.INNODB_TRX is a cache that InnoDB renews only
        // once nobody has read it for 100 ms: other test programs polling
        // the same server can keep it stale for good. The monitor's report
        // is made afresh on every call.
        auto [report, err] = admin_->query("SHOW ENGINE INNODB STATUS");
        EXPECT_FALSE(err) << err.message();
        if (err) return false;
        // A lock-waiting thread counts only if PROCESSLIST shows it in this test's database, so
        // waits in other databases on the same server are left out. The count has to match
        // exactly. report[0][2] is the Status column of the monitor output.
        const std::vector<uint64_t> waiting =
            report.empty() ? std::vector<uint64_t>{} : lockWaitThreads(report[0][2].str());
        auto [rows, perr] =
            admin_->query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND ID IN (" +
                              duvaza::tools::SqlIntSeq(waiting) + ")",
                          {name_});
        EXPECT_FALSE(perr) << perr.message();
        if (perr) return false;
        if (!rows.empty() && rows[0][0].u64() == count) return true;
        // The check runs at least once even with a zero timeout, and then every 20 ms.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

duvaza::db::Rows TestDb::query(const std::string& sql, const duvaza::db::Params& params) {
    duvaza::log::Flush();
    auto [rows, err] = duvaza::db::Con()->query(sql, params);
    // A failure here does not stop the test, and the rows from the failed query are still
    // returned.
    EXPECT_FALSE(err) << sql << ": " << err.message();
    return rows;
}

}  // namespace testsupport
