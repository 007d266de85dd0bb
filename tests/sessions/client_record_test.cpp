// The connection record takes what a request decided (a session, a
// challenge, reloaded rule lists) only when the request's transaction
// commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "handlers/client.h"
#include "support/testdb.h"

namespace duvaza::handlers {
namespace {

using testsupport::TxEnd;

// Each test starts from a fresh db_ holding one active person with admin 0, one client row for
// device_ and four rules whose rule_effect rows give that person the rights 0, 1, 3 and 7; ruleOf_
// keeps those rules in that order.
class ClientRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        person_ = insert("INSERT INTO person (uuid, forename, surname, active, admin, changeDate) "
                         "VALUES (?, 'Ann', 'Record', 1, 0, 1)",
                         {Uuid::newRandom().first});
        device_ = Uuid::newRandom().first;
        clientId_ = insert("INSERT INTO client (uuid, personId, name, secret) VALUES (?, ?, 'desk', 'secret')",
                           {device_, person_});
        for (int64_t rights : {0, 1, 3, 7}) {
            const uint64_t rule = insert("INSERT INTO rule (uuid, name) VALUES (?, ?)",
                                         {Uuid::newRandom().first, std::to_string(rights)});
            db_.exec("INSERT INTO rule_effect (ruleId, personId, newAccess, rights, changeDate) VALUES (?, ?, 0, ?, 1)",
                     {rule, person_, rights});
            ruleOf_.push_back(rule);
        }
    }

    // Runs the statement on the connection from db::Con() rather than through db_, records a
    // non-fatal failure naming the SQL, and returns lastId, the id of the inserted row.
    uint64_t insert(const std::string& sql, const db::Params& params) {
        auto [r, err] = db::Con()->exec(sql, params);
        EXPECT_FALSE(err) << sql << ": " << err.message();
        return r.lastId;
    }
    // The transaction is handed back to the test, which ends it through db_.end with one of the
    // TxEnd ways.
    std::unique_ptr<db::Tx> begin() {
        auto [tx, err] = db::Con()->begin();
        EXPECT_FALSE(err) << err.message();
        return std::move(tx);
    }
    // The device_ and the key "key" given here are what holdsSession is checked against; the true
    // in it is what snapshot().admin shows after a commit, although the person row has admin 0.
    Session session() const { return Session{clientId_, device_, person_, true, "key"}; }

    // The rule lists as sorted ids: all, readable, writable.
    static std::vector<std::vector<uint64_t>> lists(const clientType::Snapshot& s) {
        // The ids are sorted so the comparison does not depend on the order in which the client
        // loaded the rules.
        std::vector<uint64_t> all;
        for (const auto& r : s.rules) all.push_back(r.Id);
        std::vector<std::vector<uint64_t>> out = {all, s.ruleIdsRead, s.ruleIdsWrite};
        for (auto& l : out) std::sort(l.begin(), l.end());
        return out;
    }

    testsupport::TestDb db_;
    uint64_t person_ = 0;
    Uuid device_;
    uint64_t clientId_ = 0;
    std::vector<uint64_t> ruleOf_;  // the rules with rights 0, 1, 3, 7
};

TEST_F(ClientRecordTest, LoginDecisionsApplyOnlyWithTheCommit) {
    const std::vector<std::vector<uint64_t>> granted = {
        ruleOf_, {ruleOf_[1], ruleOf_[2], ruleOf_[3]}, {ruleOf_[2], ruleOf_[3]}};
    // A new client and a new transaction for each way of ending it, so that one case cannot leave
    // state behind for the next.
    for (TxEnd how : {TxEnd::rollback, TxEnd::destroy, TxEnd::failedCommit, TxEnd::commit}) {
        SCOPED_TRACE(testsupport::describe(how));
        const bool committed = how == TxEnd::commit;
        auto client = std::make_shared<clientType>("127.0.0.1");
        auto tx = begin();
        // Both calls only stage their decisions: until db_.end the client still shows no session
        // and an empty challenge.
        client->setChallenge_tx(*tx, "challenge");
        ASSERT_FALSE(client->startSession_tx(*tx, session()));
        EXPECT_FALSE(client->holdsSession(device_, "key"));
        EXPECT_EQ(client->challenge(), "");
        db_.end(tx, how);

        // All or nothing: after a commit the session, the challenge, the person, the rules and the
        // admin flag all appear; after rollback, destruction or a failed commit none of them do.
        EXPECT_EQ(client->holdsSession(device_, "key"), committed);
        EXPECT_FALSE(client->holdsSession(device_, "other key"));
        EXPECT_FALSE(client->holdsSession(Uuid::newRandom().first, "key"));
        EXPECT_EQ(client->challenge(), committed ? "challenge" : "");
        EXPECT_EQ(client->personId(), committed ? person_ : 0u);
        EXPECT_EQ(client->hasRules(), committed);
        auto s = client->snapshot();
        EXPECT_EQ(s.id, committed ? clientId_ : 0u);
        EXPECT_EQ(s.admin, committed);
        // With the rights 0, 1, 3 and 7, the full list holds all four rules, the readable list
        // holds the rules with 1, 3 and 7, and the writable list holds those with 3 and 7; an
        // uncommitted client shows three empty lists.
        EXPECT_EQ(lists(s), committed ? granted : std::vector<std::vector<uint64_t>>(3));
    }
}

