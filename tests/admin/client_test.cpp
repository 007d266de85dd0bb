/*
 * Exercises the device records of a person through Create_tx, Delete_tx and ConnectionString
 * directly, and through the JSON handlers ClientCreate_tx, ClientRetrieve_tx and ClientDelete_tx.
 * Each ClientTest case works inside one transaction opened in SetUp, where two persons are created
 * first. Rows are read back with plain SQL through that same transaction, so they include what the
 * case wrote without a commit, and they are compared with what the calls answered. The
 * connection-string test needs no database: it decodes the base64url text and compares the JSON it
 * holds.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "client/client.h"
#include "config/config.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "handlers/request/request.h"
#include "person/person.h"
#include "support/testdb.h"
#include "tools/crypt.h"
#include "tools/tools.h"
#include "unit/temp_dir.h"

namespace duvaza::client {
namespace {

namespace bj = boost::json;
namespace req = handlers::request;

// True when every character is alphanumeric, and also for an empty string, since all_of over an
// empty range is true. Each char is cast to unsigned char first because passing a negative char to
// isalnum is undefined.
bool alnum(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The keys of a JSON object in their stored order, so a test checks both which fields are answered
// and in what order; as_object throws when v is not an object.
std::vector<std::string> keys(const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

class ClientTest : public ::testing::Test {
protected:
    // If any ASSERT here fails, gtest skips the test body, so every test can rely on tx_, ann_ and
    // bob_ being set. An id of 0 from person::Create_tx counts as failure.
    void SetUp() override {
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        tx_ = std::move(tx);
        ann_ = person::Create_tx(*tx_, "Ann", "Zivev", 1, 0).first;
        bob_ = person::Create_tx(*tx_, "Bob", "Smith", 1, 0).first;
        ASSERT_NE(ann_, 0u);
        ASSERT_NE(bob_, 0u);
    }

    // Runs on tx_, so it sees the case's rows before any commit. A failing query is recorded as a
    // non-fatal failure and whatever rows came back are returned, so the test goes on.
    db::Rows query(const std::string& sql, const db::Params& params = {}) {
        auto [rows, err] = tx_->query(sql, params);
        EXPECT_FALSE(err) << sql << ": " << err.message();
        return rows;
    }

    // Declared before tx_, so it is constructed first and destroyed last, after the transaction is
    // gone.
    testsupport::TestDb db_;
    std::unique_ptr<db::Tx> tx_;
    uint64_t ann_ = 0, bob_ = 0;
};

// Expects a version-4 uuid, the owner and name as given, a 16-character alphanumeric token, a
// 64-character alphanumeric secret, a NULL connectDate, and a tokenValid of now plus days times
// 86400 (7 days: 604800 seconds).
TEST_F(ClientTest, CreateDrawsIdentityTokenAndSecret) {
    int64_t before = tools::GetTimeUnix();
    auto [id, err] = Create_tx(*tx_, ann_, "laptop", 7);
    ASSERT_FALSE(err) << err.message();
    auto rows = query("SELECT uuid, personId, name, token, tokenValid, secret, connectDate FROM client WHERE id = ?", {id});
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    Uuid uuid = r[0].uuid();
    EXPECT_FALSE(uuid.isNil());
    // The version is the high nibble of byte 6 of the uuid.
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);  // version 4
    EXPECT_EQ(r[1].u64(), ann_);
    EXPECT_EQ(r[2].str(), "laptop");
    EXPECT_EQ(r[3].str().size(), 16u);
    EXPECT_TRUE(alnum(r[3].str()));
    // The clock is read before and after the call, so the check holds even if a second passes in
    // between.
    EXPECT_GE(r[4].i64(), before + 7 * 86400);
    EXPECT_LE(r[4].i64(), tools::GetTimeUnix() + 7 * 86400);
    EXPECT_EQ(r[5].str().size(), 64u);
    EXPECT_TRUE(alnum(r[5].str()));
    EXPECT_TRUE(r[6].isNull());

    // A validity beyond the column's range means "for good", not a date in the past.
    auto [forever, ferr] = Create_tx(*tx_, ann_, "forever", std::numeric_limits<uint64_t>::max());
    ASSERT_FALSE(ferr) << ferr.message();
    // Multiplying the largest uint64 day count by 86400 does not fit; the stored validity is
    // expected to be clamped to INT64_MAX.
    EXPECT_EQ(query("SELECT tokenValid FROM client WHERE id = ?", {forever})[0][0].i64(),
              std::numeric_limits<int64_t>::max());
}

// The cases share one transaction and run in order: "same name twice" fails only because the first
// case already gave Ann a "laptop". Row counts taken around each call show that a refused create
// leaves no row.
TEST_F(ClientTest, DeviceNamesAreUniquePerPerson) {
    struct Case {
        std::string name;
        uint64_t person;  // 0: a person that does not exist
        std::string device;
        std::string error;  // "no rows": the database's no-row error
    };
    const std::vector<Case> cases = {
        {"first device", 1, "laptop", ""},
        {"same name for another person", 2, "laptop", ""},
        {"same name twice for one person", 1, "laptop", "name already exist"},
        {"another name", 1, "phone", ""},
        {"unknown person", 0, "laptop2", "no rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1 and 2 stand for the two persons made in SetUp; 999999 is an id no person here was
        // given.
        uint64_t person = c.person == 1 ? ann_ : c.person == 2 ? bob_ : 999999;
        auto before = query("SELECT COUNT(*) FROM client")[0][0].u64();
        auto [id, err] = Create_tx(*tx_, person, c.device, 1);
        auto after = query("SELECT COUNT(*) FROM client")[0][0].u64();
        if (c.error.empty()) {
            EXPECT_FALSE(err) << err.message();
            EXPECT_NE(id, 0u);
            EXPECT_EQ(after, before + 1);
        } else {
            ASSERT_TRUE(err);
            // The no-row case is checked with isNoRows rather than by its message text.
            if (c.error == "no rows") {
                EXPECT_TRUE(err.isNoRows()) << err.message();
            } else {
                EXPECT_EQ(err.message(), c.error);
            }
            EXPECT_EQ(after, before);
        }
    }
}

// Order matters: the case with keys in other letter case succeeds, so the keys are matched without
// regard to case, and it creates "pc" for Ann, which the last case then meets as a duplicate. A
// missing validFor is refused like a validFor of 0, and a negative one fails already at decoding.
TEST_F(ClientTest, CreateRequestNeedsNameAndValidity) {
    const std::string a = std::to_string(ann_);
    struct Case {
        std::optional<std::string> payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"personId":)" + a + R"(,"name":"","validFor":3})", "bad inputs"},
        {R"({"personId":)" + a + R"(,"name":"pc","validFor":0})", "bad inputs"},
        {R"({"personId":)" + a + R"(,"name":"pc"})", "bad inputs"},
        {std::nullopt, "unexpected end of JSON input"},
        {R"({"personId":999999,"name":"pc","validFor":3})", "no rows in result set"},
        {R"({"personId":)" + a + R"(,"name":"pc","validFor":-3})", "cannot decode number -3 into 'validFor' of type uint64"},
        {R"({"PersonID":)" + a + R"(,"NAME":"pc","validfor":3})", ""},
        {R"({"personId":)" + a + R"(,"name":"pc","validFor":3})", "name already exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.value_or("(none)"));
        // A null value only fills the slot; its address is passed only when a payload exists, so
        // the first case sends nullptr.
        bj::value payload = c.payload ? bj::parse(*c.payload) : bj::value();
        auto [res, err] = req::ClientCreate_tx(*tx_, c.payload ? &payload : nullptr);
        EXPECT_EQ(err.message(), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(bj::serialize(res), "{}");
        }
    }
    // Exactly one row remains, so each refused payload added nothing.
    EXPECT_EQ(query("SELECT COUNT(*) FROM client")[0][0].u64(), 1u);
}

// Creates a certificate in a temporary directory and points the web server settings at it, so the
// answer carries a known hostname, port and selfSigned flag.
TEST_F(ClientTest, RetrieveListsDevicesWithTheServerAddress) {
    testsupport::TempDir dir;
    ASSERT_FALSE(crypt::Create("files.example", "O", 1, dir.file("c.crt"), dir.file("c.key")));
    const config::ConfigFile saved = config::File;
    config::File.WebServer.Cert = dir.file("c.crt");
    config::File.WebServer.Hostname = "files.example";
    config::File.WebServer.Port = 8443;
    config::File.WebServer.SelfSigned = true;
    ASSERT_FALSE(config::ProcessCertificate());

    auto [fresh, e1] = Create_tx(*tx_, ann_, "fresh", 2);
    auto [done, e2] = Create_tx(*tx_, ann_, "registered", 2);
    ASSERT_FALSE(e1 || e2);
    // Bob's device must not appear in Ann's list, which is why two clients are expected below.
    Create_tx(*tx_, bob_, "bobs", 2);
    // Registration clears the token; a stale validity must not show.
    ASSERT_FALSE(tx_->exec("UPDATE client SET token = NULL, tokenValid = 12345, connectDate = 777 WHERE id = ?", {done})
                     .second);

    bj::value payload = bj::parse(R"({"personId":)" + std::to_string(ann_) + "}");
    auto [res, err] = req::ClientRetrieve_tx(*tx_, &payload);
    // The saved settings are put back right after the call, before the checks below, which read
    // only from res.
    config::File = saved;
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(keys(res), (std::vector<std::string>{"clients", "fingerprint", "hostname", "port", "selfSigned"}));
    EXPECT_EQ(res.at("fingerprint").as_string(), config::GetFingerprint());
    EXPECT_EQ(res.at("fingerprint").as_string().size(), 64u);
    EXPECT_EQ(res.at("hostname").as_string(), "files.example");
    EXPECT_EQ(res.at("port").to_number<uint64_t>(), 8443u);
    EXPECT_EQ(res.at("selfSigned").as_bool(), true);

    const auto& clients = res.at("clients").as_array();
    ASSERT_EQ(clients.size(), 2u);
    // The registered device answers its NULL token as "" and its validity as 0 even though 12345
    // is stored, and connectDate 777 as stored. The fresh one answers its token and validity as
    // stored and 0 for its NULL connectDate.
    for (const auto& c : clients) {
        EXPECT_EQ(keys(c), (std::vector<std::string>{"id", "uuid", "name", "token", "tokenValid", "connectDate"}));
        uint64_t id = c.at("id").to_number<uint64_t>();
        auto row = query("SELECT uuid, token, tokenValid FROM client WHERE id = ?", {id});
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(c.at("uuid").as_string(), row[0][0].uuid().str());
        if (id == done) {
            EXPECT_EQ(c.at("name").as_string(), "registered");
            EXPECT_EQ(c.at("token").as_string(), "");
            EXPECT_EQ(c.at("tokenValid").to_number<uint64_t>(), 0u);
            EXPECT_EQ(c.at("connectDate").to_number<uint64_t>(), 777u);
        } else {
            EXPECT_EQ(id, fresh);
            EXPECT_EQ(c.at("token").as_string(), row[0][1].str());
            EXPECT_EQ(c.at("tokenValid").to_number<int64_t>(), row[0][2].i64());
            EXPECT_EQ(c.at("connectDate").to_number<uint64_t>(), 0u);
        }
    }

    // An unknown person is not an error: the answer has an empty clients array.
    bj::value nobody = bj::parse(R"({"personId":999999})");
    auto [empty, eerr] = req::ClientRetrieve_tx(*tx_, &nobody);
    ASSERT_FALSE(eerr);
    EXPECT_TRUE(empty.at("clients").as_array().empty());
}

// Of three events, two belong to the deleted device. Afterwards they remain with clientId NULL,
// and the event of the kept device still points to it.
TEST_F(ClientTest, DeleteKeepsTheDevicesEvents) {
    auto [gone, e1] = Create_tx(*tx_, ann_, "gone", 1);
    auto [kept, e2] = Create_tx(*tx_, ann_, "kept", 1);
    ASSERT_FALSE(e1 || e2);
    for (uint64_t c : {gone, gone, kept})
        ASSERT_FALSE(tx_->exec("INSERT INTO object_event (uuid, objectId, personId, clientId, type, event, date) "
                               "VALUES (?, 1, ?, ?, 'name', 'CHANGED', 1)",
                               {Uuid::newRandom().first, ann_, c})
                         .second);

    bj::value payload = bj::parse(R"({"id":)" + std::to_string(gone) + "}");
    auto [res, err] = req::ClientDelete_tx(*tx_, &payload);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(bj::serialize(res), "{}");
    EXPECT_EQ(query("SELECT COUNT(*) FROM client WHERE id = ?", {gone})[0][0].u64(), 0u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM object_event WHERE clientId IS NULL")[0][0].u64(), 2u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM object_event WHERE clientId = ?", {kept})[0][0].u64(), 1u);

    // Deleting an unknown id reports no error, and the counts show that no client row or event was
    // removed.
    EXPECT_FALSE(Delete_tx(*tx_, 999999));
    EXPECT_EQ(query("SELECT COUNT(*) FROM client")[0][0].u64(), 1u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM object_event")[0][0].u64(), 3u);
}

// Hosts of 13, 14 and 15 characters change the JSON length by one each, so the base64 text needs a
// different padding each time. A length that divides by 4 shows the padding is kept, and the
// absence of + and / shows the URL alphabet is used.
TEST(ConnectionStringTest, DecodesToTheFiveKeysInOrder) {
    Uuid uuid = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").first;
    // Lengths that need one and two padding characters.
    for (const std::string host : {"a.example:443", "ab.example:443", "abc.example:443"}) {
        // Arguments are fingerprint, selfSigned, token, uuid and host. The decoded JSON lists them
        // in that order, with the host under "url".
        std::string text = ConnectionString("ab12", false, "TOKEN16charsXYZ0", uuid, host);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
        auto [decoded, err] = tools::Base64UrlDecode(text);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(decoded, R"({"fingerprint":"ab12","selfSigned":false,"token":"TOKEN16charsXYZ0",)"
                           R"("uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","url":")" +
                               host + R"("})");
    }
    // selfSigned true must come out as a JSON boolean, not as text.
    auto [decoded, err] = tools::Base64UrlDecode(ConnectionString("f", true, "t", uuid, "h:1"));
    ASSERT_FALSE(err);
    EXPECT_EQ(bj::parse(decoded).at("selfSigned").as_bool(), true);
}

}  // namespace
}  // namespace duvaza::client
