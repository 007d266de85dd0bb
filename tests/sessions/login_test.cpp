// Registration, the challenge login and the session check, end to end.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/session_fixture.h"
#include "tools/crypt.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;

class LoginTest : public SessionTest {};

TEST_F(LoginTest, RegisterThenLoginGivesSessionAndRejectsTokenReuse) {
    uint64_t person = createPerson("Lia", "Novak", false);
    Device d = createDevice(person, "laptop");
    auto c = connect();
    duvaza::Error err0 = c->registerDevice(d.uuid, d.token);
    ASSERT_FALSE(err0) << err0.message();
    EXPECT_EQ(c->secret.size(), 64u);
    duvaza::Error err1 = c->login(d.uuid, c->secret);
    ASSERT_FALSE(err1) << err1.message();
    EXPECT_EQ(c->sessionKey.size(), 32u);
    EXPECT_FALSE(c->admin);

    // The token is used up.
    auto c2 = connect("127.0.0.2");
    auto [res, err] = c2->request("auth", "REGISTER", bj::object{{"syncVersion", "1"}, {"uuid", d.uuid.str()}, {"token", d.token}});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res["result"], "REGISTER_FAIL");
}

TEST_F(LoginTest, KeepAliveNeedsSession) {
    auto c = connect();
    auto [res, err] = c->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res["result"], "PING_FAIL");
    EXPECT_EQ(bj::serialize(res["payload"]), "{}");

    uint64_t person = createPerson("Kai", "Berg", false);
    auto logged = loggedIn(person);
    auto [ok, err2] = logged->request("keepAlive", "PING", nullptr);
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_EQ(ok["result"], "PING_OK");
    EXPECT_TRUE(ok["payload"].is_null());
}

}  // namespace
