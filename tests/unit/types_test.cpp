// The response envelope is written as text around the payloads; what a
// client parses must be what the value form of the envelope would give.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "types/types.h"

namespace bj = boost::json;
using namespace duvaza;

namespace {

// Builds a transaction whose Responses may be absent (nullopt) or a list, which may be empty.
types::ResponseTransaction transaction(uint64_t nr, std::optional<std::vector<types::Response>> responses) {
    types::ResponseTransaction t;
    t.TransactionNr = nr;
    t.Responses = std::move(responses);
    return t;
}

}  // namespace

TEST(ResponseText, EnvelopeMembersInRecordOrderWithEscapes) {
    struct Case {
        std::string label;
        types::ResponseTransaction t;
        std::string text;
    };
    // Absent responses must print as null and an empty list as [], so clients can tell "no
    // requests" from "nothing answered".
    const Case cases[] = {
        {"no requests", transaction(0, std::nullopt), R"({"transactionNr":0,"responses":null})"},
        {"empty list", transaction(7, std::vector<types::Response>{}), R"({"transactionNr":7,"responses":[]})"},
        {"two responses",
         transaction(18446744073709551615ull,
                     std::vector<types::Response>{{"sync", "EXEC_OK", bj::object{{"a", 1}}}, {"keepAlive", "PING_OK", nullptr}}),
         R"({"transactionNr":18446744073709551615,"responses":[{"ressource":"sync","result":"EXEC_OK","payload":{"a":1}},)"
         R"({"ressource":"keepAlive","result":"PING_OK","payload":null}]})"},
        {"texts needing escapes",
         transaction(1, std::vector<types::Response>{{"a\"b\\c\n", "\x01\xc3\xa9", "\xf0\x9f\x98\x80"}}),
         R"({"transactionNr":1,"responses":[{"ressource":"a\"b\\c\n","result":"\u0001é","payload":"😀"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(types::serialize(c.t), c.text);
    }
}

// A payload far larger than one piece of the writer, kept in an arena of
// its own as the sync answer does, comes out whole.
TEST(ResponseText, LargePayloadFromAnArena) {
    bj::storage_ptr sp = bj::make_shared_resource<bj::monotonic_resource>();
    types::EventMapDown events;
    // Byte 0 of each object key differs, so the 200 events land under 200 separate keys.
    for (uint8_t i = 0; i < 200; ++i) {
        Uuid object;
        object.bytes[0] = i;
        types::ObjectEventDown e;
        e.Uuid_.bytes[15] = i;
        e.EventType = "name";
        e.Event = "CHANGED";
        // 200 values of 300 characters each push the text past 60000 bytes.
        e.MetaValue = std::string(300, static_cast<char>('a' + i % 26));
        e.Date = 1700000000 + i;
        events[object].push_back(e);
    }
    bj::object payload(sp);
    payload["objectEvents"] = types::toJson(events, sp);
    auto t = transaction(3, std::vector<types::Response>{{"sync", "EXEC_OK", bj::value(std::move(payload))}});
    // The move into the response must keep the arena as the payload's storage; otherwise this test
    // would not exercise arena-held data.
    ASSERT_EQ(t.Responses->front().Payload.storage(), sp);

    const std::string text = types::serialize(t);
    ASSERT_GT(text.size(), 60000u);
    bj::value back = bj::parse(text);
    const bj::value& got = back.at("responses").at(0).at("payload").at("objectEvents");
    // The parsed payload must equal a fresh conversion with default storage, so no part is lost
    // across writer pieces.
    EXPECT_EQ(got, types::toJson(events));
    EXPECT_EQ(got.as_object().size(), 200u);
}
