#pragma once
// End-to-end fixture: a private database, the real server on it, and
// helpers that create people and devices and log clients in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/testdb.h"

namespace testsupport {

struct Device {
    uint64_t id = 0;
    duvaza::Uuid uuid;
    std::string token;
};

class SessionTest : public ::testing::Test {
protected:
    // Settings of the config table for the server; override before SetUp runs
    // through the constructor of a derived fixture.
    virtual ServerSetup setup() { return {}; }

    void SetUp() override;
    void TearDown() override;

    uint64_t createPerson(const std::string& forename, const std::string& surname, bool admin, bool active = true);
    Device createDevice(uint64_t personId, const std::string& name, uint64_t validDays = 1);
    std::unique_ptr<ProtocolClient> connect(const std::string& bindAddress = "");
    // A new device of the person, registered and logged in on a new connection.
    std::unique_ptr<ProtocolClient> loggedIn(uint64_t personId, const std::string& bindAddress = "");
    // An administrator with a logged-in client.
    std::unique_ptr<ProtocolClient> adminClient(const std::string& bindAddress = "");

    // A connection that the hub holds already: the upgrade is answered just
    // before the hub registers the client, an answered transaction comes after.
    std::unique_ptr<ProtocolClient> connectRegistered(const std::string& bindAddress = "");

    // A connection with options of its own (the port is filled in); a
    // refused upgrade is not a test failure here.
    std::unique_ptr<ProtocolClient> connectWith(ClientOptions options, duvaza::Error* err = nullptr);

    // The server's log table: the newest id (0 when empty), the messages of
    // one source after an id, and a wait until an entry of that source has
    // exactly this message (after the id). The first two read the table
    // once it has settled (ServerProcess::settleLog); the wait allows for
    // the moment the server takes to write an entry beyond the timeout.
    uint64_t lastLogId();
    std::vector<std::string> logSince(const std::string& source, uint64_t afterId);
    bool waitForLog(const std::string& source, const std::string& message, std::chrono::milliseconds timeout,
                    uint64_t afterId = 0);

    std::unique_ptr<TestDb> db;
    std::unique_ptr<ServerProcess> server;
    int deviceCounter = 0;
};

}  // namespace testsupport
