#pragma once
// End-to-end fixture: a private database, the real server on it, and
// helpers that create people and devices and log clients in.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

    std::unique_ptr<TestDb> db;
    std::unique_ptr<ServerProcess> server;
    int deviceCounter = 0;
};

}  // namespace testsupport
