// The version store against the database: contents arrive into temporary
// files that go unless stored, versions are numbered in turn, repeats and
// conflicts are answered without storing (also when they come about while
// the content arrives), and refused or broken contents leave nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "db/retry.h"
#include "object/object.h"
#include "object/versionStore.h"
#include "objects/objects_fixture.h"
#include "support/memory_source.h"
#include "support/transfer_client.h"

namespace duvaza::objects_test {
namespace {

namespace asio = boost::asio;
using testsupport::currentUmask;
using testsupport::MemorySource;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::runToEnd;
using testsupport::sha256Hex;

// Pieces of odd sizes, smaller and larger than the store's buffer.
const std::vector<size_t> pieces = {7000, 1, 65536, 300};

// Looks at a folder whenever it is read from: the largest file it held.
class TempWatchingSource : public web::ByteSource {
public:
    TempWatchingSource(web::ByteSource& inner, std::string dir) : inner_(inner), dir_(std::move(dir)) {}
    asio::awaitable<Res<size_t>> read(char* dst, size_t len) override {
        largest = std::max(largest, testsupport::largestFileIn(dir_));
        Res<size_t> got = co_await inner_.read(dst, len);
        co_return got;
    }
    uint64_t largest = 0;

private:
    web::ByteSource& inner_;
    std::string dir_;
};

std::string patterned(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
    return s;
}

class VersionStoreTest : public ObjectStoreDb {
protected:
    void SetUp() override {
        ObjectStoreDb::SetUp();
        if (HasFatalFailure()) return;
        config::File.Paths.Temp = dir_.file("temp");
        std::filesystem::create_directories(config::File.Paths.Temp);
        personId = addPerson("Ulla", "Uploader");
        clientId = addClient(personId);
        otherClientId = addClient(personId, "desktop");
        objectId = addObject("file", "created");
        objUuid = objectUuid(objectId);
        // The store works in transactions of its own.
        commit();
    }

    object::NewVersion version(const Uuid& event, const Uuid& base, const std::string& content,
                               uint64_t client = 0) const {
        return {objectId, objUuid, event, base, sha256Hex(content), client ? client : clientId, personId};
    }

    struct Put {
        Error contentErr;
        object::VersionResult result;
        bool drained = false;  // the content was read to its end
    };
    Put put(const object::NewVersion& v, const std::string& content, const object::StoreLimits& limits = {},
            size_t failAt = std::string::npos) {
        MemorySource source(content, pieces, failAt);
        Put out;
        auto run = [&]() -> asio::awaitable<void> {
            out.contentErr = co_await object::PutVersion(source, v, limits, out.result);
        };
        runToEnd(run);
        out.drained = source.drained();
        return out;
    }

    // StoreVersion, which is not to start over here.
    object::VersionResult store(const object::NewVersion& v, object::TempFile& file) {
        db::Retry retry;
        std::optional<object::VersionResult> stored = object::StoreVersion(v, file, {}, retry);
        EXPECT_TRUE(stored.has_value());
        return stored.value_or(object::VersionResult{});
    }

    struct Received {
        object::TempFile file;
        Error err, fileErr;
        bool tooLarge = false;
        size_t largestRead = 0;  // the largest read asked of the source
        uint64_t largestTemp = 0;  // the largest temporary file seen between reads
        bool drained = false;
    };
    Received receive(const std::string& content, const object::StoreLimits& limits = {}) {
        MemorySource inner(content, pieces);
        TempWatchingSource source(inner, config::File.Paths.Temp);
        Received out;
        auto run = [&]() -> asio::awaitable<void> {
            out.err = co_await object::Receive(source, limits, true, out.file, out.fileErr, out.tooLarge);
        };
        runToEnd(run);
        out.largestRead = inner.maxRead;
        out.largestTemp = source.largest;
        out.drained = inner.drained();
        return out;
    }
    object::TempFile received(const std::string& content) {
        Received r = receive(content);
        EXPECT_FALSE(r.err) << r.err.message();
        EXPECT_FALSE(r.fileErr) << r.fileErr.message();
        return std::move(r.file);
    }

