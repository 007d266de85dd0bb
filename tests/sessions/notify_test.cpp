// Change notification end to end: the nudge at login, the 10-second spacing
// of nudges per connection, the change loop, and the connections of a
// person after one of its devices is deleted. The server runs at a quarter
// of real time, so these seconds are the server's (ServerProcess::scaled).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/session_fixture.h"
#include "tools/tools.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string syncUpdate =
    R"({"transactionNr":0,"responses":[{"ressource":"syncUpdate","result":"OK","payload":{}}]})";

struct Pushes {
    std::vector<Clock::time_point> times;  // arrival of each pushed syncUpdate
    std::vector<std::string> others;       // anything else that came
};

// Reads the connection until the deadline, or until `stopAfter` pushes came.
Pushes watch(ProtocolClient& c, Clock::time_point deadline, size_t stopAfter = std::numeric_limits<size_t>::max()) {
    Pushes p;
    while (p.times.size() < stopAfter) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        auto [text, err] = c.readAny(left);
        if (err) break;
        if (text == syncUpdate) p.times.push_back(Clock::now());
        else p.others.push_back(text);
    }
    return p;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::string timeScale = "0.25";

class NotifyTest : public SessionTest {
protected:
    ServerSetup setup() override { return {.configRows = {{"logLevelSync", "3"}}, .timeScale = timeScale}; }

    // A rule with effective rights of the person on it (written as if long ago).
    uint64_t ruleFor(uint64_t personId, const std::string& name, int64_t rights) {
        db->exec("INSERT INTO rule (uuid, name) VALUES (?, ?)", {duvaza::Uuid::newRandom().first, name});
        uint64_t ruleId = db->query("SELECT id FROM rule WHERE name = ?", {name})[0][0].u64();
        db->exec("INSERT INTO rule_effect (ruleId, personId, newAccess, rights, changeDate) VALUES (?, ?, 0, ?, ?)",
                 {ruleId, personId, rights, duvaza::tools::GetTimeUnix() - 100});
        return ruleId;
    }

    void createPersonByAdmin(ProtocolClient& admin, const std::string& forename) {
        auto [res, err] = admin.request("person", "CREATE", bj::object{{"forename", forename}, {"surname", "Change"}});
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(res["result"], "CREATE_OK");
    }

    // The sync messages of one "sync" "EXEC" on the connection.
    std::vector<std::string> syncLog(ProtocolClient& c) {
        uint64_t mark = lastLogId();
        auto [res, err] = c.request("sync", "EXEC", bj::object());
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(res["result"], "EXEC_OK");
        return logSince("sync", mark);
    }
};

// Three changes within a few seconds. A connection that has never been
// nudged gets one nudge at once and a second 10 seconds after it, into which
// the third change is merged; a connection nudged at its login gets one
// nudge 10 seconds after that one for all three.
TEST_F(NotifyTest, NudgesAreSpacedTenSecondsAndMerged) {
    auto admin = adminClient("127.0.0.2");
    uint64_t person = createPerson("Lou", "Listener", false);
    auto listener = loggedIn(person, "127.0.0.3");
    // "LOGIN_OK", and the nudge of the login at once (before or after the answer).
    ASSERT_TRUE(listener->waitSyncUpdate(5s));
    const auto loginNudge = Clock::now();
    auto anonymous = connectRegistered("127.0.0.4");

    const auto changesStart = Clock::now();
    createPersonByAdmin(*admin, "One");
    ASSERT_TRUE(anonymous->waitSyncUpdate(5s));  // never nudged before: at once
    const auto anonymousFirst = Clock::now();
    createPersonByAdmin(*admin, "Two");
    createPersonByAdmin(*admin, "Three");
    ASSERT_LT(Clock::now() - changesStart, server->scaled(8s)) << "the changes took too long to test the spacing";

    // Long enough for the second nudges and for a third one, were it sent.
    const auto deadline = anonymousFirst + server->scaled(24s);
    auto anonymousWatch = std::async(std::launch::async, [&] { return watch(*anonymous, deadline); });
    auto listenerWatch = std::async(std::launch::async, [&] { return watch(*listener, deadline); });
    Pushes anonymousPushes = anonymousWatch.get();
    Pushes listenerPushes = listenerWatch.get();

    EXPECT_TRUE(anonymousPushes.others.empty());
    EXPECT_TRUE(listenerPushes.others.empty());
    ASSERT_EQ(anonymousPushes.times.size(), 1u);
    ASSERT_EQ(listenerPushes.times.size(), 1u);
    // Whole-second clocks: "10 seconds later" is more than 9 s of the server's time.
    const double anonymousGap = seconds(anonymousPushes.times[0] - anonymousFirst);
    const double listenerGap = seconds(listenerPushes.times[0] - loginNudge);
    EXPECT_GE(anonymousGap, seconds(server->scaled(8s)));
    EXPECT_LE(anonymousGap, seconds(server->scaled(20s)));
    EXPECT_GE(listenerGap, seconds(server->scaled(8s)));
    EXPECT_LE(listenerGap, seconds(server->scaled(20s)));
}

