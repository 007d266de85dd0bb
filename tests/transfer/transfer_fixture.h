/*
 * Builds the starting point every transfer test shares, plus the probes that check what happened.
 * SetUp logs the administrator in first because createRule and createFileObject send their
 * requests through that session; the other three people log in only after the rule exists. A test
 * builds a multipart body with fields, sends it through uploadVersion or the testsupport upload
 * calls, and turns the reply into an UploadAnswer with answerOf. It then checks the outcome
 * directly in the server's database and folders through objectId, fileEvents, versionPath,
 * thumbnailPath and tempFiles, and reads only webServer log lines newer than a remembered log id.
 */
#pragma once
// The real server with an upload limit of 100 MiB and three kept versions;
// a rule on which an administrator manages objects and a writer (rights 3)
// and a reader (rights 1) are logged in; helpers that create file objects,
// upload versions and look at what the server stored.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/session_fixture.h"
#include "support/transfer_client.h"

namespace duvaza::transfer_test {

namespace bj = boost::json;
using testsupport::FetchResult;
using testsupport::FormPart;

// Text form of the nil UUID; the answers carry it in objectUuid or eventUuid when the server
// stored nothing for them.
inline const std::string nilText = "00000000-0000-0000-0000-000000000000";

// Only the UUID is kept out of the pair newRandom returns.
inline Uuid newUuid() { return Uuid::newRandom().first; }

// The response record of an upload, read back.
struct UploadAnswer {
    int status = 0;
    std::string contentType;
    // Stays empty when the body is not a JSON object or the key is missing or not a string, which
    // a test can tell apart from nilText.
    std::string objectUuid;
    std::string eventUuid;
    // False both when the server said so and when the key was absent or not a boolean.
    bool conflict = false;
    std::string body;
    // The client-side error text, kept so failed assertions can print it.
    std::string error;
};

// Status, Content-Type, body and error are copied unconditionally; the three keys are read only if
// the body parses as a JSON object, and a parse error is caught through the error_code, so a
// non-JSON body yields empty UUIDs and no conflict instead of throwing.
inline UploadAnswer answerOf(const FetchResult& r) {
    UploadAnswer a;
    a.status = r.status;
    a.contentType = r.header("Content-Type");
    a.body = r.body;
    a.error = r.error;
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (!ec && v.is_object()) {
        const auto& o = v.as_object();
        if (auto* p = o.if_contains("objectUuid"); p && p->is_string()) a.objectUuid = std::string(p->as_string());
        if (auto* p = o.if_contains("eventUuid"); p && p->is_string()) a.eventUuid = std::string(p->as_string());
        if (auto* p = o.if_contains("conflict"); p && p->is_bool()) a.conflict = p->as_bool();
    }
    return a;
}

class TransferTest : public testsupport::SessionTest {
public:
    // The fields a client sends, in its order, before the content parts.
    static std::vector<FormPart> fields(const testsupport::ProtocolClient& c, const Uuid& object, const Uuid& event,
                                        const Uuid& base, const std::string& hash) {
        // The order is fixed: clientUuid at index 0, sessionKey at 1, objectUuid at 2, which tests
        // rely on when they overwrite single entries; these fields must precede the file part,
        // because a file sent first is refused with 401.
        return {FormPart::field("clientUuid", c.clientUuid.str()), FormPart::field("sessionKey", c.sessionKey),
                FormPart::field("objectUuid", object.str()),       FormPart::field("eventUuid", event.str()),
                FormPart::field("eventUuidFileBase", base.str()),  FormPart::field("hash", hash)};
    }

    // "/download" or "/thumbs" with the client's session and more parameters.
    static std::string target(const std::string& path, const testsupport::ProtocolClient& c,
                              std::vector<std::pair<std::string, std::string>> more) {
        // The session parameters always come first, and the caller's pairs follow in their given
        // order before everything is encoded into one query string.
        std::vector<std::pair<std::string, std::string>> q = {{"clientUuid", c.clientUuid.str()},
                                                              {"sessionKey", c.sessionKey}};
        q.insert(q.end(), more.begin(), more.end());
        return path + "?" + testsupport::queryString(q);
    }

protected:
    testsupport::ServerSetup setup() override {
        // SmallLimitUploadTest starts from these rows and changes only wwwUploadLimitMb, so it
        // keeps the version count of 3.
        return {.configRows = {{"wwwUploadLimitMb", "100"}, {"cleanObjectsVersionCount", "3"}, {"logLevelWww", "3"}}};
    }

    void SetUp() override {
        SessionTest::SetUp();
        // Nothing below can work if the base setup already failed, so the rest is skipped.
        if (HasFatalFailure()) return;
        adminId = createPerson("Ada", "Admin", true);
        writerId = createPerson("Wim", "Writer", false);
        readerId = createPerson("Rea", "Reader", false);
        outsiderId = createPerson("Otto", "Outsider", false);
        // The administrator must be logged in before createRule, which sends through admin; each
        // person connects from its own loopback address.
        admin = loggedIn(adminId, "127.0.0.2");
        ASSERT_TRUE(admin && !admin->sessionKey.empty());
        // The outsider gets no rights here, so it belongs to no rule at all.
        ruleId = createRule("shared", {{adminId, 7}, {writerId, 3}, {readerId, 1}});
        ASSERT_NE(ruleId, 0u);
        // createRule returns only the numeric id, so the UUID that ruleObject requests need is
        // read back from the database.
        ruleUuid = server->query("SELECT uuid FROM rule WHERE id = ?", {ruleId}).at(0)[0].uuid();
        writer = loggedIn(writerId, "127.0.0.3");
        reader = loggedIn(readerId, "127.0.0.4");
        outsider = loggedIn(outsiderId, "127.0.0.5");
        ASSERT_FALSE(writer->sessionKey.empty());
        ASSERT_FALSE(reader->sessionKey.empty());
        ASSERT_FALSE(outsider->sessionKey.empty());
    }

