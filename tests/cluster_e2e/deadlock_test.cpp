// A request whose transaction deadlocks with another one starts over on its
// own: the client gets the one answer of the attempt that succeeded, and
// the request's work is committed once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <string>

#include "support/metrics_text.h"
#include "support/session_fixture.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;

class DeadlockTest : public SessionTest {};

// The other transaction, made the heavier one so that the server gives the
// request's up, holds the gap of the unique group name the request renames
// to, waits until the request (holding the group's row) waits for that
// gap, and then asks for the group's row itself.
TEST_F(DeadlockTest, ARequestThatDeadlocksStartsOverAndCommitsOnce) {
    auto admin = adminClient();
    const uint64_t member = createPerson("Mia", "Member", false);
    auto [created, cerr] = admin->request("group", "CREATE", bj::object{{"name", "before"}});
    ASSERT_FALSE(cerr) << cerr.message();
    const uint64_t group = created["payload"].as_object().at("id").to_number<uint64_t>();
    const MetricsText start = [&] {
        auto [m, err] = scrapeMetrics(server->port());
        EXPECT_FALSE(err) << err.message();
        return m;
    }();

    db->exec("CREATE TABLE ballast (id INT PRIMARY KEY) ENGINE=InnoDB");
    auto [other, oerr] = duvaza::db::Con()->begin();
    ASSERT_FALSE(oerr) << oerr.message();
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(other->exec("INSERT INTO ballast (id) VALUES (?)", {i}).second);
    ASSERT_FALSE(other->query("SELECT id FROM `group` WHERE name = 'after' FOR UPDATE").second);

    auto answer = std::async(std::launch::async, [&] {
        return admin->request("group", "UPDATE",
                              bj::object{{"id", group}, {"name", "after"}, {"memberIdsAdd", bj::array{member}}});
    });
    ASSERT_TRUE(db->waitForLockWaits(1, std::chrono::seconds(10)));
    auto [locked, lerr] = other->exec("UPDATE `group` SET name = name WHERE id = ?", {group});
    ASSERT_FALSE(lerr) << "the request's transaction should have been the one to give up: " << lerr.message();
    // The request starts over and waits for the row now.
    ASSERT_TRUE(db->waitForLockWaits(1, std::chrono::seconds(10)));
    ASSERT_FALSE(other->commit());

    auto [res, err] = answer.get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res["result"], "UPDATE_OK") << bj::serialize(res);
    EXPECT_EQ(res["payload"], (bj::object{{"error", ""}}));
    // Nothing else came for the request.
    auto [extra, xerr] = admin->readAny(std::chrono::milliseconds(300));
    EXPECT_TRUE(xerr || extra.find("\"syncUpdate\"") != std::string::npos) << extra;

    auto names = server->query("SELECT name FROM `group` WHERE id = ?", {group});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0][0].str(), "after");
    EXPECT_EQ(server->query("SELECT personId FROM person_group WHERE groupId = ?", {group}).size(), 1u);

    auto [m, merr] = scrapeMetrics(server->port());
    ASSERT_FALSE(merr) << merr.message();
    auto grown = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
        return m.value(name, labels).value_or(0) - start.value(name, labels).value_or(0);
    };
    EXPECT_EQ(grown("duvaza_db_transaction_retries_total", {{"cause", "conflict"}}), 1);
    EXPECT_EQ(grown("duvaza_requests_total", {{"resource", "group"}, {"action", "UPDATE"}, {"result", "OK"}}), 1);
    EXPECT_EQ(grown("duvaza_requests_total", {{"resource", "group"}, {"action", "UPDATE"}, {"result", "FAIL"}}), 0);
}

}  // namespace
