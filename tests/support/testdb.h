#pragma once
// A private database per test: created from the schema script on the
// MariaDB server that scripts/test.sh starts, opened as the process-wide
// pool, dropped at the end.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "db/db.h"

namespace testsupport {

struct ServerSettings {
    std::string host;
    uint64_t port = 0;
    std::string user;
    std::string pass;
};

// From DURIDA_TEST_DB_HOST, _PORT, _USER, _PASS (defaults 127.0.0.1:3306 root).
ServerSettings serverSettings();

// The path of a file in the source tree.
std::string sourcePath(const std::string& relative);

// The ways a test ends a transaction: committed, rolled back, destroyed
// unended, or committed after another connection killed its connection.
enum class TxEnd { commit, rollback, destroy, failedCommit };
const char* describe(TxEnd how);

class TestDb {
public:
    // Creates the database and, unless empty is set, applies the schema script.
    explicit TestDb(bool empty = false);
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;

    const std::string& name() const { return name_; }
    const ServerSettings& server() const { return server_; }
    // Runs a statement on the test database; fails the test on error. Both
    // flush this process's log first (log::Flush), so that a statement sees
    // every entry made before it, and a "DELETE FROM log" leaves none behind.
    void exec(const std::string& sql, const duvaza::db::Params& params = {});
    duvaza::db::Rows query(const std::string& sql, const duvaza::db::Params& params = {});
    // Applies a schema script the way the setup assistant does.
    void applyScript(const std::string& path);
    // Ends the transaction as told and resets tx; fails the test when the
    // commit fails unless told to make it fail.
    void end(std::unique_ptr<duvaza::db::Tx>& tx, TxEnd how);
    // Kills the transaction's connection from another one: the server rolls
    // the transaction back, and its next statement or commit finds the
    // connection lost.
    void killConnection(duvaza::db::Tx& tx);
    // Waits until exactly this many statements on the test database wait
    // for a row lock (at most the timeout); whether they did.
    bool waitForLockWaits(uint64_t count, std::chrono::milliseconds timeout);

private:
    ServerSettings server_;
    std::string name_;
    std::shared_ptr<duvaza::db::Pool> admin_;
};

}  // namespace testsupport