TEST_F(ClientRecordTest, ReloadedRulesReplaceTheListsOnlyWithTheCommit) {
    auto client = std::make_shared<clientType>("127.0.0.1");
    {
        auto tx = begin();
        ASSERT_FALSE(client->startSession_tx(*tx, session()));
        // This session is committed once; every reload below works on the same client.
        db_.end(tx, TxEnd::commit);
    }
    const auto before = lists(client->snapshot());
    // Only the rule with rights 7 is left, read-only.
    db_.exec("DELETE FROM rule_effect WHERE ruleId <> ?", {ruleOf_[3]});
    db_.exec("UPDATE rule_effect SET rights = 1");
    const std::vector<std::vector<uint64_t>> after = {{ruleOf_[3]}, {ruleOf_[3]}, {}};
    // The same client goes through all four endings, which works only because commit comes last:
    // every earlier ending must leave the lists equal to before.
    for (TxEnd how : {TxEnd::rollback, TxEnd::destroy, TxEnd::failedCommit, TxEnd::commit}) {
        SCOPED_TRACE(testsupport::describe(how));
        auto tx = begin();
        ASSERT_FALSE(client->updateRules_tx(*tx));
        EXPECT_EQ(lists(client->snapshot()), before);
        db_.end(tx, how);
        EXPECT_EQ(lists(client->snapshot()), how == TxEnd::commit ? after : before);
        // A reload that still finds the person active and the device present keeps the session
        // under every ending.
        EXPECT_TRUE(client->holdsSession(device_, "key"));
    }
}

// A reload takes the person's "admin" anew and revokes the session of a
// deactivated person or a deleted device, each only with the commit.
TEST_F(ClientRecordTest, ReloadRevokesOrDemotesTheSessionOnlyWithTheCommit) {
    struct Case {
        const char* what;
        const char* change;  // on the person's id
        bool revoked;
    };
    const Case cases[] = {
        {"demoted", "UPDATE person SET admin = 0 WHERE id = ?", false},
        {"deactivated", "UPDATE person SET active = 0 WHERE id = ?", true},
        {"device deleted", "DELETE FROM client WHERE personId = ?", true},
    };
    for (const auto& c : cases) {
        for (TxEnd how : {TxEnd::rollback, TxEnd::destroy, TxEnd::failedCommit, TxEnd::commit}) {
            SCOPED_TRACE(std::string(c.what) + ", " + testsupport::describe(how));
            // The change from the previous case was written outside any test transaction and
            // stays, so the person is made active and admin again first.
            db_.exec("UPDATE person SET active = 1, admin = 1 WHERE id = ?", {person_});
            // The device-deleted case removes the client row; it is inserted again and clientId_
            // takes its new id, so that session() points at an existing row.
            if (db_.query("SELECT id FROM client WHERE id = ?", {clientId_}).empty())
                clientId_ = insert("INSERT INTO client (uuid, personId, name, secret) VALUES (?, ?, 'desk', 'secret')",
                                   {device_, person_});
            auto client = std::make_shared<clientType>("127.0.0.1");
            {
                auto tx = begin();
                ASSERT_FALSE(client->startSession_tx(*tx, session()));
                db_.end(tx, TxEnd::commit);
            }
            db_.exec(c.change, {person_});

            auto tx = begin();
            ASSERT_FALSE(client->updateRules_tx(*tx));
            // Before the end of the transaction the reload shows nothing: the session and the
            // admin flag from the committed session are unchanged.
            EXPECT_TRUE(client->holdsSession(device_, "key"));
            EXPECT_TRUE(client->snapshot().admin);
            db_.end(tx, how);

            const bool committed = how == TxEnd::commit;
            const bool revoked = committed && c.revoked;
            EXPECT_EQ(client->holdsSession(device_, "key"), !revoked);
            EXPECT_EQ(client->personId(), revoked ? 0u : person_);
            EXPECT_EQ(client->hasRules(), !revoked);
            // After a commit admin is false in every case: the demoted person reads admin 0, and a
            // revoked session keeps no admin flag even though the deactivated person still has
            // admin 1.
            EXPECT_EQ(client->snapshot().admin, !committed);
        }
    }
}

}  // namespace
}  // namespace duvaza::handlers
