// "/metrics" of the real server: a strict reading of the whole text, the
// request counters growing by exactly the requests made, the gauge of
// logged-in sessions, and the bytes of uploads and downloads.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/metrics_text.h"
#include "support/session_fixture.h"
#include "transfer/transfer_fixture.h"

namespace {

using namespace testsupport;
namespace bj = boost::json;
using Labels = std::map<std::string, std::string>;

// Records a failed scrape as a non-fatal failure and still returns the parsed text, so a later
// lookup in it may simply find nothing.
MetricsText scrape(uint16_t port) {
    auto [m, err] = scrapeMetrics(port);
    EXPECT_FALSE(err) << err.message();
    return m;
}

// Polls the gauge until it has the value (it follows connections that end
// a moment after the client closes).
bool gaugeBecomes(uint16_t port, const std::string& name, double value) {
    // Allows ten seconds, and scrapes at least once before the deadline is checked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // An absent series never equals the value, so a missing gauge keeps polling until the
        // deadline and then yields false.
        if (scrape(port).value(name) == value) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class MetricsTest : public SessionTest {};

TEST_F(MetricsTest, EveryFamilyIsThereWithItsType) {
    const MetricsText m = scrape(server->port());
    // Each family the server must expose, with its declared type; help text must be non-empty for
    // each.
    const std::map<std::string, std::string> families = {
        {"duvaza_connections_open", "gauge"},
        {"duvaza_sessions_logged_in", "gauge"},
        {"duvaza_requests_total", "counter"},
        {"duvaza_request_duration_seconds", "histogram"},
        {"duvaza_upload_bytes_total", "counter"},
        {"duvaza_download_bytes_total", "counter"},
        {"duvaza_db_connections_in_use", "gauge"},
        {"duvaza_db_connections_idle", "gauge"},
        {"duvaza_db_work_waiting", "gauge"},
        {"duvaza_db_transaction_retries_total", "counter"},
        {"duvaza_log_queue_entries", "gauge"},
        {"process_resident_memory_bytes", "gauge"},
    };
    for (const auto& [name, type] : families) {
        auto it = m.types.find(name);
        ASSERT_NE(it, m.types.end()) << name;
        EXPECT_EQ(it->second, type) << name;
        EXPECT_FALSE(m.help.at(name).empty()) << name;
    }
    // Any family the server exposes beyond this list fails here, so the list must grow with the
    // server's families.
    EXPECT_EQ(m.types.size(), families.size());
    // The scrape's own connection is open while it is answered.
    EXPECT_GE(m.value("duvaza_connections_open"), 1);
    // Start-up read the configuration through the pool.
    EXPECT_GE(m.value("duvaza_db_connections_idle"), 1);
    // 1 << 20 is 1048576 bytes; value_or(0) turns an absent series into a failed comparison rather
    // than a dereference of an empty optional.
    EXPECT_GT(m.value("process_resident_memory_bytes").value_or(0), 1 << 20);
}

TEST_F(MetricsTest, RequestCountersGrowByTheRequestsMade) {
    auto admin = adminClient();
    uint64_t person = createPerson("Cora", "Counted", false);
    auto user = loggedIn(person);
    const MetricsText before = scrape(server->port());
    // The administrator's and this user's sessions are both logged in.
    EXPECT_EQ(before.value("duvaza_sessions_logged_in"), 2);

    struct Case {
        ProtocolClient* client;
        std::string resource, action;
        bj::value payload;
        // The result suffix; the client sees the action, an underscore and this, for example
        // "PING_OK".
        std::string result;  // as the client gets it, after the action
    };
    const std::vector<Case> requests = {
        {admin.get(), "person", "RETRIEVE", bj::object{{"list", true}}, "OK"},
        {admin.get(), "person", "RETRIEVE", bj::object{{"list", true}}, "OK"},
        {admin.get(), "group", "UPDATE", bj::object{}, "FAIL"},  // no id
        {user.get(), "group", "RETRIEVE", bj::object{{"list", true}}, "FAIL"},  // not an administrator
        {user.get(), "keepAlive", "PING", nullptr, "OK"},
        {user.get(), "weather", "FORECAST", bj::object{}, "FAIL"},
        {user.get(), "sync", "EXEC", bj::object{}, "OK"},
    };
    std::map<Labels, double> expected;
    for (const auto& r : requests) {
        auto [res, err] = r.client->request(r.resource, r.action, r.payload);
        ASSERT_FALSE(err) << err.message();
        ASSERT_EQ(res["result"], bj::value(r.action + "_" + r.result)) << bj::serialize(res);
        // Only "weather" is treated as unknown here: its series is counted with both resource and
        // action set to "other", so weather/FORECAST/FAIL becomes {other, other, FAIL}.
        const bool known = r.resource != "weather";
        // Equal label sets add up, so the two person/RETRIEVE/OK requests give one series grown by
        // 2.
        expected[{{"resource", known ? r.resource : "other"},
                  {"action", known ? r.action : "other"},
                  {"result", r.result}}] += 1;
    }

    const MetricsText after = scrape(server->port());
    // Every series grew by what was made of its kind, and no other one grew.
    EXPECT_EQ(grownSeries(before, after, "duvaza_requests_total"), expected);
    // The histogram counts every request whatever its result, so seven requests grow the count by
    // exactly 7.
    EXPECT_EQ(*after.value("duvaza_request_duration_seconds_count") -
                  *before.value("duvaza_request_duration_seconds_count"),
              static_cast<double>(requests.size()));
    // Each request takes some time, so the sum must rise strictly.
    EXPECT_GT(*after.value("duvaza_request_duration_seconds_sum"), *before.value("duvaza_request_duration_seconds_sum"));

    // Sessions go with their connections.
    user->close();
    // The gauge drops to 1 only once the server has seen the connection end, which is why it is
    // polled rather than read once.
    EXPECT_TRUE(gaugeBecomes(server->port(), "duvaza_sessions_logged_in", 1));
    auto third = loggedIn(person);
    // A fresh login of the same person counts again, bringing the gauge back to 2.
    EXPECT_EQ(scrape(server->port()).value("duvaza_sessions_logged_in"), 2);
    auto unlogged = connect();
    // A connection without a login does not count as a session.
    EXPECT_EQ(scrape(server->port()).value("duvaza_sessions_logged_in"), 2);
}

// Reuses the transfer fixture, whose writer and reader sessions and upload helpers this test uses.
class TransferMetricsTest : public duvaza::transfer_test::TransferTest {};

TEST_F(TransferMetricsTest, UploadAndDownloadBytesAreCounted) {
    namespace tt = duvaza::transfer_test;
    const duvaza::Uuid object = createFileObject();
    // 300000 bytes filled with the test pattern, uploaded as the object's first version (nil
    // parent) with its SHA-256 in the form fields.
    std::string content(300000, '\0');
    patternBytes(0, content.data(), content.size());
    const duvaza::Uuid event = tt::newUuid();
    auto parts = fields(*writer, object, event, duvaza::Uuid::nil(), sha256Hex(content));
    parts.push_back(FormPart::content("file", content));

    const MetricsText start = scrape(server->port());
    const double up0 = *start.value("duvaza_upload_bytes_total");
    const double down0 = *start.value("duvaza_download_bytes_total");
    ASSERT_EQ(tt::answerOf(upload(server->port(), parts)).eventUuid, event.str());
    const MetricsText uploaded = scrape(server->port());
    // The upload counter counts the whole multipart body, field parts and boundaries included, not
    // only the 300000 file bytes.
    EXPECT_EQ(*uploaded.value("duvaza_upload_bytes_total") - up0, static_cast<double>(multipartLength(parts)));
    EXPECT_EQ(*uploaded.value("duvaza_download_bytes_total"), down0);

    const std::string target = "/download?" + queryString({{"clientUuid", reader->clientUuid.str()},
                                                            {"sessionKey", reader->sessionKey},
                                                            {"eventUuid", event.str()}});
    struct Case {
        std::string label;
        Headers headers;
        double bytes;
    };
    // A range of 1000 to 1999 is inclusive, so 1000 bytes; If-None-Match "*" matches the existing
    // file, so the answer carries no body and counts 0.
    const std::vector<Case> cases = {
        {"the whole file", {}, static_cast<double>(content.size())},
        {"a range", {{"Range", "bytes=1000-1999"}}, 1000},
        {"not modified", {{"If-None-Match", "*"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The counter is read just before each fetch, so each case is measured on its own.
        const double was = *scrape(server->port()).value("duvaza_download_bytes_total");
        FetchResult r = fetch(server->port(), "GET", target, c.headers);
        // Below 400 admits the full answer, the partial one and the not-modified one.
        ASSERT_LT(r.status, 400) << r.error;
        EXPECT_EQ(r.bodyBytes, static_cast<uint64_t>(c.bytes));
        EXPECT_EQ(*scrape(server->port()).value("duvaza_download_bytes_total") - was, c.bytes);
    }
    // A refused download sends no file.
    const double was = *scrape(server->port()).value("duvaza_download_bytes_total");
    FetchResult refused =
        fetch(server->port(), "GET", "/download?" + queryString({{"clientUuid", reader->clientUuid.str()},
                                                                 {"sessionKey", "wrong"},
                                                                 {"eventUuid", event.str()}}));
    // A wrong session key is refused with 401, and the download counter must not move.
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(*scrape(server->port()).value("duvaza_download_bytes_total"), was);
}

}  // namespace
