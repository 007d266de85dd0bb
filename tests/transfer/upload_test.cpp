// "/upload" end to end: versions and their bases, repeats, conflicts, the
// size limit (and how much of a refused part reaches the temporary folder),
// the hash, refusals, bodies that break off, concurrent uploads (also
// through two server processes on one database), version retention and the
// modes of what is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <barrier>
#include <thread>

#include "transfer/transfer_fixture.h"
#include "unit/temp_dir.h"

namespace duvaza::transfer_test {
namespace {

using testsupport::UploadOptions;

// No extra setup: the 100 MiB limit and the shared rule from TransferTest apply.
class UploadTest : public TransferTest {};

TEST_F(UploadTest, VersionsFollowTheirBaseAndOldBasesConflict) {
    Uuid object = createFileObject();
    ASSERT_EQ(objectStatus(object), "created");
    // Log lines are only looked at after this id, so messages from setup and earlier requests do
    // not count.
    uint64_t logStart = lastLogId();

    // The first version: any base will do; the object becomes active.
    const std::string v1(1023, 'a');
    Uuid e1 = newUuid();
    // The base is a fresh random UUID that names no event, yet the first version is accepted.
    UploadAnswer a1 = uploadVersion(*writer, object, e1, newUuid(), v1);
    ASSERT_EQ(a1.status, 200) << a1.body << a1.error;
    EXPECT_EQ(a1.contentType, "application/json");
    // The whole body is compared as text, so the key order and spacing of the JSON answer are part
    // of the check.
    EXPECT_EQ(a1.body, "{\"objectUuid\":\"" + object.str() + "\",\"eventUuid\":\"" + e1.str() + "\",\"conflict\":false}");
    EXPECT_EQ(objectStatus(object), "active");
    EXPECT_EQ(readFile(versionPath(object, 1)), v1);
    auto row = server->query(
        "SELECT personId, clientId, event, size, version, metaValue, date FROM object_event WHERE uuid = ? AND type = 'file'",
        {e1});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].u64(), writerId);
    EXPECT_EQ(row[0][1].u64(), server->query("SELECT id FROM client WHERE uuid = ?", {writer->clientUuid}).at(0)[0].u64());
    EXPECT_EQ(row[0][2].str(), "CHANGED");
    EXPECT_EQ(row[0][3].i64(), 0);  // 1023 bytes are 0 KiB
    EXPECT_EQ(row[0][4].i64(), 1);
    EXPECT_EQ(row[0][5].str(), testsupport::sha256Hex(v1));
    // Only requires a timestamp set at upload time rather than zero or a default.
    EXPECT_GT(row[0][6].i64(), 1600000000);

    // The next version names the first as its base.
    const std::string v2(2048 + 5, 'b');
    // 2053 bytes: size is stored in whole KiB rounded down, so 2053 / 1024 gives 2.
    Uuid e2 = newUuid();
    UploadAnswer a2 = uploadVersion(*writer, object, e2, e1, v2);
    ASSERT_EQ(a2.status, 200);
    EXPECT_EQ(a2.eventUuid, e2.str());
    EXPECT_FALSE(a2.conflict);
    EXPECT_EQ(readFile(versionPath(object, 2)), v2);
    EXPECT_EQ(server->query("SELECT size FROM object_event WHERE uuid = ?", {e2}).at(0)[0].i64(), 2);

    // Based on the first again: a conflict that names the newest, nothing stored.
    UploadAnswer a3 = uploadVersion(*writer, object, newUuid(), e1, "late edit");
    ASSERT_EQ(a3.status, 200);
    EXPECT_TRUE(a3.conflict);
    // The conflict answer carries the newest event, e2, not the event UUID that was sent.
    EXPECT_EQ(a3.eventUuid, e2.str());
    EXPECT_EQ(a3.objectUuid, object.str());
    EXPECT_EQ(fileEvents(object).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(versionPath(object, 3)));
    // Even a request that ends in a conflict leaves no temporary file.
    EXPECT_EQ(tempFiles(), 0u);

    // Each line is matched by prefix through hasLine, so an appended error still matches; their
    // order is not checked.
    std::vector<std::string> expected = {
        "upload, received request",
        "upload, client successfully authenticated",
        "upload, attempt for object UUID " + object.str() + ", based on file event " + e1.str(),
        "upload, attempt for object UUID " + object.str() + ", result: conflict true",
    };
    auto lines = logSince("webServer", logStart);
    for (const auto& line : expected) EXPECT_TRUE(hasLine(lines, line)) << line;
}

