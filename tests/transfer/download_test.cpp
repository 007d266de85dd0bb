// "/download" and "/thumbs" end to end: exact bytes, ranges, conditional
// requests, content types, and every refusal with its status and body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "transfer/transfer_fixture.h"

namespace duvaza::transfer_test {
namespace {

using testsupport::queryString;

// Each test starts with one file object and one uploaded version of patterned bytes; `writer`,
// `reader` and `outsider` are the fixture's clients with different rights.
class DownloadTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        if (HasFatalFailure()) return;
        object = createFileObject();
        // 3 MiB plus 17 bytes, so the size is odd and the length checks cover a short tail.
        content = std::string(3 * 1024 * 1024 + 17, '\0');
        testsupport::patternBytes(0, content.data(), content.size());
        event = newUuid();
        // A nil predecessor makes this the object's first version; the upload must answer with the
        // event UUID it was given.
        ASSERT_EQ(uploadVersion(*writer, object, event, Uuid::nil(), content).eventUuid, event.str());
    }

    FetchResult get(const std::string& t, const testsupport::Headers& headers = {}) {
        // The 16 MiB cap on the response body is well above the 3 MiB content.
        return testsupport::fetch(server->port(), "GET", t, headers, 16 << 20);
    }

    Uuid object, event;
    std::string content;
};