// The change loop nudges the connections that hold at least one rule,
// whatever kind of change it finds.
struct LoopCase {
    const char* name;
    const char* statement;  // parameters: person id, rule id, now
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class LoopNotifyTest : public NotifyTest, public ::testing::WithParamInterface<LoopCase> {
protected:
    ServerSetup setup() override {
        return {.configRows = {{"logLevelSync", "3"}, {"syncCheckIntervalSeconds", "1"}}, .timeScale = timeScale};
    }
};

TEST_P(LoopNotifyTest, LoopNudgesOnlyConnectionsHoldingRules) {
    uint64_t holder = createPerson("Rui", "Holder", false);
    uint64_t bare = createPerson("Nel", "Bare", false);
    uint64_t ruleId = ruleFor(holder, "Loop Rule", 1);

    auto withRules = loggedIn(holder, "127.0.0.2");
    ASSERT_TRUE(withRules->waitSyncUpdate(5s));
    const auto holderNudge = Clock::now();
    auto withoutRules = loggedIn(bare, "127.0.0.3");
    ASSERT_TRUE(withoutRules->waitSyncUpdate(5s));
    auto anonymous = connectRegistered("127.0.0.4");

    // Nothing has changed so far, so the loop has had nothing to report.
    for (const auto& m : logSince("sync", 0)) EXPECT_EQ(m.rfind("loop ran", 0), std::string::npos) << m;

    const uint64_t mark = lastLogId();
    const int64_t now = duvaza::tools::GetTimeUnix();
    const std::string statement = GetParam().statement;
    if (statement.find("object_event") != std::string::npos)
        db->exec(statement, {duvaza::Uuid::newRandom().first, holder, ruleId, now});
    else if (statement.find("deletion_event") != std::string::npos)
        db->exec(statement, {holder, now, duvaza::Uuid::newRandom().first});
    else
        db->exec(statement, {now, ruleId, holder});

    ASSERT_TRUE(waitForLog("sync", "loop ran, 1 clients were notified about changes", 15s, mark));
    // The holder was nudged at its login, so this nudge follows 10 s later.
    Pushes pushes = watch(*withRules, holderNudge + server->scaled(25s), 1);
    ASSERT_EQ(pushes.times.size(), 1u);
    const double gap = seconds(pushes.times[0] - holderNudge);
    EXPECT_GE(gap, seconds(server->scaled(8s)));
    EXPECT_LE(gap, seconds(server->scaled(25s)));

    // Any nudge of the others would have come by now (the one without rules
    // was nudged at its login together with the holder, the anonymous one
    // was never nudged; the margin is for the work of the server, not on its
    // time scale). An answer drains everything that came before it.
    std::this_thread::sleep_until(pushes.times[0] + 2s);
    for (ProtocolClient* c : {withRules.get(), withoutRules.get(), anonymous.get()}) {
        auto [res, err] = c->request("keepAlive", "PING", nullptr);
        ASSERT_FALSE(err) << err.message();
    }
    EXPECT_EQ(withRules->syncUpdatesSeen(), 2);     // login, loop
    EXPECT_EQ(withoutRules->syncUpdatesSeen(), 1);  // login only
    EXPECT_EQ(anonymous->syncUpdatesSeen(), 0);
    for (const auto& m : logSince("sync", mark))
        if (m.rfind("loop ran", 0) == 0) {
            EXPECT_EQ(m, "loop ran, 1 clients were notified about changes");
        }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LoopNotifyTest,
    ::testing::Values(
        LoopCase{"ObjectEvent",
                 "INSERT INTO object_event (uuid, objectId, personId, ruleId, type, event, metaValue, date) "
                 "VALUES (?, 1, ?, ?, 'name', 'CHANGED', 'x', ?)"},
        LoopCase{"DeletionEvent",
                 "INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?, 'object', ?, ?)"},
        // Only the date of an effective right moves.
        LoopCase{"RuleEffectChangeDate", "UPDATE rule_effect SET changeDate = ? WHERE ruleId = ? AND personId = ?"}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

TEST_F(NotifyTest, DeletedDeviceIsClosedWhileItsSiblingKeepsItsRules) {
    auto admin = adminClient("127.0.0.2");
    uint64_t person = createPerson("Dee", "Deleted", false);
    ruleFor(person, "Shared Rule", 3);
    Device doomed = createDevice(person, "doomed");
    auto deletedClient = connect("127.0.0.3");
    duvaza::Error err = deletedClient->registerAndLogin(doomed.uuid, doomed.token);
    ASSERT_FALSE(err) << err.message();
    auto sibling = loggedIn(person, "127.0.0.4");

    const std::string withRules = "1 rules are assigned, 1 have write permissions";
    auto log = syncLog(*deletedClient);
    EXPECT_EQ(std::count(log.begin(), log.end(), withRules), 1);

    auto [res, derr] = admin->request("client", "DELETE", bj::object{{"id", doomed.id}});
    ASSERT_FALSE(derr) << derr.message();
    EXPECT_EQ(res["result"], "DELETE_OK");
    EXPECT_TRUE(server->query("SELECT id FROM client WHERE id = ?", {doomed.id}).empty());

    // The reload closed the deleted device's connection (policy violation).
    Pushes after = watch(*deletedClient, Clock::now() + 5s);
    EXPECT_TRUE(after.others.empty());
    EXPECT_EQ(deletedClient->closeCode(), 1008);
    // The person's other device keeps its rules.
    log = syncLog(*sibling);
    EXPECT_EQ(std::count(log.begin(), log.end(), withRules), 1);
}

}  // namespace