TEST_F(UploadTest, RepeatFromTheSameDeviceOnlyIsAnsweredWithoutStoring) {
    Uuid object = createFileObject();
    Uuid e1 = newUuid();
    // The nil UUID as base is accepted for the first version, as any base is.
    ASSERT_EQ(uploadVersion(*writer, object, e1, Uuid::nil(), "first").eventUuid, e1.str());

    // The same upload again: the same answer, still one version.
    UploadAnswer again = uploadVersion(*writer, object, e1, Uuid::nil(), "first");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.eventUuid, e1.str());
    EXPECT_FALSE(again.conflict);
    EXPECT_EQ(fileEvents(object).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(versionPath(object, 2)));

    // Another device of the same person with the same event UUID is no repeat:
    // with the old base it conflicts, with the newest base it is stored.
    auto second = loggedIn(writerId, "127.0.0.6");
    // A nil base while e1 is newest conflicts, and the answer names e1.
    UploadAnswer other = uploadVersion(*second, object, e1, Uuid::nil(), "second");
    EXPECT_TRUE(other.conflict);
    EXPECT_EQ(other.eventUuid, e1.str());
    // With e1 as base this is an ordinary new version, stored as version 2 and recorded under the
    // same event UUID e1.
    UploadAnswer stored = uploadVersion(*second, object, e1, e1, "second");
    EXPECT_FALSE(stored.conflict);
    EXPECT_EQ(stored.eventUuid, e1.str());
    auto events = fileEvents(object);
    ASSERT_EQ(events.size(), 2u);
    // Version numbers count up per object, whichever device sent them.
    EXPECT_EQ(events[1].second, 2);
    EXPECT_EQ(readFile(versionPath(object, 2)), "second");
}

TEST_F(UploadTest, SizeLimitCountsWholeMebibytes) {
    Uuid object = createFileObject();
    struct Case {
        uint64_t size;
        bool stored;
    };
    // The limit is 100 MiB: anything below 101 MiB passes.
    const Case cases[] = {{105906175, true}, {105906176, false}};
    Uuid base = Uuid::nil();
    // 101 MiB is 105906176 bytes: one byte less is stored, exactly that many is refused. The
    // stored case runs first and becomes the base, so the refused one cannot be a conflict.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        uint64_t logStart = lastLogId();
        Uuid event = newUuid();
        // The hash is computed over the generated bytes, so it is right and only the size decides.
        auto parts = fields(*writer, object, event, base,
                            testsupport::sha256OfGenerated(c.size, testsupport::patternBytes));
        parts.push_back(FormPart::generated("file", c.size, testsupport::patternBytes));
        UploadAnswer a = answerOf(testsupport::upload(server->port(), parts));
        // A size refusal is still answered 200; only the nil eventUuid and the log line set it
        // apart.
        ASSERT_EQ(a.status, 200) << a.error;
        EXPECT_FALSE(a.conflict);
        EXPECT_EQ(a.objectUuid, object.str());
        auto lines = logSince("webServer", logStart);
        bool limitLogged = hasLine(lines, "file upload size limit has been exceeded");
        if (c.stored) {
            EXPECT_EQ(a.eventUuid, event.str());
            EXPECT_FALSE(limitLogged);
            EXPECT_EQ(std::filesystem::file_size(versionPath(object, 1)), c.size);
            // 105906175 / 1024 is 103423 with the remainder dropped.
            EXPECT_EQ(server->query("SELECT size FROM object_event WHERE uuid = ?", {event}).at(0)[0].i64(),
                      static_cast<int64_t>(c.size / 1024));
            base = event;
        } else {
            // objectUuid still names the object, but the event is nil.
            EXPECT_EQ(a.eventUuid, nilText);
            EXPECT_TRUE(limitLogged);
            // Still only the first case's event.
            EXPECT_EQ(fileEvents(object).size(), 1u);
        }
    }
}

