// One client's session and the administrators' changes across the two
// processes: a session that logged in on a opens the file transfers on b,
// and a change made on a (a rule deleted, an administrator demoted, a
// person deactivated) reaches the connections that b holds within two
// intervals of its change loop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "support/sync_client.h"
#include "support/transfer_client.h"
#include "transfer/transfer_fixture.h"

namespace clustertest {
namespace {

using namespace std::chrono_literals;
using duvaza::Uuid;
using duvaza::transfer_test::answerOf;
using duvaza::transfer_test::TransferTest;
using testsupport::ask;
using testsupport::FormPart;
using testsupport::text;

class ClusterSessionTest : public ClusterTest {
protected:
    // Asks until the answer's result is the wanted one or the time is up;
    // the last answer. How long it took goes to the test's output.
    bj::object askUntil(ProtocolClient& c, const std::string& ressource, const std::string& action,
                        const bj::value& payload, const std::string& wanted, std::chrono::milliseconds within,
                        const std::string& what) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            bj::object res = ask(c, ressource, action, payload);
            if (text(res["result"]) == wanted || res.empty() || std::chrono::steady_clock::now() - start > within) {
                report(what + ": " + text(res["result"]) + " after " + std::to_string(msSince(start)) + " ms (bound " +
                       std::to_string(within.count()) + " ms)");
                return res;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // Two intervals of the change loop, and a second for the change's date,
    // which the loop reads in whole seconds.
    std::chrono::milliseconds twoIntervals() {
        const auto interval = changeInterval();
        EXPECT_GT(interval.count(), 0);
        return 2 * interval + 1s;
    }
};

// The session of a client that logged in on a: "/upload" on b takes a
// version and a thumbnail, "/download" and "/thumbs" on b give them back,
// and a, which shares the file store, serves the same bytes.
TEST_F(ClusterSessionTest, TransfersOnTheOtherProcessTakeTheSession) {
    const uint64_t person = createPerson("Tara", "Transfer", false);
    const std::string ruleName = unique("transfers");
    ASSERT_NE(testsupport::createRule(*admin, ruleName, {{person, 7}}), 0u);
    auto member = loggedIn(person, portOf("a"));
    testsupport::nextSecond();
    int64_t syncDate = 0;
    const Uuid rule = testsupport::syncAll(*member, syncDate).ruleNamed(ruleName);
    ASSERT_FALSE(rule.isNil());
    const Uuid object = testsupport::newUuid();
    bj::object made = testsupport::assign(*member, {rule}, {{object, "file"}}, true);
    ASSERT_EQ(text(made["result"]), "UPDATE_OK") << bj::serialize(made);

    std::string content(1 << 20, '\0');
    testsupport::patternBytes(7, content.data(), content.size());
    const std::string image = "RIFF\x24\x01\x02\x03WEBPVP8 a thumbnail";
    const Uuid event = testsupport::newUuid();
    auto parts = TransferTest::fields(*member, object, event, Uuid::nil(), testsupport::sha256Hex(content));
    parts.push_back(FormPart::content("file", content));
    parts.push_back(FormPart::content("thumbnail", image));
    auto stored = answerOf(testsupport::upload(portOf("b"), parts));
    ASSERT_EQ(stored.status, 200) << stored.body << stored.error;
    EXPECT_EQ(stored.eventUuid, event.str());
    EXPECT_FALSE(stored.conflict);

    for (const char* server : {"b", "a"}) {
        SCOPED_TRACE(server);
        auto file = testsupport::fetch(portOf(server), "GET",
                                       TransferTest::target("/download", *member, {{"eventUuid", event.str()}}));
        EXPECT_EQ(file.status, 200) << file.error;
        EXPECT_EQ(file.bodyBytes, content.size());
        EXPECT_EQ(file.sha256, testsupport::sha256Hex(content));
        auto thumb = testsupport::fetch(portOf(server), "GET",
                                        TransferTest::target("/thumbs", *member, {{"objectUuid", object.str()}}));
        EXPECT_EQ(thumb.status, 200) << thumb.error;
        EXPECT_EQ(thumb.body, image);
    }
}

// A rule that an administrator deletes on a: a client of b that manages
// objects in it may no longer put objects into it, and its next sync
// tells of the deletion (the rule's object goes with it).
TEST_F(ClusterSessionTest, ARuleDeletedOnOneProcessIsGoneOnTheOther) {
    const uint64_t person = createPerson("Rudi", "Rules", false);
    const std::string ruleName = unique("doomed");
    const uint64_t ruleId = testsupport::createRule(*admin, ruleName, {{person, 7}});
    ASSERT_NE(ruleId, 0u);
    auto member = loggedIn(person, portOf("b"));
    testsupport::nextSecond();
    int64_t syncDate = 0;
    const Uuid rule = testsupport::syncAll(*member, syncDate).ruleNamed(ruleName);
    ASSERT_FALSE(rule.isNil());
    const Uuid object = testsupport::createObject(*member, syncDate, {rule}, "url");
    testsupport::nextSecond();
    testsupport::syncAll(*member, syncDate);

    bj::object deleted = ask(*admin, "rule", "DELETE", bj::object{{"id", ruleId}});
    ASSERT_EQ(text(deleted["result"]), "DELETE_OK") << bj::serialize(deleted);

    // The probe object goes into the rule for as long as b's session still
    // holds the rule.
    const Uuid probe = testsupport::newUuid();
    bj::array objects{bj::object{{"uuid", probe.str()}, {"type", "url"}}};
    bj::object refused = askUntil(*member, "ruleObject", "UPDATE",
                                  bj::object{{"ruleUuids", bj::array{rule.str()}}, {"objects", objects}, {"state", true}},
                                  "UPDATE_FAIL", twoIntervals(), "b's session lost the deleted rule");
    EXPECT_EQ(text(refused["result"]), "UPDATE_FAIL") << bj::serialize(refused);

    testsupport::nextSecond();
    testsupport::Synced after = testsupport::syncAll(*member, syncDate);
    EXPECT_TRUE(after.deleted(rule, "rule"));
    EXPECT_TRUE(after.deleted(object, "object"));
    EXPECT_FALSE(after.ruleRights(rule));
}

// An administrator logged in on both processes, demoted and promoted again
// on a: a follows at once, b within two intervals.
TEST_F(ClusterSessionTest, ADemotionOnOneProcessReachesTheSessionOnTheOther) {
    const uint64_t boss = createPerson("Olga", "Overseer", true);
    auto onA = loggedIn(boss, portOf("a"));
    auto onB = loggedIn(boss, portOf("b"));
    ASSERT_TRUE(onA->admin && onB->admin);
    const bj::object retrieve{{"id", boss}};

    struct Step {
        const char* what;
        int admin;
        const char* result;  // of an administrator's request
    };
    const Step steps[] = {
        {"demoted", 0, "RETRIEVE_FAIL"},
        {"promoted again", 1, "RETRIEVE_OK"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        bj::object updated = ask(*admin, "person", "UPDATE",
                                 bj::object{{"id", boss},
                                            {"forename", "Olga"},
                                            {"surname", unique("Overseer")},
                                            {"active", 1},
                                            {"admin", step.admin}});
        ASSERT_EQ(text(updated["result"]), "UPDATE_OK") << bj::serialize(updated);
        bj::object onThis = ask(*onA, "person", "RETRIEVE", retrieve);
        EXPECT_EQ(text(onThis["result"]), step.result) << bj::serialize(onThis);
        bj::object onOther = askUntil(*onB, "person", "RETRIEVE", retrieve, step.result, twoIntervals(),
                                      std::string("b's session ") + step.what);
        EXPECT_EQ(text(onOther["result"]), step.result) << bj::serialize(onOther);
        if (step.admin == 0) {
            EXPECT_TRUE(onOther["payload"].is_null()) << bj::serialize(onOther);
        }
    }
}

// A person deactivated on a: b closes the person's connection (1008)
// within two intervals.
TEST_F(ClusterSessionTest, ADeactivationOnOneProcessClosesTheConnectionOnTheOther) {
    const uint64_t person = createPerson("Dora", "Deactivated", false);
    auto onB = loggedIn(person, portOf("b"));
    ASSERT_FALSE(onB->sessionKey.empty());
    const auto within = twoIntervals();

    bj::object updated = ask(*admin, "person", "UPDATE",
                             bj::object{{"id", person},
                                        {"forename", "Dora"},
                                        {"surname", unique("Deactivated")},
                                        {"active", 0},
                                        {"admin", 0}});
    ASSERT_EQ(text(updated["result"]), "UPDATE_OK") << bj::serialize(updated);
    const auto start = std::chrono::steady_clock::now();
    // Pushes may come first; the end of the connection ends the reading.
    for (;;) {
        auto [message, err] = onB->readAny(within);
        if (err || msSince(start) > within.count()) break;
    }
    report("b closed the connection after " + std::to_string(msSince(start)) + " ms, code " +
           std::to_string(onB->closeCode()));
    EXPECT_EQ(onB->closeCode(), 1008);
    EXPECT_LE(msSince(start), within.count() + 500);
}

}  // namespace
}  // namespace clustertest
