#include "support/session_fixture.h"

#include <iostream>

#include "client/client.h"
#include "person/person.h"

namespace testsupport {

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
    server.reset();
    db.reset();
}

uint64_t SessionTest::createPerson(const std::string& forename, const std::string& surname, bool admin, bool active) {
    auto [tx, err] = duvaza::db::Con()->begin();
    EXPECT_FALSE(err) << err.message();
    auto [id, cerr] = duvaza::person::Create_tx(*tx, forename, surname, active ? 1 : 0, admin ? 1 : 0);
    EXPECT_FALSE(cerr) << cerr.message();
    EXPECT_FALSE(tx->commit());
    return id;
}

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

std::unique_ptr<ProtocolClient> SessionTest::loggedIn(uint64_t personId, const std::string& bindAddress) {
    Device d = createDevice(personId, "device " + std::to_string(++deviceCounter));
    auto c = connect(bindAddress);
    duvaza::Error err = c->registerAndLogin(d.uuid, d.token);
    EXPECT_FALSE(err) << err.message();
    return c;
}

std::unique_ptr<ProtocolClient> SessionTest::adminClient(const std::string& bindAddress) {
    uint64_t id = createPerson("Ada", "Admin " + std::to_string(++deviceCounter), true);
    return loggedIn(id, bindAddress);
}

}  // namespace testsupport
