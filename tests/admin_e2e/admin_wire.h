#pragma once
// Helpers of the end-to-end tests of the administrators' requests: one
// request over the WebSocket as a client sees it, serialized JSON for exact
// comparisons (key order included), rows written straight into the
// server's database, and a sync request as a device runs it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/session_fixture.h"
#include "support/sync_client.h"
#include "types/uuid.h"

namespace testsupport::adminwire {

namespace bj = boost::json;

inline std::string ser(const bj::value& v) { return bj::serialize(v); }

// The keys of a JSON object in their order.
inline std::vector<std::string> keysOf(const bj::value& v) {
    std::vector<std::string> keys;
    if (!v.is_object()) return keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
}

// The whole response object as the client received it, serialized.
inline std::string askText(ProtocolClient& c, const std::string& ressource, const std::string& action,
                           bj::value payload) {
    return ser(ask(c, ressource, action, std::move(payload)));
}

// "{"ressource":...,"result":...,"payload":...}" with the payload given as JSON text.
inline std::string response(const std::string& ressource, const std::string& result, const std::string& payload) {
    return R"({"ressource":")" + ressource + R"(","result":")" + result + R"(","payload":)" + payload + "}";
}

inline uint64_t u64Of(const bj::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
    ADD_FAILURE() << "not an unsigned number: " << ser(v);
    return 0;
}

// An active object of type "url" in the rule, with one "name" event by the
// person; returns the object's UUID in text form.
inline std::string addObjectInRule(ServerProcess& server, uint64_t ruleId, uint64_t personId) {
    auto [objectUuid, err1] = duvaza::Uuid::newRandom();
    auto [eventUuid, err2] = duvaza::Uuid::newRandom();
    EXPECT_FALSE(err1 || err2);
    server.exec("INSERT INTO object (uuid, status, type) VALUES (?, 'active', 'url')", {objectUuid});
    auto rows = server.query("SELECT id FROM object WHERE uuid = ?", {objectUuid});
    EXPECT_EQ(rows.size(), 1u);
    uint64_t objectId = rows.empty() ? 0 : rows[0][0].u64();
    server.exec("INSERT INTO object_rule (objectId, ruleId) VALUES (?, ?)", {objectId, ruleId});
    server.exec(
        "INSERT INTO object_event (uuid, objectId, personId, type, event, metaValue, date) "
        "VALUES (?, ?, ?, 'name', 'CHANGED', 'link', ?)",
        {eventUuid, objectId, personId, static_cast<int64_t>(std::time(nullptr)) - 60});
    return objectUuid.str();
}

// What a first sync (syncDate 0) gives the device: the rule rights and the
// UUIDs of the objects whose events it received.
struct SyncView {
    std::string rules;  // the "rules" array, serialized
    std::vector<std::string> objects;
};

inline SyncView firstSync(ProtocolClient& c) {
    SyncView view;
    bj::object res = ask(c, "sync", "EXEC", bj::object{{"syncDate", 0}});
    EXPECT_EQ(res["result"], "EXEC_OK") << ser(res);
    if (!res["payload"].is_object()) return view;
    const auto& p = res["payload"].as_object();
    if (const auto* rules = p.if_contains("rules")) view.rules = ser(*rules);
    if (const auto* events = p.if_contains("objectEvents"); events && events->is_object())
        for (const auto& kv : events->as_object()) view.objects.emplace_back(kv.key());
    return view;
}

// The rule as the sync sends it: [{"uuid":...,"name":...,"rights":N}].
inline std::string ruleSync(ServerProcess& server, uint64_t ruleId, int rights) {
    auto rows = server.query("SELECT uuid, name FROM rule WHERE id = ?", {ruleId});
    EXPECT_EQ(rows.size(), 1u);
    if (rows.empty()) return "";
    bj::object r{{"uuid", rows[0][0].uuid().str()}, {"name", rows[0][1].str()}, {"rights", rights}};
    return ser(bj::array{r});
}

inline uint64_t countRows(ServerProcess& server, const std::string& sql, const duvaza::db::Params& params = {}) {
    auto rows = server.query(sql, params);
    return rows.empty() ? 0 : rows[0][0].u64();
}

// How many entries of the source carry exactly this message.
inline size_t countLog(ServerProcess& server, const std::string& source, const std::string& message) {
    size_t n = 0;
    for (const auto& m : server.logMessages(source))
        if (m == message) ++n;
    return n;
}

}  // namespace testsupport::adminwire