    // The object's file events as (uuid, version), oldest first.
    std::vector<std::pair<Uuid, int64_t>> fileEvents() {
        std::vector<std::pair<Uuid, int64_t>> out;
        for (const auto& row : query("SELECT uuid, version FROM object_event WHERE objectId = ? AND type = 'file' "
                                     "ORDER BY id",
                                     {objectId}))
            out.emplace_back(row[0].uuid(), row[1].i64());
        return out;
    }
    size_t tempFiles() {
        size_t n = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(config::File.Paths.Temp, ec), end; !ec && it != end; ++it) ++n;
        return n;
    }

    uint64_t personId = 0, clientId = 0, otherClientId = 0, objectId = 0;
    Uuid objUuid;
};

TEST_F(VersionStoreTest, ReceiveWritesTheWholeContentThroughTheBufferAndHashesIt) {
    const std::string content = patterned(300000, 1);
    object::StoreLimits limits;
    limits.buffer = 4096;
    Received r = receive(content, limits);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_FALSE(r.fileErr) << r.fileErr.message();
    EXPECT_LE(r.largestRead, limits.buffer);
    object::TempFile& file = r.file;
    EXPECT_EQ(file.written(), content.size());
    EXPECT_TRUE(readFile(file.path()) == content);
    EXPECT_EQ(file.writtenHash(), sha256Hex(content));
    EXPECT_EQ(tempFiles(), 1u);
    file = object::TempFile();
    EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(VersionStoreTest, TemporaryFileGoesUnlessKept) {
    auto [file, err] = object::TempFile::Create(config::File.Paths.Temp, false);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(file.write("content"));
    ASSERT_FALSE(file.close());
    EXPECT_EQ(file.writtenHash(), "");  // not hashed

    // Moving hands the file on: the value moved from removes nothing.
    object::TempFile held = std::move(file);
    { object::TempFile emptied = std::move(file); }
    ASSERT_TRUE(exists(held.path()));

    // A move that fails leaves the file held, and it goes with the value.
    Error failed = held.keepAs(dir_.file("no such folder/kept"));
    EXPECT_TRUE(failed);
    EXPECT_TRUE(exists(held.path()));
    { object::TempFile dropped = std::move(held); }
    EXPECT_EQ(tempFiles(), 0u);

    // Kept: moved to its place, which it keeps when the value goes.
    auto [kept, kerr] = object::TempFile::Create(config::File.Paths.Temp, false);
    ASSERT_FALSE(kerr);
    ASSERT_FALSE(kept.write("kept"));
    ASSERT_FALSE(kept.close());
    ASSERT_FALSE(kept.keepAs(dir_.file("kept")));
    EXPECT_EQ(kept.path(), "");
    kept = object::TempFile();
    EXPECT_EQ(readFile(dir_.file("kept")), "kept");
    EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(VersionStoreTest, VersionsAreNumberedInTurnAndTheFirstActivatesTheObject) {
    std::vector<Uuid> events;
    Uuid base = Uuid::nil();
    for (int v = 1; v <= 4; ++v) {
        SCOPED_TRACE(v);
        const std::string content = patterned(3000 * static_cast<size_t>(v), static_cast<unsigned>(v));
        Uuid event = Uuid::newRandom().first;
        Put p = put(version(event, base, content), content);
        ASSERT_FALSE(p.contentErr) << p.contentErr.message();
        ASSERT_FALSE(p.result.err) << p.result.err.message();
        EXPECT_EQ(p.result.eventUuid, event);
        EXPECT_FALSE(p.result.conflict);
        EXPECT_EQ(status(objectId), "active");
        EXPECT_TRUE(readFile(object::GetFilePath(objectId, v)) == content);
        auto row = query("SELECT personId, clientId, event, size, metaValue FROM object_event WHERE uuid = ?", {event});
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0].u64(), personId);
        EXPECT_EQ(row[0][1].u64(), clientId);
        EXPECT_EQ(row[0][2].str(), "CHANGED");
        EXPECT_EQ(row[0][3].i64(), static_cast<int64_t>(content.size() / 1024));
        EXPECT_EQ(row[0][4].str(), sha256Hex(content));
        events.push_back(event);
        base = event;
    }
    EXPECT_EQ(fileEvents(), (std::vector<std::pair<Uuid, int64_t>>{
                                {events[0], 1}, {events[1], 2}, {events[2], 3}, {events[3], 4}}));
    // Three versions are kept (the schema's count).
    EXPECT_FALSE(exists(object::GetFilePath(objectId, 1)));
    EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(VersionStoreTest, RepeatsAndConflictsAreAnsweredWithoutTheContent) {
    const Uuid e1 = Uuid::newRandom().first, e2 = Uuid::newRandom().first;
    ASSERT_EQ(put(version(e1, Uuid::nil(), "one"), "one").result.eventUuid, e1);
    ASSERT_EQ(put(version(e2, e1, "two"), "two").result.eventUuid, e2);
    struct Case {
        std::string label;
        uint64_t client;
        Uuid event, base;
        Uuid answer;
        bool conflict;
        size_t versions;  // afterwards
    };
    const Uuid fresh = Uuid::newRandom().first;
    const std::vector<Case> cases = {
        {"repeat of the newest version", clientId, e2, e1, e2, false, 2},
        {"repeat of an older version, whatever its base", clientId, e1, Uuid::nil(), e1, false, 2},
        {"based on an older version", clientId, fresh, e1, e2, true, 2},
        {"based on no version", clientId, fresh, Uuid::nil(), e2, true, 2},
        {"another device's event UUID is no repeat", otherClientId, e1, e1, e2, true, 2},
        // Stored: this one comes last.
        {"another device's event UUID on the newest", otherClientId, e2, e2, e2, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string content = patterned(100000, 9);
        Put p = put(version(c.event, c.base, content, c.client), content);
        EXPECT_FALSE(p.contentErr);
        EXPECT_FALSE(p.result.err) << p.result.err.message();
        EXPECT_EQ(p.result.eventUuid, c.answer);
        EXPECT_EQ(p.result.conflict, c.conflict);
        EXPECT_TRUE(p.drained);
        EXPECT_EQ(fileEvents().size(), c.versions);
        EXPECT_EQ(exists(object::GetFilePath(objectId, 3)), c.versions == 3);
        EXPECT_EQ(tempFiles(), 0u);
    }
}

// Between the first look and the object's row lock another upload may have
// stored a version: the look under the lock decides, and the content goes.
TEST_F(VersionStoreTest, RepeatsAndConflictsThatComeAboutWhileTheContentArrives) {
    struct Case {
        std::string label;
        bool sameEvent;  // the other upload is this one again
        bool conflict;
    };
    const Case cases[] = {{"another upload on the same base", false, true}, {"the same upload twice", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Uuid base = fileEvents().empty() ? Uuid::nil() : fileEvents().back().first;
        const size_t before = fileEvents().size();
        const object::NewVersion first = version(Uuid::newRandom().first, base, "first");
        const object::NewVersion second =
            c.sameEvent ? first : version(Uuid::newRandom().first, base, "second");
        for (const auto* v : {&first, &second}) {
            auto [answer, err] = object::AnswerWithoutContent(*v);
            ASSERT_FALSE(err) << err.message();
            EXPECT_FALSE(answer.has_value());
        }
        object::TempFile firstFile = received("first");
        object::TempFile secondFile = received(c.sameEvent ? "first" : "second");
        EXPECT_EQ(tempFiles(), 2u);

        object::VersionResult stored = store(first, firstFile);
        ASSERT_FALSE(stored.err) << stored.err.message();
        EXPECT_EQ(stored.eventUuid, first.eventUuid);
        object::VersionResult late = store(second, secondFile);
        EXPECT_FALSE(late.err) << late.err.message();
        EXPECT_EQ(late.eventUuid, first.eventUuid);
        EXPECT_EQ(late.conflict, c.conflict);
        EXPECT_EQ(fileEvents().size(), before + 1);
        EXPECT_EQ(readFile(object::GetFilePath(objectId, static_cast<int64_t>(before) + 1)), "first");
        EXPECT_EQ(tempFiles(), 0u);
    }
}

TEST_F(VersionStoreTest, RefusedOrBrokenContentLeavesNothing) {
    const std::string content = patterned(1 << 20, 3);  // one whole MiB
    object::StoreLimits oneMiB;
    oneMiB.versionMiB = 1;
    object::StoreLimits belowOneMiB;
    struct Case {
        std::string label;
        object::StoreLimits limits;
        std::string hash;  // "" for the content's
        size_t failAt;
        bool removeTemp;         // the temporary folder is gone
        std::string contentErr;  // what PutVersion co_returns
        std::string resultErr;   // prefix of the result's error
        bool tooLarge;
    };
    const std::vector<Case> cases = {
        {"hash of other bytes", oneMiB, sha256Hex("other"), std::string::npos, false, "", "hash is incorrect", false},
        {"larger than the bound", belowOneMiB, "", std::string::npos, false, "", "", true},
        {"content breaks off", oneMiB, "", 500000, false, "connection reset by peer", "", false},
        {"no temporary file can be made", oneMiB, "", std::string::npos, true, "", "open " + config::File.Paths.Temp,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.removeTemp) std::filesystem::remove_all(config::File.Paths.Temp);
        object::NewVersion v = version(Uuid::newRandom().first, Uuid::nil(), content);
        if (!c.hash.empty()) v.hash = c.hash;
        Put p = put(v, content, c.limits, c.failAt);
        EXPECT_EQ(p.contentErr.message(), c.contentErr);
        EXPECT_EQ(p.result.err.message().substr(0, c.resultErr.size()), c.resultErr);
        EXPECT_EQ(static_cast<bool>(p.result.err), !c.resultErr.empty());
        EXPECT_EQ(p.result.tooLarge, c.tooLarge);
        EXPECT_EQ(p.result.eventUuid, Uuid::nil());
        // Read to its end unless it broke off.
        EXPECT_EQ(p.drained, c.failAt == std::string::npos);
        EXPECT_TRUE(fileEvents().empty());
        EXPECT_EQ(status(objectId), "created");
        EXPECT_FALSE(exists(object::GetFolderPath(objectId)));
        EXPECT_EQ(tempFiles(), 0u);
    }
}

// A content is written up to the bound and no further: the file goes as
// soon as the content passes it, and the rest is read and dropped.
TEST_F(VersionStoreTest, ContentPastTheBoundIsNeverWritten) {
    object::StoreLimits limits;
    limits.buffer = 4096;
    limits.versionMiB = 0;
    const uint64_t bound = 1048575;  // one byte below a whole MiB
    ASSERT_EQ(object::MaxContentBytes(limits), bound);
    struct Case {
        std::string label;
        size_t size;
        bool tooLarge;
    };
    const Case cases[] = {
        {"the bound itself", bound, false},
        {"one byte more", bound + 1, true},
        {"many times the bound", 5 * bound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string content = patterned(c.size, 5);
        Received r = receive(content, limits);
        EXPECT_FALSE(r.err) << r.err.message();
        EXPECT_FALSE(r.fileErr) << r.fileErr.message();
        EXPECT_EQ(r.tooLarge, c.tooLarge);
        EXPECT_TRUE(r.drained);
        EXPECT_LE(r.largestTemp, bound);
        if (c.tooLarge) {
            EXPECT_EQ(r.file.path(), "");
            EXPECT_EQ(tempFiles(), 0u);
        } else {
            EXPECT_EQ(r.file.written(), content.size());
            EXPECT_TRUE(readFile(r.file.path()) == content);
        }
    }
}

// What the store creates is closed to other users: temporary files, object
// folders (with parents it has to make) and version files.
TEST_F(VersionStoreTest, StoreIsClosedToOtherUsers) {
    const mode_t mask = currentUmask();
    auto [temp, err] = object::TempFile::Create(config::File.Paths.Temp, false);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(modeOf(temp.path()), 0640 & ~mask);

    std::filesystem::remove_all(config::File.Paths.Files);
    Put p = put(version(Uuid::newRandom().first, Uuid::nil(), "content"), "content");
    ASSERT_FALSE(p.result.err) << p.result.err.message();
    EXPECT_EQ(modeOf(object::GetFilePath(objectId, 1)), 0640 & ~mask);
    EXPECT_EQ(modeOf(object::GetFolderPath(objectId)), 0750 & ~mask);
    EXPECT_EQ(modeOf(config::File.Paths.Files), 0750 & ~mask);
}

// A version whose transaction deadlocks with another one starts over and
// is stored once. The other transaction, made the heavier one so that the
// server gives the upload's up, holds the gap the upload's event goes into
// and then asks for the object's row, which the upload holds.
TEST_F(VersionStoreTest, ADeadlockedVersionStartsOverAndIsStoredOnce) {
    exec("CREATE TABLE ballast (id INT PRIMARY KEY) ENGINE=InnoDB");
    // Declared first, the upload is waited for after the other transaction
    // has ended, also when a check gives up early.
    std::future<Put> upload;
    auto [other, oerr] = db::Con()->begin();
    ASSERT_FALSE(oerr) << oerr.message();
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(other->exec("INSERT INTO ballast (id) VALUES (?)", {i}).second);
    ASSERT_FALSE(other->query("SELECT id FROM object_event WHERE objectId = ? AND type = 'file' FOR UPDATE", {objectId})
                     .second);

    const db::RetryCounts before = db::Retried();
    const std::string content = patterned(70000, 9);
    const object::NewVersion v = version(Uuid::newRandom().first, Uuid::nil(), content);
    upload = std::async(std::launch::async, [&] { return put(v, content); });

    // The upload waits for the gap; asking for its row closes the circle.
    ASSERT_TRUE(db_.waitForLockWaits(1, std::chrono::seconds(10)));
    auto [row, lerr] = other->queryRow("SELECT id FROM object WHERE id = ? FOR UPDATE", {objectId});
    ASSERT_FALSE(lerr) << "the upload's transaction should have been the one to give up: " << lerr.message();
    // The upload starts over and waits for the row now.
    ASSERT_TRUE(db_.waitForLockWaits(1, std::chrono::seconds(10)));
    ASSERT_FALSE(other->commit());

    Put p = upload.get();
    ASSERT_FALSE(p.contentErr) << p.contentErr.message();
    ASSERT_FALSE(p.result.err) << p.result.err.message();
    EXPECT_EQ(p.result.eventUuid, v.eventUuid);
    EXPECT_FALSE(p.result.conflict);
    EXPECT_EQ(db::Retried().conflict - before.conflict, 1u);
    const auto events = fileEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(v.eventUuid, int64_t{1}));
    EXPECT_TRUE(readFile(object::GetFilePath(objectId, 1)) == content);
    EXPECT_EQ(status(objectId), "active");
    EXPECT_EQ(tempFiles(), 0u);
}

// Two uploads that met on different database servers each hold a lock of
// their own server only. Here the other one inserts its version without
// the object's lock: the upload numbers its version the same, waits on the
// key of object versions, is refused once the other commits, and starts
// over into the conflict answer naming the other's event.
TEST_F(VersionStoreTest, AVersionNumberTakenMeanwhileEndsInAConflict) {
    std::future<Put> upload;  // waited for after the other transaction ends
    auto [other, oerr] = db::Con()->begin();
    ASSERT_FALSE(oerr) << oerr.message();
    const Uuid otherEvent = Uuid::newRandom().first;
    ASSERT_FALSE(other
                     ->exec("INSERT INTO object_event (uuid, objectId, personId, clientId, type, event, size, version, "
                            "metaValue, date) VALUES (?, ?, ?, ?, 'file', 'CHANGED', 0, 1, ?, 1)",
                            {otherEvent, objectId, personId, otherClientId, sha256Hex("theirs")})
                     .second);

    const db::RetryCounts before = db::Retried();
    const std::string content = patterned(5000, 3);
    const object::NewVersion v = version(Uuid::newRandom().first, Uuid::nil(), content);
    upload = std::async(std::launch::async, [&] { return put(v, content); });
    ASSERT_TRUE(db_.waitForLockWaits(1, std::chrono::seconds(10)));
    ASSERT_FALSE(other->commit());

    Put p = upload.get();
    ASSERT_FALSE(p.contentErr) << p.contentErr.message();
    ASSERT_FALSE(p.result.err) << p.result.err.message();
    EXPECT_TRUE(p.result.conflict);
    EXPECT_EQ(p.result.eventUuid, otherEvent);
    EXPECT_EQ(db::Retried().conflict - before.conflict, 1u);
    const auto events = fileEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(otherEvent, int64_t{1}));
    EXPECT_FALSE(exists(object::GetFilePath(objectId, 1)));
    EXPECT_EQ(tempFiles(), 0u);
}

// A file found at the version's name is another upload's that is about to
// commit the same version through another database server, unless it is
// old: a fresh one is never replaced (the upload starts over until it
// gives up), an old one left by an attempt that never committed is.
TEST_F(VersionStoreTest, AFreshFileAtTheVersionsNameIsNeverReplaced) {
    const std::string placed = object::GetFilePath(objectId, 1);
    std::filesystem::create_directories(object::GetFolderPath(objectId));
    testsupport::writeFile(placed, "another upload's");

    const db::RetryCounts before = db::Retried();
    const std::string content = patterned(3000, 5);
    Put fresh = put(version(Uuid::newRandom().first, Uuid::nil(), content), content);
    ASSERT_FALSE(fresh.contentErr) << fresh.contentErr.message();
    ASSERT_TRUE(fresh.result.err);
    EXPECT_NE(fresh.result.err.message().find("being recorded by another upload"), std::string::npos)
        << fresh.result.err.message();
    EXPECT_EQ(db::Retried().conflict - before.conflict, static_cast<uint64_t>(db::Retry::maxConflictRetries));
    EXPECT_EQ(readFile(placed), "another upload's");
    EXPECT_TRUE(fileEvents().empty());
    EXPECT_EQ(tempFiles(), 0u);

    const auto old = std::filesystem::file_time_type::clock::now() - object::staleVersionFile - std::chrono::minutes(1);
    std::filesystem::last_write_time(placed, old);
    const object::NewVersion v = version(Uuid::newRandom().first, Uuid::nil(), content);
    Put stale = put(v, content);
    ASSERT_FALSE(stale.result.err) << stale.result.err.message();
    EXPECT_EQ(stale.result.eventUuid, v.eventUuid);
    EXPECT_TRUE(readFile(placed) == content);
    EXPECT_EQ(fileEvents(), (std::vector<std::pair<Uuid, int64_t>>{{v.eventUuid, 1}}));
    EXPECT_EQ(tempFiles(), 0u);
}

// A version's file taken back from its place goes to a new temporary name,
// whole, and is held there until kept again or dropped.
TEST_F(VersionStoreTest, AFileTakenBackIsATemporaryFileAgain) {
    const std::string content = "taken back";
    object::TempFile file = received(content);
    const std::string placed = dir_.file("placed");
    ASSERT_FALSE(file.keepAs(placed));

    auto [back, err] = object::TempFile::Reclaim(placed, config::File.Paths.Temp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(exists(placed));
    EXPECT_EQ(std::filesystem::path(back.path()).parent_path(), std::filesystem::path(config::File.Paths.Temp));
    EXPECT_EQ(readFile(back.path()), content);
    EXPECT_EQ(tempFiles(), 1u);
    // Its hash is read from the file again.
    EXPECT_EQ(back.writtenHash(), "");
    ASSERT_FALSE(back.keepAs(placed));
    EXPECT_EQ(readFile(placed), content);
    EXPECT_EQ(tempFiles(), 0u);

    // Dropped unless kept.
    auto [dropped, derr] = object::TempFile::Reclaim(placed, config::File.Paths.Temp);
    ASSERT_FALSE(derr) << derr.message();
    dropped = object::TempFile();
    EXPECT_EQ(tempFiles(), 0u);
    EXPECT_FALSE(exists(placed));

    // Nothing to take back: an error, and no temporary file is left.
    auto [none, nerr] = object::TempFile::Reclaim(placed, config::File.Paths.Temp);
    EXPECT_TRUE(nerr);
    EXPECT_EQ(none.path(), "");
    EXPECT_EQ(tempFiles(), 0u);
}

// The connection breaks while the commit is under way: the server may or
// may not have committed. The recorded event decides whether the version's
// file, already in its place, stays; when that cannot be looked up either,
// it stays too. The transaction's connection is killed before the commit;
// a commit that went through all the same is stood in for by writing the
// event on another connection.
TEST_F(VersionStoreTest, CommitWhoseOutcomeIsUnknown) {
    enum class Event { missing, recorded, unknown };
    struct Case {
        std::string label;
        Event event;
        bool stored;     // answered as stored
        bool fileStays;
    };
    // The last case closes the database pool.
    const Case cases[] = {
        {"the event is missing", Event::missing, false, false},
        {"the event is there", Event::recorded, true, true},
        {"the event cannot be looked up", Event::unknown, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string content = "version content";
        const Uuid base = fileEvents().empty() ? Uuid::nil() : fileEvents().back().first;
        const object::NewVersion v = version(Uuid::newRandom().first, base, content);
        object::TempFile file = received(content);

        auto [tx, berr] = db::Con()->begin();
        ASSERT_FALSE(berr) << berr.message();
        auto [recorded, rerr] = object::RecordVersion_tx(*tx, v, content.size(), file);
        ASSERT_FALSE(rerr) << rerr.message();
        ASSERT_FALSE(recorded.answer.has_value());
        ASSERT_EQ(readFile(recorded.path), content);
        EXPECT_EQ(tempFiles(), 0u);

        db_.killConnection(*tx);
        ASSERT_FALSE(HasFatalFailure());
        if (c.event == Event::recorded)
            exec("INSERT INTO object_event (uuid, objectId, personId, clientId, type, event, size, version, "
                 "metaValue, date) VALUES (?,?,?,?,'file','CHANGED',0,?,?,1000)",
                 {v.eventUuid, objectId, personId, clientId, recorded.version, v.hash});
        if (c.event == Event::unknown) {
            ASSERT_FALSE(db::Close());
        }

        object::VersionResult r = object::CommitVersion(*tx, v, recorded);
        EXPECT_TRUE(tx->commitUncertain());
        EXPECT_EQ(r.eventUuid, c.stored ? v.eventUuid : Uuid::nil());
        EXPECT_EQ(static_cast<bool>(r.err), !c.stored);
        EXPECT_FALSE(r.conflict);
        EXPECT_EQ(exists(recorded.path), c.fileStays);
        if (c.event != Event::unknown) {
            EXPECT_EQ(fileEvents().size(), c.stored ? 1u : 0u);
        }
    }
}

}  // namespace
}  // namespace duvaza::objects_test