    // A rule with these people's rights, made by the administrator.
    uint64_t createRule(const std::string& name, const std::map<uint64_t, int>& people) {
        // Person ids become the string keys of peopleRights, e.g. id 5 with rights 3 becomes {"5":
        // 3}.
        bj::object rights;
        for (const auto& [id, r] : people) rights[std::to_string(id)] = r;
        auto [res, err] = admin->request("rule", "CREATE",
                                         bj::object{{"name", name}, {"groupsRights", bj::object{}}, {"peopleRights", rights}});
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(res["result"], "CREATE_OK") << bj::serialize(res);
        // The id may come back as a signed or an unsigned JSON integer and either is accepted; 0
        // is returned when the payload or the id is missing, which SetUp asserts against.
        const auto* p = res["payload"].is_object() ? res["payload"].as_object().if_contains("id") : nullptr;
        return p && p->is_int64() ? static_cast<uint64_t>(p->as_int64()) : p && p->is_uint64() ? p->as_uint64() : 0;
    }

    // A new file object in the shared rule; it stays "created" until its
    // first version arrives.
    Uuid createFileObject() {
        // The UUID is made here rather than by the server, so the caller knows it before any row
        // exists.
        Uuid u = newUuid();
        // state true attaches the object to the shared rule, which is what gives the writer write
        // access to it.
        auto [res, err] = admin->request(
            "ruleObject", "UPDATE",
            bj::object{{"ruleUuids", bj::array{ruleUuid.str()}},
                       {"objects", bj::array{bj::object{{"uuid", u.str()}, {"type", "file"}}}},
                       {"state", true}});
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(res["result"], "UPDATE_OK") << bj::serialize(res);
        return u;
    }


    // Through the server, or through the process listening on port (another
    // one on the same database) when it is given.
    UploadAnswer uploadVersion(const testsupport::ProtocolClient& c, const Uuid& object, const Uuid& event,
                               const Uuid& base, const std::string& content, uint16_t port = 0) {
        // The hash is computed from the exact content sent, so only the session, the event and the
        // base decide the outcome.
        auto parts = fields(c, object, event, base, testsupport::sha256Hex(content));
        parts.push_back(FormPart::content("file", content));
        // port 0 selects the fixture's own server.
        return answerOf(testsupport::upload(port ? port : server->port(), parts));
    }

    uint64_t objectId(const Uuid& object) {
        auto rows = server->query("SELECT id FROM object WHERE uuid = ?", {object});
        // 0 when no row matches; versionPath then builds a path for id 0.
        return rows.empty() ? 0 : rows[0][0].u64();
    }
    std::string objectStatus(const Uuid& object) {
        auto rows = server->query("SELECT status FROM object WHERE uuid = ?", {object});
        // "(none)" marks a missing row, so it cannot match a real status such as created or
        // active.
        return rows.empty() ? "(none)" : rows[0][0].str();
    }
    // The object's "file" events as (uuid, version), oldest first.
    std::vector<std::pair<std::string, int64_t>> fileEvents(const Uuid& object) {
        std::vector<std::pair<std::string, int64_t>> out;
        // Ordering by the event row id gives insertion order, which is what tests treat as oldest
        // first.
        for (const auto& row : server->query(
                 "SELECT oe.uuid, oe.version FROM object_event AS oe JOIN object AS o ON o.id = oe.objectId "
                 "WHERE o.uuid = ? AND oe.type = 'file' ORDER BY oe.id",
                 {object}))
            out.emplace_back(row[0].uuid().str(), row[1].i64());
        return out;
    }
    std::string versionPath(const Uuid& object, int64_t version) {
        uint64_t id = objectId(object);
        // Versions go into one folder per thousand ids: object id 1234, version 2 gives
        // filesDir/1/1234_2, and id 7, version 1 gives filesDir/0/7_1.
        return server->filesDir() + "/" + std::to_string(id / 1000) + "/" + std::to_string(id) + "_" +
               std::to_string(version);
    }
    std::string thumbnailPath(const Uuid& object) {
        // There is one thumbnail per object, named by its id, so a later thumbnail overwrites the
        // earlier one.
        return server->thumbnailsDir() + "/" + std::to_string(objectId(object)) + ".webp";
    }
    size_t tempFiles() {
        size_t n = 0;
        // Counts every entry, files and folders alike, without descending into folders.
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(server->tempDir())) ++n;
        return n;
    }
    // Whether a log message is this text, alone or with an error appended
    // (", <error>").
    static bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& l : lines)
            if (l == text || l.rfind(text + ", ", 0) == 0) return true;
        return false;
    }
    // Polls the log every 20 ms until the line appears after afterId or the timeout passes; false
    // means it never appeared.
    bool waitForLine(const std::string& text, uint64_t afterId, std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!hasLine(logSince("webServer", afterId), text)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads the bytes unchanged in binary mode, so version contents compare exactly.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Sessions created in SetUp, one per person; the test body reuses them for every request.
    std::unique_ptr<testsupport::ProtocolClient> admin, writer, reader, outsider;
    uint64_t adminId = 0, writerId = 0, readerId = 0, outsiderId = 0, ruleId = 0;
    Uuid ruleUuid;
};

}  // namespace duvaza::transfer_test
