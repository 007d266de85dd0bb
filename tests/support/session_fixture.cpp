/*
 * Gives each end-to-end test its own TestDb and a started ServerProcess, plus helpers that act on
 * both. People and devices are written straight into the database through db::Con() in a
 * transaction of their own. Clients then connect to the server's port through ProtocolClient and
 * log in with the device's uuid and token, read back from the client table. The log helpers read
 * the server's log table either after it has settled or by polling until a row appears.
 */
#include "support/session_fixture.h"

#include <iostream>
#include <thread>

#include "client/client.h"
#include "person/person.h"

namespace testsupport {

// The server is built from the TestDb and the derived fixture's setup(). ASSERT_TRUE returns from
// SetUp on a failed start, so gtest skips the test body, and TearDown still prints the server's
// standard error.
void SessionTest::SetUp() {
    db = std::make_unique<TestDb>();
    server = std::make_unique<ServerProcess>(*db, setup());
    ASSERT_TRUE(server->start());
}


void SessionTest::TearDown() {
    if (HasFailure() && server) {
        std::cerr << "server " << (server->running() ? "still running" : "has ended") << "; its standard error:\n"
                  << server->stderrText() << std::endl;
    }
    // The server is destroyed first, which kills the child before the TestDb it uses is destroyed.
    server.reset();
    db.reset();
}

// Failures are reported with EXPECT only, so whatever id Create_tx gave is still returned and the
// test goes on.
uint64_t SessionTest::createPerson(const std::string& forename, const std::string& surname, bool admin, bool active) {
    auto [tx, err] = duvaza::db::Con()->begin();
    EXPECT_FALSE(err) << err.message();
    auto [id, cerr] = duvaza::person::Create_tx(*tx, forename, surname, active ? 1 : 0, admin ? 1 : 0);
    EXPECT_FALSE(cerr) << cerr.message();
    EXPECT_FALSE(tx->commit());
    return id;
}

// Create_tx gives back only the id, so the device's uuid and token are read back through the
// harness's own connection after the commit. When no row is found, both stay default.
Device SessionTest::createDevice(uint64_t personId, const std::string& name, uint64_t validDays) {
    auto [tx, err] = duvaza::db::Con()->begin();
    EXPECT_FALSE(err) << err.message();
    auto [id, cerr] = duvaza::client::Create_tx(*tx, personId, name, validDays);
    EXPECT_FALSE(cerr) << cerr.message();
    EXPECT_FALSE(tx->commit());
    Device d;
    d.id = id;
    auto rows = db->query("SELECT uuid, token FROM client WHERE id = ?", {id});
    if (rows.size() == 1) {
        d.uuid = rows[0][0].uuid();
        d.token = rows[0][1].str();
    }
    return d;
}

std::unique_ptr<ProtocolClient> SessionTest::connect(const std::string& bindAddress) {
    ClientOptions o;
    o.port = server->port();
    o.bindAddress = bindAddress;
    auto c = std::make_unique<ProtocolClient>(o);
    duvaza::Error err = c->connect();
    EXPECT_FALSE(err) << err.message();
    return c;
}

// deviceCounter keeps device names unique within a test; for example, the first call names the
// device "device 1".
std::unique_ptr<ProtocolClient> SessionTest::loggedIn(uint64_t personId, const std::string& bindAddress) {
    Device d = createDevice(personId, "device " + std::to_string(++deviceCounter));
    auto c = connect(bindAddress);
    duvaza::Error err = c->registerAndLogin(d.uuid, d.token);
    EXPECT_FALSE(err) << err.message();
    return c;
}

// The surname uses the shared counter too. The first adminClient makes "Admin 1", and its device
// becomes "device 2" because loggedIn increments the counter again.
std::unique_ptr<ProtocolClient> SessionTest::adminClient(const std::string& bindAddress) {
    uint64_t id = createPerson("Ada", "Admin " + std::to_string(++deviceCounter), true);
    return loggedIn(id, bindAddress);
}

// An empty transaction is sent and its answer awaited. The server answers transactions only after
// the hub has registered the client, so the answer proves registration.
std::unique_ptr<ProtocolClient> SessionTest::connectRegistered(const std::string& bindAddress) {
    auto c = connect(bindAddress);
    duvaza::Error err = c->sendText(R"({"transactionNr":0})");
    EXPECT_FALSE(err) << err.message();
    auto [text, rerr] = c->readMessage();
    EXPECT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(text, R"({"transactionNr":0,"responses":null})");
    return c;
}

// Unlike connect(), a failed connect is only passed out through err and is never a test failure. A
// port of 0 in the options means the server's port.
std::unique_ptr<ProtocolClient> SessionTest::connectWith(ClientOptions options, duvaza::Error* err) {
    if (options.port == 0) options.port = server->port();
    auto c = std::make_unique<ProtocolClient>(options);
    duvaza::Error e = c->connect();
    if (err) *err = e;
    return c;
}

// COALESCE makes an empty log table yield 0 rather than NULL.
uint64_t SessionTest::lastLogId() {
    auto rows = server->queryLog("SELECT COALESCE(MAX(id), 0) FROM log");
    return rows.empty() ? 0 : rows[0][0].u64();
}

std::vector<std::string> SessionTest::logSince(const std::string& source, uint64_t afterId) {
    std::vector<std::string> out;
    auto rows = server->queryLog("SELECT message FROM log WHERE source = ? AND id > ? ORDER BY id", {source, afterId});
    for (const auto& row : rows) out.push_back(row[0].str());
    return out;
}

bool SessionTest::waitForLog(const std::string& source, const std::string& message, std::chrono::milliseconds timeout,
                             uint64_t afterId) {
    // The entry is written a moment after it is made.
    constexpr std::chrono::seconds writeDelay{10};
    // The deadline is the timeout plus writeDelay; for example, a 500 ms timeout polls every 20 ms
    // for up to 10.5 s. This queries without settleLog, so it returns as soon as the row is there.
    auto until = std::chrono::steady_clock::now() + timeout + writeDelay;
    for (;;) {
        auto rows = server->query("SELECT COUNT(*) FROM log WHERE source = ? AND message = ? AND id > ?",
                                  {source, message, afterId});
        if (!rows.empty() && rows[0][0].u64() > 0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace testsupport
