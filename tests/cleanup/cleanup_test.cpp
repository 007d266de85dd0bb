// The daily clean-up: its three passes at a given time and its loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cleanUp/cleanUp.h"
#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "object/object.h"
#include "support/testdb.h"
#include "types/uuid.h"
#include "unit/temp_dir.h"

namespace duvaza::cleanUp {
namespace {

using namespace std::chrono_literals;

// A fixed current time in seconds is handed to each pass, so every bound is computed from a known
// value instead of the clock.
constexpr int64_t now = 1'700'000'000;
// Seconds per day; for example, 30 days put the bound at 1,700,000,000 − 2,592,000 =
// 1,697,408,000.
constexpr int64_t day = 86400;

// The fixture points the three configured folders at a fresh temporary directory and uses a test
// database. Its helpers write settings, insert rows and read back the application log, where every
// pass writes its summary or error.
class CleanUpTest : public ::testing::Test {
protected:
    // The folders must exist before a pass lists or deletes in them; a missing temporary folder is
    // tested on its own by removing it again.
    void SetUp() override {
        config::File.Paths.Files = dir_.file("files");
        config::File.Paths.Thumbnails = dir_.file("thumbnails");
        config::File.Paths.Temp = dir_.file("temp");
        for (const auto* p : {&config::File.Paths.Files, &config::File.Paths.Thumbnails, &config::File.Paths.Temp})
            std::filesystem::create_directories(*p);
        // Loads the stored settings into the process; a returned error fails the setup.
        ASSERT_FALSE(config::ReadFromDb());
        // The summary lines are information entries.
        log::SetLevel(log::srcApp, 3);
    }
    // Paths, log state and the loop's pause are process-wide, so each is reset here to keep one
    // test's changes out of the next.
    void TearDown() override {
        config::File.Paths = {};
        log::ResetForTests();
        SetSleepForTests(60s);
    }

    // Each setting is committed in its own transaction before the pass runs, so the pass reads it
    // from the database.
    void setting(const std::string& name, uint64_t value) {
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(config::SetUint64_tx(*tx, name, value));
        ASSERT_FALSE(tx->commit());
    }
    // Returns the new row's generated id; a failing statement marks the test failed but still
    // returns.
    uint64_t insert(const std::string& sql, const db::Params& params) {
        auto [r, err] = db::Con()->exec(sql, params);
        EXPECT_FALSE(err) << sql << ": " << err.message();
        return r.lastId;
    }
    // Only rows of the application source are returned, in insertion order, because the passes log
    // their summaries and errors there.
    std::vector<std::string> appLog() {
        std::vector<std::string> out;
        for (const auto& row : db_.query("SELECT message FROM log WHERE source = 'application' ORDER BY id"))
            out.push_back(row[0].str());
        return out;
    }
    bool logged(const std::string& message) {
        auto all = appLog();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    // rfind with position 0 only matches at the start, so this counts messages that begin with the
    // prefix.
    size_t loggedStartingWith(const std::string& prefix) {
        auto all = appLog();
        return std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    }

    testsupport::TestDb db_;
    testsupport::TempDir dir_;
};

// ---- log entries ----

struct LogCase {
    const char* name;
    uint64_t days;
    // Each row's message is its own offset, so the surviving rows read back as the list of kept
    // offsets.
    std::vector<int64_t> offsetsMilli;
    std::vector<int64_t> kept;
};
// Lets gtest print the case's name in failure output instead of its raw bytes.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }


class CleanUpLogTest : public CleanUpTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(CleanUpLogTest, DeletesEntriesOlderThanTheBound) {
    const auto& c = GetParam();
    setting("cleanLogDays", c.days);
    // Row dates are given relative to the bound in milliseconds; an age
    // beyond any time span has no bound, its rows are relative to now.
    const int64_t reference =
        c.days > 1'000'000 ? now * 1000 : (now - static_cast<int64_t>(c.days) * day) * 1000;
    // Reference for 30 days is (1,700,000,000 − 2,592,000) × 1000 ms; offsets are added to it.
    for (int64_t off : c.offsetsMilli)
        insert("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (NULL, 'sync', 3, ?, ?)",
               {std::to_string(off), reference + off});
    logs(now);

