// New versions of one file made from the same version at the same time, on
// both processes and so on two database nodes: one is stored, every other
// one is answered as a conflict, and the object's versions run without
// gaps or doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "support/sync_client.h"
#include "support/transfer_client.h"
#include "transfer/transfer_fixture.h"

namespace clustertest {
namespace {

using duvaza::Uuid;
using duvaza::transfer_test::answerOf;
using duvaza::transfer_test::TransferTest;
using duvaza::transfer_test::UploadAnswer;
using testsupport::FormPart;
using testsupport::text;

// Lets threads on once all have come, or the time is up (a thread that
// never comes fails the test elsewhere).
class Gate {
public:
    explicit Gate(int count) : left_(count) {}
    void pass() {
        std::unique_lock lock(mx_);
        if (--left_ <= 0) cv_.notify_all();
        else cv_.wait_for(lock, std::chrono::seconds(20), [this] { return left_ <= 0; });
    }

private:
    std::mutex mx_;
    std::condition_variable cv_;
    int left_;
};

// One new version of a file as an upload attempt made it.
struct Attempt {
    std::string server;
    Uuid event;
    std::string content;
    UploadAnswer answer;
};

class ClusterUploadTest : public ClusterTest {
protected:
    // Uploads new versions of the object, all made from the version of the
    // base event, at the same time, alternately through a and b (each with
    // the device that logged in there).
    std::vector<Attempt> race(const Uuid& object, const Uuid& base, int count) {
        std::vector<Attempt> attempts(count);
        for (int i = 0; i < count; ++i) {
            attempts[i].server = i % 2 == 0 ? "a" : "b";
            attempts[i].event = testsupport::newUuid();
            attempts[i].content = std::string(4096, static_cast<char>('A' + i));
        }
        // Every upload has sent its fields and the part header of its
        // content, and so passed the check the server makes before the
        // content, before any sends a byte of the content: the versions
        // meet where they are recorded.
        Gate gate(count);
        std::vector<std::thread> threads;
        for (auto& a : attempts)
            threads.emplace_back([&, port = portOf(a.server), &a = a] {
                auto body = TransferTest::fields(*devices.at(a.server), object, a.event, base,
                                                 testsupport::sha256Hex(a.content));
                body.push_back(FormPart::generated("file", a.content.size(), [&](uint64_t offset, char* dst, size_t len) {
                    if (offset == 0) gate.pass();
                    std::copy_n(a.content.data() + offset, len, dst);
                }));
                a.answer = answerOf(testsupport::upload(port, body));
            });
        for (auto& t : threads) t.join();
        return attempts;
    }

    std::map<std::string, std::unique_ptr<ProtocolClient>> devices;
};

// Twenty versions made from one, in three rounds (each made from the
// round before's winner): exactly one is stored per round, the others
// are answered as conflicts that name the winner's event, and the object's
// versions run 1, 2, 3, 4 with the winners' contents.
TEST_F(ClusterUploadTest, ConcurrentVersionsOnBothProcessesStoreOneAndConflictTheRest) {
    constexpr int uploads = 20;
    constexpr int rounds = 3;
    const uint64_t person = createPerson("Vera", "Versions", false);
    const std::string ruleName = unique("versions");
    ASSERT_NE(testsupport::createRule(*admin, ruleName, {{person, 7}}), 0u);
    for (const char* server : {"a", "b"}) devices[server] = loggedIn(person, portOf(server));
    ASSERT_FALSE(HasFailure());
    testsupport::nextSecond();
    int64_t syncDate = 0;
    const Uuid rule = testsupport::syncAll(*devices["a"], syncDate).ruleNamed(ruleName);
    ASSERT_FALSE(rule.isNil());
    const Uuid object = testsupport::newUuid();
    bj::object made = testsupport::assign(*devices["a"], {rule}, {{object, "file"}}, true);
    ASSERT_EQ(text(made["result"]), "UPDATE_OK") << bj::serialize(made);

    // The first version, which the first round's are made from.
    const std::string first = "the first version";
    Uuid base = testsupport::newUuid();
    auto parts = TransferTest::fields(*devices["a"], object, base, Uuid::nil(), testsupport::sha256Hex(first));
    parts.push_back(FormPart::content("file", first));
    UploadAnswer stored = answerOf(testsupport::upload(portOf("a"), parts));
    ASSERT_EQ(stored.status, 200) << stored.body << stored.error;
    ASSERT_EQ(stored.eventUuid, base.str());

    std::vector<std::pair<std::string, uint64_t>> expected = {{base.str(), 1}};
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<Attempt> attempts = race(object, base, uploads);
        std::vector<const Attempt*> winners;
        for (const auto& a : attempts) {
            ASSERT_EQ(a.answer.status, 200) << a.server << ": " << a.answer.body << a.answer.error;
            if (!a.answer.conflict) winners.push_back(&a);
        }
        ASSERT_EQ(winners.size(), 1u) << "versions stored in this round";
        const Attempt& winner = *winners.front();
        for (const auto& a : attempts) EXPECT_EQ(a.answer.eventUuid, winner.event.str()) << a.server;

        // The store holds the winner's bytes for both processes, and
        // nothing under a loser's event.
        for (const char* server : {"a", "b"}) {
            auto file = testsupport::fetch(
                portOf(server), "GET", TransferTest::target("/download", *devices[server], {{"eventUuid", winner.event.str()}}));
            EXPECT_EQ(file.status, 200) << server << ": " << file.error;
            EXPECT_EQ(file.sha256, testsupport::sha256Hex(winner.content)) << server;
        }
        const Attempt& loser = attempts[winner.server == "a" ? 1 : 0];
        auto missing = testsupport::fetch(portOf(loser.server), "GET",
                                          TransferTest::target("/download", *devices[loser.server],
                                                               {{"eventUuid", loser.event.str()}}));
        EXPECT_EQ(missing.status, 401);

        expected.emplace_back(winner.event.str(), round + 1);
        base = winner.event;
    }

    // What a client sees of the object's versions.
    testsupport::nextSecond();
    int64_t fresh = 0;
    testsupport::Synced seen = testsupport::syncAll(*devices["b"], fresh);
    std::vector<std::pair<std::string, uint64_t>> versions;
    for (const auto& e : seen.events[object.str()])
        if (text(e.at("type")) == "file") versions.emplace_back(text(e.at("uuid")), e.at("version").to_number<uint64_t>());
    EXPECT_EQ(versions, expected);
}

}  // namespace
}  // namespace clustertest