TEST_F(UploadTest, WrongHashIsRefusedAndNothingChanges) {
    Uuid object = createFileObject();
    const std::string content = "some content";
    std::string upper = testsupport::sha256Hex(content);
    // The upper-case form of the correct hash is refused, so the hash text is compared
    // case-sensitively.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    uint64_t logStart = lastLogId();
    auto parts = fields(*writer, object, newUuid(), Uuid::nil(), upper);
    parts.push_back(FormPart::content("file", content));
    UploadAnswer a = answerOf(testsupport::upload(server->port(), parts));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.eventUuid, nilText);
    EXPECT_FALSE(a.conflict);
    EXPECT_TRUE(fileEvents(object).empty());
    EXPECT_EQ(objectStatus(object), "created");
    // The refusal is logged exactly once, at level 1, with the writer recorded as the person.
    auto rows = server->queryLog("SELECT level, personId FROM log WHERE source = 'webServer' AND id > ? "
                              "AND message = 'upload, general error, hash is incorrect'",
                              {logStart});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].u64(), 1u);
    EXPECT_EQ(rows[0][1].u64(), writerId);
}

TEST_F(UploadTest, RequestsThatStoreNothing) {
    Uuid object = createFileObject();
    const std::string content = "thumbnail or file";
    const std::string hash = testsupport::sha256Hex(content);
    Uuid event = newUuid();
    // The complete valid field set for the writer; every case below is derived from it.
    auto all = fields(*writer, object, event, Uuid::nil(), hash);
    // Every request in the loop must get exactly this body, whatever its status.
    const std::string nilAnswer = "{\"objectUuid\":\"" + nilText + "\",\"eventUuid\":\"" + nilText + "\",\"conflict\":false}";
    struct Case {
        std::string label;
        std::vector<FormPart> parts;
        std::optional<std::string> contentType;
        int status;
        std::string logLine;  // "" when none is checked
    };
    // Copy of all with the field of that name left out.
    auto without = [&](const std::string& name) {
        std::vector<FormPart> out;
        for (const auto& p : all)
            if (p.name != name) out.push_back(p);
        return out;
    };
    auto with = [](std::vector<FormPart> parts, FormPart extra) {
        parts.push_back(std::move(extra));
        return parts;
    };
    // The file part comes before clientUuid and the other fields, so no session is known when the
    // file arrives and the request is rejected with 401.
    auto fileFirst = with({}, FormPart::content("file", content));
    for (const auto& p : all) fileFirst.push_back(p);
    auto badSession = all;
    // Index 1 is sessionKey, index 0 clientUuid and index 2 objectUuid, in the order fields()
    // builds them.
    badSession[1].bytes = "not-the-session-key";
    auto badClient = all;
    badClient[0].bytes = "no uuid";
    auto readerParts = fields(*reader, object, event, Uuid::nil(), hash);
    auto outsiderParts = fields(*outsider, object, event, Uuid::nil(), hash);
    auto unknownObject = all;
    // This UUID names no object, so the log line reports object ID 0.
    unknownObject[2].bytes = newUuid().str();

    // Text fields alone get 200 and store nothing. A client UUID that does not parse gives 500,
    // while a wrong or missing session gives 401; removing clientUuid alone is enough for the
    // lookup to fail. The reader (rights 1) and the outsider (no rule) are both refused for lack
    // of write access.
    const std::vector<Case> cases = {
        {"text fields only", all, std::nullopt, 200, ""},
        {"file before the session fields", fileFirst, std::nullopt, 401, "upload, client session not found, reject"},
        {"wrong session key", with(badSession, FormPart::content("file", content)), std::nullopt, 401,
         "upload, client session not found, reject"},
        {"client UUID that does not parse", with(badClient, FormPart::content("file", content)), std::nullopt, 500,
         "upload, error parsing client UUID"},
        {"no session fields at all", with(without("clientUuid"), FormPart::content("file", content)), std::nullopt, 401,
         "upload, client session not found, reject"},
        {"reader without write rights", with(readerParts, FormPart::content("file", content)), std::nullopt, 401,
         "upload, client has no write access, reject"},
        {"outsider without any rule", with(outsiderParts, FormPart::content("file", content)), std::nullopt, 401,
         "upload, client has no write access, reject"},
        {"object not in a writable rule", with(unknownObject, FormPart::content("file", content)), std::nullopt, 401,
         "upload, no write access to object ID 0"},
        {"not multipart", all, std::string("application/json"), 500, "upload, error starting multipart reader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        uint64_t logStart = lastLogId();
        UploadOptions o;
        // Only the last case replaces the multipart content type, with application/json.
        o.contentType = c.contentType;
        auto r = testsupport::upload(server->port(), c.parts, o);
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.body, nilAnswer);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // The connection stays open after a body read to its end, and is
        // closed after one that was not read at all.
        if (c.status == 200) {
            EXPECT_NE(r.header("Connection"), "close");
        }
        // An overridden content type is refused before the body is read, so the server closes the
        // connection.
        if (c.contentType) {
            EXPECT_EQ(r.header("Connection"), "close");
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(hasLine(logSince("webServer", logStart), c.logLine)) << c.logLine;
        }
        // Checked after every case, so anything stored by an earlier case would show up here.
        EXPECT_TRUE(fileEvents(object).empty());
        EXPECT_EQ(objectStatus(object), "created");
        EXPECT_EQ(tempFiles(), 0u);
    }

    // The warning names the object when it exists but is not writable.
    Uuid elsewhere = newUuid();
    // A second rule in which only the administrator has rights, so the writer has no access to
    // objects placed in it.
    uint64_t otherRule = createRule("private", {{adminId, 7}});
    Uuid otherRuleUuid = server->query("SELECT uuid FROM rule WHERE id = ?", {otherRule}).at(0)[0].uuid();
    auto [res, err] = admin->request(
        "ruleObject", "UPDATE",
        bj::object{{"ruleUuids", bj::array{otherRuleUuid.str()}},
                   {"objects", bj::array{bj::object{{"uuid", elsewhere.str()}, {"type", "file"}}}},
                   {"state", true}});
    ASSERT_FALSE(err);
    ASSERT_EQ(res["result"], "UPDATE_OK");
    uint64_t logStart = lastLogId();
    auto parts = fields(*writer, elsewhere, event, Uuid::nil(), hash);
    parts.push_back(FormPart::content("file", content));
    // The object now exists, so the log names its real id instead of 0.
    EXPECT_EQ(testsupport::upload(server->port(), parts).status, 401);
    EXPECT_TRUE(hasLine(logSince("webServer", logStart),
                        "upload, no write access to object ID " + std::to_string(objectId(elsewhere)) + ", reject"));
}