    std::vector<int64_t> left;
    for (const auto& row : db_.query("SELECT message FROM log WHERE source = 'sync' ORDER BY id"))
        left.push_back(std::stoll(row[0].str()));
    // Rows at or after the bound stay: in the thirty-day case, offset 0 is kept and −1 is deleted,
    // so the bound itself is not removed.
    EXPECT_EQ(left, c.kept);
    EXPECT_TRUE(logged("cleaned up logs older than " + std::to_string(c.days) + " day(s)")) << testing::PrintToString(appLog());
}

// The case name is used as the test's suffix through the last argument.
INSTANTIATE_TEST_SUITE_P(
    Bounds, CleanUpLogTest,
    ::testing::Values(LogCase{"ThirtyDays", 30, {0, -1, 1, -86'400'000, 86'400'000}, {0, 1, 86'400'000}},
                      LogCase{"ZeroDaysKeepsOnlyTheCurrentMillisecondAndLater", 0, {0, -1, -1000}, {0}},
                      // Larger than any time span: the bound does not wrap
                      // around into the future.
                      LogCase{"HugeAgeKeepsEverything",
                              std::numeric_limits<uint64_t>::max(),
                              {1000, 0, -1, -now * 1000},
                              {1000, 0, -1, -now * 1000}},
                      // 2^62 days are 0 seconds modulo 2^64.
                      LogCase{"AgeThatWrapsToZeroKeepsEverything", uint64_t{1} << 62, {0, -1}, {0, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The trigger makes every log delete fail with its own message, and the rename makes the objects
// pass fail. Exactly two entries are expected, each an error carrying its cause, and neither pass
// writes a summary.
TEST_F(CleanUpTest, FailuresAreLoggedWithoutSummary) {
    setting("cleanLogDays", 30);
    insert("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (NULL, 'sync', 3, 'old', 1)", {});
    db_.exec("CREATE TRIGGER keep_log BEFORE DELETE ON log FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'log rows stay'");
    logs(now);
    db_.exec("RENAME TABLE deletion_event TO deletion_event_gone");
    objects(now);

    auto all = appLog();
    ASSERT_EQ(all.size(), 2u) << testing::PrintToString(all);
    EXPECT_EQ(all[0].rfind("error during log clean up, ", 0), 0u) << all[0];
    EXPECT_NE(all[0].find("log rows stay"), std::string::npos) << all[0];
    EXPECT_EQ(all[1].rfind("error during deleted objects clean up, ", 0), 0u) << all[1];
    EXPECT_NE(all[1].find("deletion_event"), std::string::npos) << all[1];
}

// ---- deleted objects ----

class CleanUpObjectsTest : public CleanUpTest {
protected:
    // The person is created on first use and reused, because deletion and object events both refer
    // to a person.
    uint64_t person() {
        if (!person_)
            person_ = insert("INSERT INTO person (uuid, forename, surname, active, admin, changeDate) VALUES (?,?,?,1,0,1)",
                             {Uuid::newRandom().first, "Ann", "Test"});
        return person_;
    }
    // An object; with deletedAt > 0 also its deletion event at that time.
    uint64_t addObject(const std::string& status, int64_t deletedAt) {
        const Uuid uuid = Uuid::newRandom().first;
        uint64_t id = insert("INSERT INTO object (uuid, status, type, packId) VALUES (?,?,'file',NULL)", {uuid, status});
        // The deletion event refers to the object by uuid, not by id, so it can remain after the
        // object row is gone.
        if (deletedAt > 0)
            insert("INSERT INTO deletion_event (personId, entity, date, uuid) VALUES (?, 'object', ?, ?)",
                   {person(), deletedAt, uuid});
        return id;
    }
    bool exists(uint64_t id) { return db_.query("SELECT id FROM object WHERE id = ?", {id}).size() == 1; }
    uint64_t person_ = 0;
};

TEST_F(CleanUpObjectsTest, RemovesObjectsDeletedBeforeTheBound) {
    setting("cleanObjectsDeletedDays", 30);
    // With 30 days the bound is now − 2,592,000; an event at bound − 1 is removed and one at the
    // bound stays, so only strictly older deletions go.
    const int64_t bound = now - 30 * day;
    const uint64_t old = addObject("deleted", bound - 1);
    const uint64_t atBound = addObject("deleted", bound);
    const uint64_t young = addObject("deleted", now - 1);
    // A deleted object with no event stays, since the age comes only from its deletion event.
    const uint64_t noEvent = addObject("deleted", 0);
    // An active object stays despite an old event: only status 'deleted' qualifies.
    const uint64_t activeWithEvent = addObject("active", bound - day);

    // The old object has a stored version, a thumbnail, an event, a rule and
    // a pack member; all of it goes with it.
    const uint64_t member = addObject("active", 0);
    // The member is packed into the old object; after the pass it remains with packId NULL.
    db_.exec("UPDATE object SET packId = ? WHERE id = ?", {old, member});
    insert("INSERT INTO object_event (uuid, objectId, personId, type, event, size, version, date) "
           "VALUES (?, ?, ?, 'file', 'CHANGED', 7, 1, 5)",
           {Uuid::newRandom().first, old, person()});
    insert("INSERT INTO object_rule (objectId, ruleId) VALUES (?, 1)", {old});
    // The stored file of version 1, whose folder must exist before it can be written.
    const std::string version = object::GetFilePath(old, 1);
    std::filesystem::create_directories(std::filesystem::path(version).parent_path());
    testsupport::writeFile(version, "content");
    testsupport::writeFile(object::GetThumbnailPath(old), "thumb");
    // The uuid is read now because the object row is gone after the pass.
    const Uuid oldUuid = db_.query("SELECT uuid FROM object WHERE id = ?", {old}).at(0)[0].uuid();

    objects(now);

    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(atBound));
    EXPECT_TRUE(exists(young));
    EXPECT_TRUE(exists(noEvent));
    EXPECT_TRUE(exists(activeWithEvent));
    EXPECT_TRUE(exists(member));
    EXPECT_TRUE(db_.query("SELECT packId FROM object WHERE id = ?", {member}).at(0)[0].isNull());
    EXPECT_TRUE(db_.query("SELECT id FROM object_event WHERE objectId = ?", {old}).empty());
    EXPECT_TRUE(db_.query("SELECT objectId FROM object_rule WHERE objectId = ?", {old}).empty());
    EXPECT_FALSE(std::filesystem::exists(version));
    EXPECT_FALSE(std::filesystem::exists(object::GetThumbnailPath(old)));
    // Clients that sync later still learn of the deletion.
    EXPECT_EQ(db_.query("SELECT date FROM deletion_event WHERE uuid = ?", {oldUuid}).size(), 1u);
    EXPECT_TRUE(logged("cleaned up 1 deleted objects older than 30 day(s)")) << testing::PrintToString(appLog());
}

TEST_F(CleanUpObjectsTest, ZeroDaysRemovesEveryDeletionBeforeNow) {
    setting("cleanObjectsDeletedDays", 0);
    const uint64_t justBefore = addObject("deleted", now - 1);
    // With zero days the bound is now itself: an event at now stays and one at now − 1 is removed.
    const uint64_t atNow = addObject("deleted", now);
    const uint64_t longAgo = addObject("deleted", 1);
    const uint64_t noEvent = addObject("deleted", 0);
    objects(now);
    EXPECT_FALSE(exists(justBefore));
    EXPECT_FALSE(exists(longAgo));
    EXPECT_TRUE(exists(atNow));
    EXPECT_TRUE(exists(noEvent));
    EXPECT_TRUE(logged("cleaned up 2 deleted objects older than 0 day(s)")) << testing::PrintToString(appLog());
}

TEST_F(CleanUpObjectsTest, AFailingRemovalEndsThePassWithoutSummary) {
    setting("cleanObjectsDeletedDays", 0);
    const uint64_t id = addObject("deleted", 1);
    insert("INSERT INTO object_event (uuid, objectId, personId, type, event, size, version, date) "
           "VALUES (?, ?, ?, 'file', 'CHANGED', 7, 1, 5)",
           {Uuid::newRandom().first, id, person()});
    // The version's place is a directory that is not empty: it cannot be removed.
    const std::string version = object::GetFilePath(id, 1);
    // A non-empty directory at the version's path makes its removal fail.
    std::filesystem::create_directories(version + "/inside");
    objects(now);
    // The object row survives the failed file removal, and the pass logs one error and no summary.
    EXPECT_TRUE(exists(id));
    EXPECT_EQ(loggedStartingWith("error during deleted objects clean up, "), 1u) << testing::PrintToString(appLog());
    EXPECT_EQ(loggedStartingWith("cleaned up "), 0u);
}

// ---- temporary directory ----

void setModified(const std::string& path, int64_t seconds) {
    // times[0] is the access time and times[1] the modification time.
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1].tv_sec = seconds;
    // With 999,999,999 ns, an entry set to now − day is really 0.999 s younger than a day; it is
    // still removed only because the comparison uses whole seconds.
    times[1].tv_nsec = 999'999'999;  // whole seconds count
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Entries are removed when their age is at least one day. The directory is kept even though it is
// ten days old, and each removal is logged with its modification time in seconds before the
// summary.
TEST_F(CleanUpTest, RemovesFilesOfTheTemporaryDirectoryOlderThanOneDay) {
    const std::string& temp = config::File.Paths.Temp;
    struct Entry {
        std::string name;
        int64_t age;
        bool directory;
        bool kept;
    };
    const std::vector<Entry> entries = {
        {"a_exactly_one_day", day, false, false},
        {"b_one_second_younger", day - 1, false, true},
        {"c_old_directory", 10 * day, true, true},
        {"d_ancient", now - 1, false, false},
        {"e_new", 0, false, true},
    };
    for (const auto& e : entries) {
        const std::string path = temp + "/" + e.name;
        if (e.directory) {
            std::filesystem::create_directories(path);
            testsupport::writeFile(path + "/inner", "x");
            // The inner file is old as well, so its survival shows the pass does not descend into
            // directories.
            setModified(path + "/inner", now - 10 * day);
        } else {
            testsupport::writeFile(path, "upload");
        }
        // The directory's time is set after its inner file is written, since writing the file
        // changes the directory's modification time.
        setModified(path, now - e.age);
    }

    dirTemp(now);

    for (const auto& e : entries)
        EXPECT_EQ(std::filesystem::exists(temp + "/" + e.name), e.kept) << e.name;
    EXPECT_TRUE(std::filesystem::exists(temp + "/c_old_directory/inner"));
    EXPECT_EQ(appLog(), (std::vector<std::string>{
                            "deleting 'a_exactly_one_day' from temporary directory, last modified: " +
                                std::to_string(now - day),
                            "deleting 'd_ancient' from temporary directory, last modified: 1",
                            "cleaned up 2 files from temporary directory older than 1 day",
                        }));
}

// The error names the operation and path, followed by the system's message.
TEST_F(CleanUpTest, MissingTemporaryDirectoryIsLogged) {
    std::filesystem::remove(config::File.Paths.Temp);
    dirTemp(now);
    EXPECT_EQ(appLog(), std::vector<std::string>{"error during temporary directory clean up, open " +
                                                 config::File.Paths.Temp + ": no such file or directory"});
}

// ---- the loop ----

TEST_F(CleanUpTest, LoopRunsOnePassAfterTheFirstPauseAndStopsAtTheNextWakeUp) {
    // One stale entry exists for each pass: a temporary file modified at second 1, and a log row
    // at millisecond 1, which are both far older than 30 days.
    setting("cleanLogDays", 30);
    setting("cleanObjectsDeletedDays", 30);
    testsupport::writeFile(config::File.Paths.Temp + "/stale", "x");
    setModified(config::File.Paths.Temp + "/stale", 1);
    const uint64_t gone = insert("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (NULL, 'sync', 3, 'old', 1)", {});
    SetSleepForTests(50ms);

    // Start runs the loop in this thread until Stop is called, waking after each 50 ms pause.
    std::thread loop([] { Start(); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s for the three summaries of the first pass.
    while (loggedStartingWith("cleaned up ") < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    // Several more wake-ups: no second pass within a day.
    std::this_thread::sleep_for(400ms);
    const auto stopAt = std::chrono::steady_clock::now();
    Stop();
    // Stop only signals and returns at once; join then waits for the loop to end at its next
    // wake-up.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 20ms) << "Stop waits for nothing";
    loop.join();

    auto all = appLog();
    EXPECT_EQ(loggedStartingWith("cleaned up "), 3u) << testing::PrintToString(all);
    // The passes ran in their order.
    auto at = [&](const std::string& prefix) {
        return std::find_if(all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }) -
               all.begin();
    };
    // The passes log in this order: logs, deleted objects, temporary directory.
    EXPECT_LT(at("cleaned up logs"), at("cleaned up 0 deleted objects"));
    EXPECT_LT(at("cleaned up 0 deleted objects"), at("cleaned up 1 files"));
    EXPECT_TRUE(db_.query("SELECT id FROM log WHERE id = ?", {gone}).empty());
    EXPECT_FALSE(std::filesystem::exists(config::File.Paths.Temp + "/stale"));
}

// With a 400 ms pause, a stop after 50 ms is only seen when the loop wakes, so join returns no
// earlier than 400 ms after the start and nothing is logged.
TEST_F(CleanUpTest, StopBeforeTheFirstWakeUpRunsNoPass) {
    SetSleepForTests(400ms);
    const auto started = std::chrono::steady_clock::now();
    std::thread loop([] { Start(); });
    std::this_thread::sleep_for(50ms);
    Stop();
    Stop();  // a second stop is harmless
    loop.join();
    // The loop noticed the stop only when it woke up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(appLog(), std::vector<std::string>{});
}

}  // namespace
}  // namespace duvaza::cleanUp