TEST_F(DownloadTest, ServesTheStoredBytesWithRangesAndConditions) {
    // The log position is taken before the request, so `logSince` sees only lines from this test.
    uint64_t logStart = lastLogId();
    // A reader (rights 1) may download.
    FetchResult whole = get(target("/download", *reader, {{"eventUuid", event.str()}}));
    ASSERT_EQ(whole.status, 200) << whole.error;
    EXPECT_EQ(whole.bodyBytes, content.size());
    EXPECT_EQ(whole.sha256, testsupport::sha256Hex(content));
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(content.size()));
    EXPECT_FALSE(whole.header("Last-Modified").empty());
    EXPECT_FALSE(whole.header("Content-Type").empty());
    auto lines = logSince("webServer", logStart);
    EXPECT_TRUE(hasLine(lines, "download, person ID " + std::to_string(readerId) + " successfully authenticated"));
    // The first upload is stored as version 1 of the object.
    EXPECT_TRUE(hasLine(lines, "download, serving file '" + versionPath(object, 1) + "'"));

    // An inclusive range: 1000-1999 is 1000 bytes, and Content-Range still names the full size as
    // the total.
    FetchResult part = get(target("/download", *reader, {{"eventUuid", event.str()}}), {{"Range", "bytes=1000-1999"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, content.substr(1000, 1000));
    EXPECT_EQ(part.header("Content-Range"), "bytes 1000-1999/" + std::to_string(content.size()));

    // The Last-Modified of the full response is sent back unchanged, so the file counts as not
    // modified: 304 with no body.
    FetchResult unchanged = get(target("/download", *reader, {{"eventUuid", event.str()}}),
                                {{"If-Modified-Since", whole.header("Last-Modified")}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.bodyBytes, 0u);
}

TEST_F(DownloadTest, ContentTypeComesFromTheBytes) {
    // A short text with a PDF header. The expected type depends on the build: with libmagic it is
    // detected from the bytes, otherwise the generic type is sent.
    const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    Uuid e2 = newUuid();
    // The second version names the first event as its predecessor.
    ASSERT_EQ(uploadVersion(*writer, object, e2, event, pdf).eventUuid, e2.str());
    FetchResult r = get(target("/download", *writer, {{"eventUuid", e2.str()}}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, pdf);
#ifdef DURIDA_HAVE_LIBMAGIC
    EXPECT_EQ(r.header("Content-Type"), "application/pdf");
#else
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
#endif
}

TEST_F(DownloadTest, Refusals) {
    // A non-file event of the readable object: its "rule" "ADDED" event.
    Uuid ruleEvent = server->query("SELECT oe.uuid FROM object_event AS oe JOIN object AS o ON o.id = oe.objectId "
                                   "WHERE o.uuid = ? AND oe.type = 'rule'",
                                   {object})
                         .at(0)[0]
                         .uuid();
    // The queries below are built by hand instead of through `target`, so each one can drop, break
    // or repeat a single parameter.
    const std::string key = reader->sessionKey, client = reader->clientUuid.str(), ev = event.str();
    struct Case {
        std::string label;
        std::string query;
        int status;
        std::string logLine;  // "" when none is checked
    };
    // A repeated sessionKey whose two values together make the key is accepted (200), while a
    // repeated eventUUID is a parse error (400). An unknown event gets 401, the same as missing
    // rights, and an event with no file version gets 400.
    const std::vector<Case> cases = {
        {"no client UUID", queryString({{"sessionKey", key}, {"eventUuid", ev}}), 401,
         "download, client failed authorization, reason: expected parameter not there or empty"},
        {"client UUID not a UUID", queryString({{"clientUuid", "nope"}, {"sessionKey", key}, {"eventUuid", ev}}), 401,
         ""},
        {"empty session key", queryString({{"clientUuid", client}, {"sessionKey", ""}, {"eventUuid", ev}}), 401,
         "download, client failed authorization, reason: no client found"},
        {"session key without a value", "clientUuid=" + client + "&sessionKey&eventUuid=" + ev, 401,
         "download, client failed authorization, reason: no client found"},
        {"session key in two halves", queryString({{"clientUuid", client}, {"sessionKey", key.substr(0, 10)},
                                                   {"eventUuid", ev}, {"sessionKey", key.substr(10)}}),
         200, ""},
        {"no event UUID", queryString({{"clientUuid", client}, {"sessionKey", key}}), 400,
         "error parsing query, missing parameter 'eventUuid'"},
        {"event UUID given twice", queryString({{"clientUuid", client}, {"sessionKey", key}, {"eventUuid", "abc"},
                                                {"eventUuid", "def"}}),
         400, "download, could not parse event UUID"},
        {"unknown event", queryString({{"clientUuid", client}, {"sessionKey", key}, {"eventUuid", newUuid().str()}}),
         401, ""},
        {"event without a version",
         queryString({{"clientUuid", client}, {"sessionKey", key}, {"eventUuid", ruleEvent.str()}}), 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case reads the log from its own starting point, so a line from an earlier case
        // cannot satisfy a later one.
        uint64_t logStart = lastLogId();
        FetchResult r = get("/download?" + c.query);
        EXPECT_EQ(r.status, c.status) << r.error;
        // Every refusal has the same plain-text body, "<status> - Error"; the one accepted case
        // must deliver the whole content.
        if (c.status != 200) {
            EXPECT_EQ(r.body, std::to_string(c.status) + " - Error");
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(r.sha256, testsupport::sha256Hex(content));
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(hasLine(logSince("webServer", logStart), c.logLine)) << c.logLine;
        }
    }

    // Without read rights on the object's rules: 401, as for an unknown event.
    FetchResult outsider401 = get(target("/download", *outsider, {{"eventUuid", ev}}));
    EXPECT_EQ(outsider401.status, 401);
    EXPECT_EQ(outsider401.body, "401 - Error");
    // Rights 1 on a rule that holds no objects give the outsider nothing on this object, so the
    // answer stays 401.
    uint64_t emptyRule = createRule("nothing in it", {{outsiderId, 1}});
    ASSERT_NE(emptyRule, 0u);
    EXPECT_EQ(get(target("/download", *outsider, {{"eventUuid", ev}})).status, 401);

    // A version removed from the store.
    std::filesystem::remove(versionPath(object, 1));
    uint64_t logStart = lastLogId();
    FetchResult gone = get(target("/download", *reader, {{"eventUuid", ev}}));
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(gone.body, "500 - Error");
    EXPECT_TRUE(hasLine(logSince("webServer", logStart), "download, error accessing file"));
}

TEST_F(DownloadTest, Thumbnails) {
    // None yet: 500.
    FetchResult missing = get(target("/thumbs", *reader, {{"objectUuid", object.str()}}));
    // A missing thumbnail is a 500, not a 404.
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "500 - Error");

    const std::string image = "RIFF\x24\x01\x02\x03WEBPVP8 not really an image";
    // The upload form for a new event, with a "thumbnail" part appended to it.
    auto parts = fields(*writer, object, newUuid(), Uuid::nil(), "");
    parts.push_back(FormPart::content("thumbnail", image));
    ASSERT_EQ(testsupport::upload(server->port(), parts).status, 200);

    FetchResult ok = get(target("/thumbs", *reader, {{"objectUuid", object.str()}}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, image);
    // The stored thumbnail comes back byte for byte, typed image/webp.
    EXPECT_EQ(ok.header("Content-Type"), "image/webp");

    struct Case {
        std::string label;
        std::string target;
        int status;
    };
    // Missing rights, an unknown object and a wrong session key give 401; a missing or malformed
    // objectUuid gives 400.
    const std::vector<Case> cases = {
        {"not readable", target("/thumbs", *outsider, {{"objectUuid", object.str()}}), 401},
        {"unknown object", target("/thumbs", *reader, {{"objectUuid", newUuid().str()}}), 401},
        {"no object UUID", target("/thumbs", *reader, {}), 400},
        {"object UUID not a UUID", target("/thumbs", *reader, {{"objectUuid", "x"}}), 400},
        {"wrong session", "/thumbs?" + queryString({{"clientUuid", reader->clientUuid.str()}, {"sessionKey", "k"},
                                                    {"objectUuid", object.str()}}),
         401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FetchResult r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, std::to_string(c.status) + " - Error");
    }
}


// A resumed download names the version it started with in If-Range; when
// that version has been replaced, the tail of the new one would corrupt the
// client's file, so the whole new file is sent.
TEST_F(DownloadTest, ConditionalRequestsFollowTheStoredVersion) {
    // An ASSERT inside this lambda leaves only the lambda when it fails, not the test.
    auto uploadThumbnail = [&](const std::string& image) {
        auto parts = fields(*writer, object, newUuid(), Uuid::nil(), "");
        parts.push_back(FormPart::content("thumbnail", image));
        ASSERT_EQ(testsupport::upload(server->port(), parts).status, 200);
    };
    const std::string oldImage = "RIFF\x24\x01\x02\x03WEBPVP8 the first thumbnail";
    const std::string newImage = "RIFF\x24\x01\x02\x03WEBPVP8 the second thumbnail, longer";
    uploadThumbnail(oldImage);
    // An hour ago, so that the replacement below has another date.
    const timespec past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, thumbnailPath(object).c_str(), past, 0), 0);
    const std::string thumbs = target("/thumbs", *reader, {{"objectUuid", object.str()}});
    FetchResult first = get(thumbs);
    ASSERT_EQ(first.status, 200);
    const std::string oldTag = first.header("ETag"), oldDate = first.header("Last-Modified");
    ASSERT_FALSE(oldTag.empty());

    // The validator still matches, so the range is honoured: 206 from byte 10 to the end.
    FetchResult current = get(thumbs, {{"Range", "bytes=10-"}, {"If-Range", oldTag}});
    EXPECT_EQ(current.status, 206);
    EXPECT_EQ(current.body, oldImage.substr(10));

    uploadThumbnail(newImage);
    // After the replacement, neither the old ETag nor the old date matches, so the range is
    // dropped and the full new thumbnail is sent with a new ETag.
    for (const std::string& stale : {oldTag, oldDate}) {
        SCOPED_TRACE(stale);
        FetchResult resumed = get(thumbs, {{"Range", "bytes=10-"}, {"If-Range", stale}});
        EXPECT_EQ(resumed.status, 200);
        EXPECT_EQ(resumed.body, newImage);
        EXPECT_NE(resumed.header("ETag"), oldTag);
    }

    // The other preconditions, on the stored version of "/download".
    const std::string download = target("/download", *reader, {{"eventUuid", event.str()}});
    // A one-byte range is fetched just to learn the current ETag.
    const std::string tag = get(download, {{"Range", "bytes=0-0"}}).header("ETag");
    struct Case {
        std::string label;
        testsupport::Headers headers;
        int status;
    };
    // If-None-Match compares weakly (a W/ tag still gives 304), while If-Match and If-Range
    // compare strongly (W/ gives 412, or the full 200). If-None-Match is decided before
    // If-Modified-Since. An If-Range that is neither a tag nor a date drops the range.
    const std::vector<Case> cases = {
        {"If-None-Match *", {{"If-None-Match", "*"}}, 304},
        {"If-None-Match current", {{"If-None-Match", "\"x\", " + tag}}, 304},
        {"If-None-Match weak current", {{"If-None-Match", "W/" + tag}}, 304},
        {"If-None-Match other", {{"If-None-Match", "\"x\""}}, 200},
        {"If-None-Match wins over If-Modified-Since",
         {{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
        {"If-Match current", {{"If-Match", tag}}, 200},
        {"If-Match *", {{"If-Match", "*"}}, 200},
        {"If-Match other", {{"If-Match", "\"x\""}}, 412},
        {"If-Match weak", {{"If-Match", "W/" + tag}}, 412},
        {"If-Unmodified-Since past", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 412},
        {"If-Unmodified-Since future", {{"If-Unmodified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
        {"If-Range current tag", {{"Range", "bytes=0-9"}, {"If-Range", tag}}, 206},
        {"If-Range weak tag", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + tag}}, 200},
        {"If-Range not a date", {{"Range", "bytes=0-9"}, {"If-Range", "yesterday"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FetchResult r = get(download, c.headers);
        EXPECT_EQ(r.status, c.status);
        // Expected body size: the full content for 200, 10 bytes for the 0-9 range, 0 for 304; the
        // body of a 412 is not checked.
        const uint64_t expected = c.status == 200 ? content.size() : c.status == 206 ? 10 : 0;
        if (c.status != 412) {
            EXPECT_EQ(r.bodyBytes, expected);
        }
        // Every answer, 304 and 412 included, carries the current ETag.
        EXPECT_EQ(r.header("ETag"), tag);
    }
}

}  // namespace
}  // namespace duvaza::transfer_test