TEST_F(UploadTest, Thumbnails) {
    Uuid object = createFileObject();
    // Arbitrary bytes; the test only requires that they are stored byte for byte.
    const std::string image = "RIFF....WEBPVP8 thumbnail bytes";
    // A thumbnail alone needs no hash, so the hash field is empty.
    auto parts = fields(*writer, object, newUuid(), Uuid::nil(), "");
    parts.push_back(FormPart::content("thumbnail", image));
    UploadAnswer a = answerOf(testsupport::upload(server->port(), parts));
    EXPECT_EQ(a.status, 200) << a.error;
    // No version was stored, so both UUIDs in the answer are nil.
    EXPECT_EQ(a.objectUuid, nilText);
    EXPECT_EQ(a.eventUuid, nilText);
    EXPECT_FALSE(a.conflict);
    EXPECT_EQ(readFile(thumbnailPath(object)), image);
    EXPECT_TRUE(fileEvents(object).empty());

    // Thumbnail and file in one request; the thumbnail is replaced.
    const std::string content = "the file";
    Uuid event = newUuid();
    auto both = fields(*writer, object, event, Uuid::nil(), testsupport::sha256Hex(content));
    // The thumbnail part precedes the file part, and both are handled in the same request.
    both.push_back(FormPart::content("thumbnail", "second thumbnail"));
    both.push_back(FormPart::content("file", content));
    UploadAnswer b = answerOf(testsupport::upload(server->port(), both));
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.eventUuid, event.str());
    EXPECT_EQ(readFile(thumbnailPath(object)), "second thumbnail");
    EXPECT_EQ(readFile(versionPath(object, 1)), content);
    EXPECT_EQ(tempFiles(), 0u);
}

// Twenty uploads based on the same event, through two server processes that
// share the database: one is stored, the others conflict with it.
TEST_F(UploadTest, SimultaneousUploadsOnOneBaseStoreExactlyOne) {
    Uuid object = createFileObject();
    Uuid e1 = newUuid();
    // The common base every concurrent upload names.
    ASSERT_EQ(uploadVersion(*writer, object, e1, Uuid::nil(), "base version").eventUuid, e1.str());

    // A second server process on the same database with the same configuration; it writes versions
    // into a files folder of its own.
    testsupport::ServerProcess second(*db, setup());
    ASSERT_TRUE(second.start());
    // A new device for the writer, so the second server has a logged-in client of the same person.
    testsupport::Device device = createDevice(writerId, "second server's device");
    testsupport::ClientOptions options;
    options.port = second.port();
    options.bindAddress = "127.0.0.7";
    testsupport::ProtocolClient other(options);
    ASSERT_FALSE(other.connect());
    ASSERT_FALSE(other.registerAndLogin(device.uuid, device.token));

    constexpr int uploads = 20;
    std::vector<Uuid> events(uploads);
    std::vector<std::string> contents(uploads);
    std::vector<FetchResult> results(uploads);
    for (int i = 0; i < uploads; ++i) {
        events[i] = newUuid();
        // Each content is 512 KiB of a different letter, A to T, so the stored file shows which
        // upload won.
        contents[i] = std::string(512 * 1024, static_cast<char>('A' + i));
    }
    // Every thread waits here after building its parts, so all twenty requests start at once.
    std::barrier start(uploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < uploads; ++i) {
        threads.emplace_back([&, i] {
            // Odd indexes use the second server and its client, even ones the first server and the
            // writer.
            const testsupport::ProtocolClient& c = i % 2 ? other : *writer;
            uint16_t port = i % 2 ? second.port() : server->port();
            auto parts = fields(c, object, events[i], e1, testsupport::sha256Hex(contents[i]));
            parts.push_back(FormPart::content("file", contents[i]));
            start.arrive_and_wait();
            results[i] = testsupport::upload(port, parts);
        });
    }
    for (auto& t : threads) t.join();

    // stored stays -1 until an answer without conflict is found.
    int stored = -1, conflicts = 0;
    for (int i = 0; i < uploads; ++i) {
        UploadAnswer a = answerOf(results[i]);
        ASSERT_EQ(a.status, 200) << i << ": " << a.error;
        if (!a.conflict) {
            EXPECT_EQ(stored, -1) << "a second upload was stored: " << i;
            EXPECT_EQ(a.eventUuid, events[i].str());
            stored = i;
        } else {
            ++conflicts;
        }
    }
    ASSERT_NE(stored, -1);
    EXPECT_EQ(conflicts, uploads - 1);
    for (int i = 0; i < uploads; ++i) {
        if (i != stored) {
            // Every conflict answer names the winner's event, not the base e1.
            EXPECT_EQ(answerOf(results[i]).eventUuid, events[stored].str()) << i;
        }
    }

    // Exactly two versions: the base and the single winner.
    auto versions = fileEvents(object);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].second, 1);
    EXPECT_EQ(versions[1].second, 2);
    EXPECT_EQ(versions[1].first, events[stored].str());
    // The version file lies in the folder of the process that stored it; odd indexes went to the
    // second one.
    const std::string& dir = stored % 2 ? second.filesDir() : server->filesDir();
    uint64_t id = objectId(object);
    EXPECT_EQ(readFile(dir + "/0/" + std::to_string(id) + "_2"), contents[stored]);
}

// A body that breaks off or is malformed leaves nothing behind: no event, no
// version, no temporary file, no changed status.
TEST_F(UploadTest, BrokenBodiesLeaveNothingBehind) {
    Uuid object = createFileObject();
    // 3 MiB of x with every 4099th byte replaced by the low byte of its offset, e.g. offset 4099
    // gets byte 3.
    std::string content(3 * 1024 * 1024, 'x');
    for (size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i);
    auto parts = fields(*writer, object, newUuid(), Uuid::nil(), testsupport::sha256Hex(content));
    parts.push_back(FormPart::content("file", content));
    UploadOptions probe;
    // The length of the body as sent; probe.boundary holds the boundary used in it.
    const uint64_t total = testsupport::multipartLength(parts, probe);
    // The body ends in "\r\n--" boundary "--\r\n".
    const uint64_t fileEnd = total - (probe.boundary.size() + 8);

    struct Case {
        std::string label;
        UploadOptions options;
    };
    std::vector<Case> cases;
    // Each cut case stops sending after that many body bytes.
    auto cut = [&](std::string label, uint64_t at) {
        UploadOptions o;
        o.cutAfter = at;
        cases.push_back({std::move(label), o});
    };
    cut("in the middle of the file", total / 2);
    cut("right after the file's content", fileEnd);
    // fileEnd + 5 lies after CR, LF, two dashes and one character of the boundary.
    cut("inside the delimiter after the file", fileEnd + 5);
    // fileEnd + 4 + the boundary length lies just after the full delimiter, before its two closing
    // dashes.
    cut("after the delimiter, before its closing dashes", fileEnd + 4 + probe.boundary.size());
    UploadOptions noClose;
    // The whole body except the final closing boundary.
    noClose.omitClose = true;
    cases.push_back({"without the closing boundary", noClose});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        uint64_t logStart = lastLogId();
        auto r = testsupport::upload(server->port(), parts, c.options);
        // The sending side is shut, the receiving side still reads the answer.
        EXPECT_EQ(r.status, 500) << r.error;
        // The server finishes the request after the client has gone: wait
        // for its last word before looking.
        EXPECT_TRUE(waitForLine("upload, error reading multipart body", logStart, std::chrono::seconds(10)));
        // The same object is reused, so each case also shows that the previous one left nothing.
        EXPECT_TRUE(fileEvents(object).empty());
        EXPECT_EQ(objectStatus(object), "created");
        EXPECT_EQ(tempFiles(), 0u);
        EXPECT_FALSE(std::filesystem::exists(server->filesDir() + "/0"));
    }
}

// Clients that wait for "100 Continue" before the body, and bodies in
// chunks of the transfer coding (a client that does not know the length).
TEST_F(UploadTest, ContinueAndChunkedBodies) {
    Uuid object = createFileObject();
    std::string content(3 * 1024 * 1024 + 11, '\0');
    // Filled with the pattern starting at offset 7.
    testsupport::patternBytes(7, content.data(), content.size());
    struct Case {
        std::string label;
        bool expectContinue, chunked;
    };
    const Case cases[] = {{"100-continue", true, false}, {"chunked", false, true}, {"both", true, true}};
    Uuid base = Uuid::nil();
    // Each accepted case becomes the next one's base, so the three cases store versions 1, 2 and
    // 3.
    int version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Uuid event = newUuid();
        auto parts = fields(*writer, object, event, base, testsupport::sha256Hex(content));
        parts.push_back(FormPart::content("file", content));
        UploadOptions o;
        o.expectContinue = c.expectContinue;
        o.chunked = c.chunked;
        auto r = testsupport::upload(server->port(), parts, o);
        // The interim 100 comes only when the client asked for it; chunked alone gets none.
        EXPECT_EQ(r.interimStatus, c.expectContinue ? 100 : 0);
        UploadAnswer a = answerOf(r);
        ASSERT_EQ(a.status, 200) << a.error;
        EXPECT_EQ(a.eventUuid, event.str());
        // Compared with EXPECT_TRUE, so a mismatch does not print the 3 MiB strings.
        EXPECT_TRUE(readFile(versionPath(object, ++version)) == content);
        base = event;
    }

    // Refused before the body: the interim answer is never sent.
    UploadOptions o;
    o.expectContinue = true;
    // A text/plain request is refused from its headers alone, so the 100 Continue is never sent.
    o.contentType = "text/plain";
    auto refused = testsupport::upload(server->port(), fields(*writer, object, newUuid(), base, ""), o);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.interimStatus, 0);
}

// Chunk framing is bounded: a chunk-size line, a chunk extension or a
// trailer section that never ends is answered 400 once it passes 4 KiB,
// and the connection closes, instead of being read for ever.
TEST_F(UploadTest, EndlessChunkFramingIsRefused) {
    // A hand-built request whose chunked body carries one multipart part with the boundary zz.
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: multipart/form-data; boundary=zz\r\n\r\n";
    const std::string part = "--zz\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ny\r\n";
    // Formats one chunk as its size in hex on its own line, the data and a closing CRLF; e.g. 10
    // bytes give the size line a.
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    struct Case {
        std::string label;
        std::string body;
    };
    // 6000 bytes exceed the 4 KiB bound in each place: a size line of zeros that never ends, an
    // extension after chunk size 5, and a trailer header after the last chunk.
    const std::vector<Case> cases = {
        {"chunk-size line", std::string(6000, '0')},
        {"chunk extension", chunk(part) + "5;ext=" + std::string(6000, 'a')},
        {"trailer section", chunk(part) + "0\r\nX-Trailer: " + std::string(6000, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto started = std::chrono::steady_clock::now();
        // The client gives up after 20 seconds, which is also the bound of the timing check below.
        testsupport::HttpResponse r = testsupport::httpsRaw(server->port(), head + c.body, std::chrono::seconds(20));
        EXPECT_EQ(r.status, 400) << r.error;
        // Compared regardless of case.
        EXPECT_TRUE(testsupport::iequals(r.header("Connection"), "close")) << r.header("Connection");
        // Long before the two minutes after which a silent body is given up.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
}

TEST_F(UploadTest, TextFieldsAreBoundedAt64KiB) {
    Uuid object = createFileObject();
    // 64 KiB is 65536 bytes: exactly that is accepted, one byte more gives 413. The long text is
    // sent as the hash field.
    for (size_t size : {size_t{65536}, size_t{65537}}) {
        SCOPED_TRACE(size);
        // No file part, so the accepted case stores nothing and answers 200.
        auto parts = fields(*writer, object, newUuid(), Uuid::nil(), std::string(size, 'f'));
        auto r = testsupport::upload(server->port(), parts);
        EXPECT_EQ(r.status, size > 65536 ? 413 : 200) << r.error;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
}

TEST_F(UploadTest, OnlyTheNewestVersionsAreKept) {
    Uuid object = createFileObject();
    Uuid base = Uuid::nil();
    // Each version is based on the previous one, so all five are stored as versions 1 to 5.
    for (int v = 1; v <= 5; ++v) {
        Uuid e = newUuid();
        ASSERT_EQ(uploadVersion(*writer, object, e, base, "version " + std::to_string(v)).eventUuid, e.str());
        base = e;
    }
    // "cleanObjectsVersionCount" is 3.
    for (int v = 1; v <= 5; ++v)
        EXPECT_EQ(std::filesystem::exists(versionPath(object, v)), v >= 3) << "version " << v;
    EXPECT_EQ(readFile(versionPath(object, 5)), "version 5");
    EXPECT_EQ(fileEvents(object).size(), 5u);
}

// What the server stores is closed to other users: version files, the
// object folders it makes and thumbnails.
TEST_F(UploadTest, StoredFilesAndFoldersAreClosedToOtherUsers) {
    Uuid object = createFileObject();
    const std::string content = "closed content";
    auto parts = fields(*writer, object, newUuid(), Uuid::nil(), testsupport::sha256Hex(content));
    parts.push_back(FormPart::content("thumbnail", "closed thumbnail"));
    parts.push_back(FormPart::content("file", content));
    ASSERT_EQ(answerOf(testsupport::upload(server->port(), parts)).status, 200);

    // Expected modes are masked by the process umask, e.g. 0750 with umask 077 gives 0700, while
    // 0640 with 022 stays 0640.
    const mode_t mask = testsupport::currentUmask();
    struct Case {
        std::string path;
        mode_t mode;
    };
    // The middle entry is the per-thousand object folder the server made for the version.
    const Case cases[] = {
        {versionPath(object, 1), 0640},
        {std::filesystem::path(versionPath(object, 1)).parent_path().string(), 0750},
        {thumbnailPath(object), 0640},
    };
    for (const auto& c : cases) EXPECT_EQ(testsupport::modeOf(c.path), c.mode & ~mask) << c.path;
}

// The same server with an upload limit of 1 MiB: a content of 2 MiB - 1
// bytes passes, one byte more does not.
class SmallLimitUploadTest : public TransferTest {
protected:
    testsupport::ServerSetup setup() override {
        // Starts from the base rows, so only the limit differs.
        testsupport::ServerSetup s = TransferTest::setup();
        s.configRows["wwwUploadLimitMb"] = "1";
        return s;
    }
};

// The largest file a folder held, looked at from a thread of its own for as
// long as the value lives.
class FolderWatch {
public:
    // The watching thread starts in the initializer list and reads dir_, stop_ and largest_, so
    // these members must stay declared before thread_.
    explicit FolderWatch(std::string dir)
        : dir_(std::move(dir)), thread_([this] {
              while (!stop_) {
                  // Keeps the largest size any sample has seen, not just the current one.
                  largest_ = std::max<uint64_t>(largest_, testsupport::largestFileIn(dir_));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    // Sets stop_ and joins the thread, so largest() must be read before the watch goes out of
    // scope.
    ~FolderWatch() {
        stop_ = true;
        thread_.join();
    }
    uint64_t largest() const { return largest_; }

private:
    std::string dir_;
    std::atomic<bool> stop_{false};
    // Atomic because the watching thread writes it while the test thread reads it.
    std::atomic<uint64_t> largest_{0};
    std::thread thread_;
};

// Parts that fail, and one at the limit: none makes the temporary folder
// hold more than the limit, and it is empty once the answer is there. The
// sender pauses within the content, so that the server has read all that
// was sent while the folder is watched.
TEST_F(SmallLimitUploadTest, PartsNeverOutgrowTheLimitInTheTemporaryFolder) {
    // 2 MiB - 1 is 2097151 bytes, the largest content a limit of 1 MiB lets through, just as 100
    // MiB lets through up to 101 MiB - 1.
    const uint64_t limit = 2 * 1024 * 1024 - 1;
    // The pattern's bytes, with one pause after the given offset.
    auto pausing = [](uint64_t pauseAt) {
        // Held through a shared_ptr because the lambda's captures are const; the flag it points to
        // can still be set, so the pause happens only once.
        auto paused = std::make_shared<bool>(false);
        return testsupport::ContentGenerator([pauseAt, paused](uint64_t offset, char* dst, size_t len) {
            // The first request for bytes at or past pauseAt sleeps 500 ms, so the server can read
            // all that was sent while the folder is watched.
            if (!*paused && offset >= pauseAt) {
                *paused = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            testsupport::patternBytes(offset, dst, len);
        });
    };
    struct Case {
        std::string label;
        std::string partName;
        uint64_t size;
        bool rightHash;
        int status;
        bool stored;
        std::string logLine;  // after the attempt of a file; "" for none
        bool resultLogged;    // the attempt's result is logged last
    };
    // 6 << 20 is 6 MiB. A file over the limit is answered 200 with a nil event, a thumbnail over
    // it with 500, and a file with a wrong hash is sent at the full limit size.
    const std::vector<Case> cases = {
        {"file over the limit", "file", 6 << 20, true, 200, false,
         "file upload size limit has been exceeded, properly working clients do not allow uploads exceeding server "
         "limits",
         true},
        {"thumbnail over the limit", "thumbnail", 6 << 20, true, 500, false,
         "upload, error during thumbnail processing, thumbnail exceeds the upload size limit", false},
        {"file with a wrong hash", "file", limit, false, 200, false, "upload, general error, hash is incorrect", false},
        {"file at the limit", "file", limit, true, 200, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh object per case, so each starts as created with no events.
        Uuid object = createFileObject();
        Uuid event = newUuid();
        // The wrong-hash case sends the hash of other bytes: well-formed, but not the content's.
        const std::string hash = c.rightHash ? testsupport::sha256OfGenerated(c.size, testsupport::patternBytes)
                                             : testsupport::sha256Hex("other bytes");
        auto parts = fields(*writer, object, event, Uuid::nil(), hash);
        // The pause comes 512 KiB before the end: at 5.5 MiB for the 6 MiB parts, and at 1572863
        // bytes for the limit.
        parts.push_back(FormPart::generated(c.partName, c.size, pausing(c.size - 512 * 1024)));
        uint64_t logStart = lastLogId();
        FetchResult r;
        uint64_t largest = 0;
        {
            // The watch lives only inside this block, so its thread has stopped before the checks
            // below.
            FolderWatch watch(server->tempDir());
            r = testsupport::upload(server->port(), parts);
            largest = watch.largest();
        }
        // No sample saw a temporary file above the limit, even while a 6 MiB part was arriving.
        EXPECT_LE(largest, limit);
        EXPECT_EQ(tempFiles(), 0u);

        UploadAnswer a = answerOf(r);
        ASSERT_EQ(a.status, c.status) << a.error;
        const bool file = c.partName == "file";
        // Only a stored file names its event; a thumbnail answer is nil in both UUIDs.
        const std::string answered = c.stored ? event.str() : nilText;
        EXPECT_EQ(a.body, "{\"objectUuid\":\"" + (file ? object.str() : nilText) + "\",\"eventUuid\":\"" + answered +
                              "\",\"conflict\":false}");
        std::vector<std::string> expected = {"upload, received request", "upload, client successfully authenticated"};
        if (file) expected.push_back("upload, attempt for object UUID " + object.str() + ", based on file event " + nilText);
        if (!c.logLine.empty()) expected.push_back(c.logLine);
        if (c.resultLogged)
            expected.push_back("upload, attempt for object UUID " + object.str() + ", result: conflict false");
        // Compared exactly: these lines, in this order, and no others since logStart.
        EXPECT_EQ(logSince("webServer", logStart), expected);

        EXPECT_EQ(fileEvents(object).size(), c.stored ? 1u : 0u);
        EXPECT_EQ(objectStatus(object), c.stored ? "active" : "created");
        // No case keeps a thumbnail, including the thumbnail case itself.
        EXPECT_FALSE(std::filesystem::exists(thumbnailPath(object)));
        if (c.stored) {
            // The stored version hashes to what was sent, checked straight from the file.
            EXPECT_EQ(testsupport::sha256OfFile(versionPath(object, 1)), hash);
        }
    }
}

}  // namespace
}  // namespace duvaza::transfer_test
