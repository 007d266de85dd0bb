// Client devices, settings, the log and the system information over the
// WebSocket against the real server, exactly as a client receives them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <set>
#include <regex>

#include "admin_e2e/admin_wire.h"
#include "config/config.h"
#include "tools/crypt.h"
#include "tools/tools.h"

namespace {

using namespace testsupport;
using namespace testsupport::adminwire;
namespace bj = boost::json;

// Adds nothing to SessionTest; it gives the device tests their own suite name.
class DevicesWireTest : public SessionTest {};

// From "client" "RETRIEVE" an administrator's client builds the connection
// string of a new device; the device registers with it and logs in.
TEST_F(DevicesWireTest, ConnectionStringFromTheListingRegistersAndLogsIn) {
    auto admin = adminClient();
    uint64_t person = u64Of(ask(*admin, "person", "CREATE", bj::object{{"forename", "Dora"}, {"surname", "Device"}})["payload"]
                                 .as_object()["id"]);
    // The rights map is keyed by the person's id written as a string, since JSON object keys are
    // strings; the object added to this rule is what the device's first sync must list later.
    bj::object created = ask(*admin, "rule", "CREATE",
                             bj::object{{"name", "Docs"}, {"peopleRights", bj::object{{std::to_string(person), 3}}}});
    uint64_t rule = u64Of(created["payload"].as_object()["id"]);
    std::string object = addObjectInRule(*server, rule, person);

    // The timestamps taken around the first CREATE bound its token expiry, validFor days times
    // 86400 seconds; with before = after = 1000 and validFor 7, tokenValid must be exactly 605800.
    int64_t before = duvaza::tools::GetTimeUnix();
    EXPECT_EQ(askText(*admin, "client", "CREATE", bj::object{{"personId", person}, {"name", "laptop"}, {"validFor", 7}}),
              response("client", "CREATE_OK", "{}"));
    int64_t after = duvaza::tools::GetTimeUnix();
    // A second device with the same person and name is refused with a null payload, while another
    // name succeeds, so the listing ends up with exactly two clients.
    EXPECT_EQ(askText(*admin, "client", "CREATE", bj::object{{"personId", person}, {"name", "laptop"}, {"validFor", 7}}),
              response("client", "CREATE_FAIL", "null"));
    EXPECT_EQ(askText(*admin, "client", "CREATE", bj::object{{"personId", person}, {"name", "phone"}, {"validFor", 1}}),
              response("client", "CREATE_OK", "{}"));
    // Id and uuid are read straight from the database so the listing is checked against stored
    // values, not against another answer.
    auto laptopRow = server->query("SELECT id, uuid FROM client WHERE personId = ? AND name = 'laptop'", {person});
    ASSERT_EQ(laptopRow.size(), 1u);
    uint64_t laptopId = laptopRow[0][0].u64();
    std::string laptopUuid = laptopRow[0][1].uuid().str();

    // A payload that is not an object becomes an empty object; the failed result is reported by
    // the EXPECT above, and the later lookups then fail instead of reading a non-object.
    auto listDevices = [&] {
        bj::object res = ask(*admin, "client", "RETRIEVE", bj::object{{"personId", person}});
        EXPECT_EQ(res["result"], "RETRIEVE_OK") << ser(res);
        return res["payload"].is_object() ? res["payload"].as_object() : bj::object();
    };
    // Finds the device by name; when it is missing it records a non-fatal failure and returns an
    // empty object, so the checks that follow fail on their own.
    auto laptopOf = [&](const bj::object& listing) {
        for (const auto& c : listing.at("clients").as_array())
            if (c.as_object().at("name") == "laptop") return c.as_object();
        ADD_FAILURE() << "no laptop in " << ser(listing);
        return bj::object();
    };

    bj::object listing = listDevices();
    // Both the members and their order are compared.
    EXPECT_EQ(keysOf(listing), (std::vector<std::string>{"clients", "fingerprint", "hostname", "port", "selfSigned"}));
    EXPECT_EQ(listing.at("clients").as_array().size(), 2u);
    // The fingerprint is computed independently from the server's certificate file, so the listing
    // is checked against the certificate actually served.
    auto [fingerprint, ferr] = duvaza::config::CertificateFingerprint(server->certPath());
    ASSERT_FALSE(ferr) << ferr.message();
    EXPECT_EQ(listing.at("fingerprint"), fingerprint.c_str());
    EXPECT_EQ(listing.at("hostname"), "localhost");
    EXPECT_EQ(u64Of(listing.at("port")), server->port());
    EXPECT_EQ(listing.at("selfSigned"), true);

    bj::object laptop = laptopOf(listing);
    EXPECT_EQ(keysOf(laptop), (std::vector<std::string>{"id", "uuid", "name", "token", "tokenValid", "connectDate"}));
    EXPECT_EQ(u64Of(laptop.at("id")), laptopId);
    EXPECT_EQ(laptop.at("uuid"), laptopUuid.c_str());
    ASSERT_TRUE(laptop.at("token").is_string());
    // An unregistered device carries a 16-character token; connectDate 0 below means it has never
    // logged in.
    EXPECT_EQ(laptop.at("token").as_string().size(), 16u);
    EXPECT_GE(u64Of(laptop.at("tokenValid")), static_cast<uint64_t>(before + 7 * 86400));
    EXPECT_LE(u64Of(laptop.at("tokenValid")), static_cast<uint64_t>(after + 7 * 86400));
    EXPECT_EQ(u64Of(laptop.at("connectDate")), 0u);

    // The connection string as the administrator's client builds it.
    bj::object fields;
    fields["fingerprint"] = listing.at("fingerprint");
    fields["selfSigned"] = listing.at("selfSigned");
    fields["token"] = laptop.at("token");
    fields["uuid"] = laptop.at("uuid");
    // The url is host and port joined by a colon, for example "localhost:8443".
    fields["url"] = std::string(listing.at("hostname").as_string()) + ":" + std::to_string(u64Of(listing.at("port")));
    auto [cs, cerr] = decodeConnectionString(duvaza::tools::Base64UrlEncode(ser(fields)));
    ASSERT_FALSE(cerr) << cerr.message();
    EXPECT_EQ(cs.keyOrder, (std::vector<std::string>{"fingerprint", "selfSigned", "token", "uuid", "url"}));
    EXPECT_EQ(cs.url, "localhost:" + std::to_string(server->port()));

    // The device reaches the server at that address and registers with the token.
    ClientOptions o;
    // The port is taken from after the last colon, so "localhost:8443" gives 8443; std::stoul
    // throws if that part holds no digits.
    o.port = static_cast<uint16_t>(std::stoul(cs.url.substr(cs.url.rfind(':') + 1)));
    // The device connects from a loopback address of its own.
    o.bindAddress = "127.0.0.2";
    ProtocolClient device(o);
    duvaza::Error connectErr = device.connect();
    ASSERT_FALSE(connectErr) << connectErr.message();
    auto [uuid, uerr] = duvaza::Uuid::parse(cs.uuid);
    ASSERT_FALSE(uerr) << uerr.message();
    // These timestamps bracket the login so the recorded connectDate can be bounded from both
    // sides.
    int64_t loginFrom = duvaza::tools::GetTimeUnix();
    duvaza::Error loginErr = device.registerAndLogin(uuid, cs.token);
    ASSERT_FALSE(loginErr) << loginErr.message();
    int64_t loginTo = duvaza::tools::GetTimeUnix();
    EXPECT_FALSE(device.admin);
    // The person has rights only in the one rule, so the first sync must list exactly the object
    // added to it.
    EXPECT_EQ(firstSync(device).objects, std::vector<std::string>{object});

    // Registered: no token, no validity; the login time is kept.
    bj::object registered = laptopOf(listDevices());
    // Registration uses up the token: it is cleared and its validity reset to 0.
    EXPECT_EQ(registered.at("token"), "");
    EXPECT_EQ(u64Of(registered.at("tokenValid")), 0u);
    uint64_t connectDate = u64Of(registered.at("connectDate"));
    EXPECT_GE(connectDate, static_cast<uint64_t>(loginFrom));
    EXPECT_LE(connectDate, static_cast<uint64_t>(loginTo));
    // countClients is 2 because the phone was also created, and total is 0 because it was not
    // asked for.
    EXPECT_EQ(askText(*admin, "person", "RETRIEVE", bj::object{{"id", person}, {"details", true}}),
              response("person", "RETRIEVE_OK",
                       R"({"people":[{"id":)" + std::to_string(person) +
                           R"(,"active":1,"admin":0,"forename":"Dora","surname":"Device","countClients":2,)"
                           R"("connectDate":)" + std::to_string(connectDate) + "}],\"total\":0}"));

    // Deleting the connected device closes its connection (policy violation).
    EXPECT_EQ(askText(*admin, "client", "DELETE", bj::object{{"id", laptopId}}), response("client", "DELETE_OK", "{}"));
    // closed is true when the server closed the connection instead of sending a message.
    auto [closing, closed] = device.readMessage();
    EXPECT_TRUE(closed) << "unexpected message: " << closing;
    EXPECT_EQ(device.closeCode(), 1008);
    // Only the deleted laptop is gone; the phone stays listed.
    bj::object left = listDevices();
    ASSERT_EQ(left.at("clients").as_array().size(), 1u);
    EXPECT_EQ(left.at("clients").as_array()[0].as_object().at("name"), "phone");
}

class SettingsWireTest : public SessionTest {};

// Checks the counts and the start time that systemInfo reports.
TEST_F(SettingsWireTest, SystemInfoCountsConnectionsAndPeople) {
    // Taken before any connection opens; the server was started before the test body, so
    // runningSince must be at most this and, with the allowed slack, no more than 30 seconds
    // earlier.
    int64_t startedBefore = duvaza::tools::GetTimeUnix();
    auto admin = adminClient();
    // countRows here yields the single number the query returns, the highest administrator id,
    // used to log in a second session of the same person.
    uint64_t adminId = countRows(*server, "SELECT MAX(id) FROM person WHERE admin = 1");
    // Two logged-in sessions of one person and one connection that never logs in: the answer
    // expects three clients but only one user connected.
    auto second = loggedIn(adminId, "127.0.0.2");
    auto anonymous = connect("127.0.0.3");
    // An answer on the connection shows that the hub holds it.
    EXPECT_EQ(askText(*anonymous, "keepAlive", "PING", nullptr), response("keepAlive", "PING_FAIL", "{}"));

    bj::object res = ask(*admin, "systemInfo", "RETRIEVE", bj::object{{"ignored", 1}});
    ASSERT_EQ(res["result"], "RETRIEVE_OK") << ser(res);
    const auto& info = res["payload"].as_object();
    // The version the executable announces on its console.
    std::smatch m;
    std::string banner = server->stdoutText();
    // m[1] captures the run of non-space characters after "v" in the console banner.
    ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(Duvaza Server v(\S+) )"))) << banner;
    // A value that is not int64 becomes 0, which then fails the lower-bound check.
    int64_t runningSince = info.at("runningSince").is_int64() ? info.at("runningSince").as_int64() : 0;
    EXPECT_LE(runningSince, startedBefore);
    EXPECT_GE(runningSince, startedBefore - 30);
    EXPECT_EQ(ser(res), response("systemInfo", "RETRIEVE_OK",
                                 R"({"appVersion":")" + m[1].str() + R"(","clientsConnected":3,"runningSince":)" +
                                     std::to_string(runningSince) + R"(,"usersConnected":1})"));
    EXPECT_EQ(askText(*admin, "systemInfo", "RETRIEVE", nullptr), response("systemInfo", "RETRIEVE_FAIL", "null"));
}

TEST_F(SettingsWireTest, SettingsAreReadAndChangedAsTheirStoreDemands) {
    auto admin = adminClient();
    // Settings named here are expected in the string store; every other config row is parsed as a
    // number.
    const std::set<std::string> texts = {"appVersion", "serverTitle"};
    // Both stores as the database holds them, members ordered by name.
    auto expectedStores = [&] {
        // std::map orders the rows by name, matching the member order of the answer.
        std::map<std::string, std::string> rows;
        for (const auto& row : server->query("SELECT name, value FROM config")) rows[row[0].str()] = row[1].str();
        bj::object numbers, strings;
        for (const auto& [name, value] : rows) {
            if (texts.count(name)) strings[name] = value;
            else numbers[name] = std::stoull(value);
        }
        return ser(bj::object{{"storeNumber", numbers}, {"storeString", strings}});
    };
    EXPECT_EQ(askText(*admin, "config", "RETRIEVE", nullptr), response("config", "RETRIEVE_OK", expectedStores()));

    // A fraction is dropped.
    EXPECT_EQ(askText(*admin, "config", "UPDATE", bj::object{{"name", "cleanLogDays"}, {"value", 2.9}}),
              response("config", "UPDATE_OK", "{}"));
    // The trailing comma in the search pins the value to exactly 2, so that 20 or 29 would not
    // match.
    std::string stores = expectedStores();
    EXPECT_NE(stores.find(R"("cleanLogDays":2,)"), std::string::npos) << stores;
    EXPECT_EQ(askText(*admin, "config", "RETRIEVE", nullptr), response("config", "RETRIEVE_OK", stores));

    // Values of the other store's type, and names that are no setting.
    struct Refused {
        bj::object payload;
        // An empty logged text means the log is not checked for that case; only the unknown name
        // is checked for its entry.
        std::string logged;
    };
    const Refused refused[] = {
        {bj::object{{"name", "serverTitle"}, {"value", 5}}, ""},
        {bj::object{{"name", "cleanLogDays"}, {"value", "7"}}, ""},
        {bj::object{{"name", "cleanLogDays"}, {"value", -1}}, ""},
        {bj::object{{"name", "noSuchSetting"}, {"value", 1}},
         "request config UPDATE failure, unknown configuration value name"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(ser(r.payload));
        EXPECT_EQ(askText(*admin, "config", "UPDATE", r.payload), response("config", "UPDATE_FAIL", "null"));
        if (!r.logged.empty()) {
            EXPECT_EQ(countLog(*server, "webServer", r.logged), 1u);
        }
    }
    // None of the refused updates changed either store.
    EXPECT_EQ(askText(*admin, "config", "RETRIEVE", nullptr), response("config", "RETRIEVE_OK", stores));

    // A new title is what the next registration answers.
    EXPECT_EQ(askText(*admin, "config", "UPDATE", bj::object{{"name", "serverTitle"}, {"value", "Team Share"}}),
              response("config", "UPDATE_OK", "{}"));
    // The REGISTER answer carries the server title, so the new title must show up there.
    Device d = createDevice(createPerson("Reg", "Istrar", false), "desk");
    auto device = connect("127.0.0.2");
    bj::object reg = ask(*device, "auth", "REGISTER",
                         bj::object{{"syncVersion", "1"}, {"uuid", d.uuid.str()}, {"token", d.token}});
    ASSERT_EQ(reg["result"], "REGISTER_OK") << ser(reg);
    EXPECT_EQ(reg["payload"].as_object()["name"], "Team Share");

    // Log levels apply at once: transactions are logged from the next one on.
    EXPECT_EQ(countLog(*server, "webServer", "transaction incoming: {}"), 0u);
    // Before raising logLevelWww to 3 no "transaction incoming: {}" entry exists; afterwards the
    // very next transaction is logged.
    EXPECT_EQ(askText(*admin, "config", "UPDATE", bj::object{{"name", "logLevelWww"}, {"value", 3}}),
              response("config", "UPDATE_OK", "{}"));
    // A transaction without requests.
    ASSERT_FALSE(admin->sendText("{}"));
    // An empty transaction is answered with transactionNr 0 and null responses.
    auto [answer, aerr] = admin->readMessage();
    EXPECT_FALSE(aerr) << aerr.message();
    EXPECT_EQ(answer, R"({"transactionNr":0,"responses":null})");
    EXPECT_EQ(countLog(*server, "webServer", "transaction incoming: {}"), 1u);
}

TEST_F(SettingsWireTest, LogIsSearchedWithinDateBoundsNewestFirst) {
    auto admin = adminClient();
    uint64_t ann = createPerson("Ann", "Zivev", false);
    // Entries far in the past, so that the server's own stay out of the bounds.
    const int64_t second = 1000000000;  // whole seconds
    struct Entry {
        int64_t dateMilli;
        const char* source;
        int level;
        const char* message;
        uint64_t personId;
    };
    // The first two entries lie 500 ms apart within the same second; the third comes 5 seconds
    // later.
    const Entry entries[] = {
        {second * 1000, "authentication", 2, "marker one", ann},
        {second * 1000 + 500, "sync", 3, "marker two", 0},
        {(second + 5) * 1000, "webServer", 1, "other text", 0},
    };
    // nullIfZeroU stores a personId of 0 as NULL, which the answer shows as an empty person.
    for (const auto& e : entries)
        server->exec("INSERT INTO log (personId, source, level, message, dateMilli) VALUES (?,?,?,?,?)",
                     {duvaza::db::nullIfZeroU(e.personId), e.source, e.level, e.message, e.dateMilli});
    // Level is answered as a string and person as forename, a space and surname.
    const std::string one =
        R"({"dateMilli":1000000000000,"level":"2","source":"authentication","message":"marker one","person":"Ann Zivev"})";
    const std::string two =
        R"({"dateMilli":1000000000500,"level":"3","source":"sync","message":"marker two","person":""})";
    const std::string three =
        R"({"dateMilli":1000000005000,"level":"1","source":"webServer","message":"other text","person":""})";

    struct Case {
        const char* what;
        bj::object payload;
        std::string entries;
    };
    // dateTo 1000000000 becomes the millisecond bound 1000000000000, which entry one meets exactly
    // and entry two, 500 ms later, exceeds. Matching "zivev" against "Zivev" shows the name search
    // ignores case. With newest first, offset 1 and limit 1 yield entry two.
    const Case cases[] = {
        {"both bounds inclusive, in whole seconds", bj::object{{"dateFrom", second}, {"dateTo", second}}, one},
        {"newest first", bj::object{{"dateFrom", second}, {"dateTo", second + 5}}, three + "," + two + "," + one},
        {"text in the message", bj::object{{"byString", "marker"}, {"dateTo", second + 10}}, two + "," + one},
        {"text in the source", bj::object{{"byString", "auth"}, {"dateTo", second + 10}}, one},
        {"text in the person's name", bj::object{{"byString", "zivev"}, {"dateTo", second + 10}}, one},
        {"a page", bj::object{{"dateTo", second + 10}, {"limit", 1}, {"offset", 1}}, two},
        {"nothing", bj::object{{"byString", "marker"}, {"dateFrom", second + 1}, {"dateTo", second + 10}}, ""},
    };
    // SCOPED_TRACE names the case in any failure raised inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(askText(*admin, "log", "RETRIEVE", c.payload),
                  response("log", "RETRIEVE_OK", R"({"entries":[)" + c.entries + "]}"));
    }

    // Without members: every entry, newest first, the server's own included.
    bj::object all = ask(*admin, "log", "RETRIEVE", bj::object());
    const auto& list = all["payload"].as_object()["entries"].as_array();
    EXPECT_EQ(list.size(), countRows(*server, "SELECT COUNT(*) FROM log"));
    ASSERT_GE(list.size(), 3u);
    // Neighbouring entries must not increase in dateMilli; equal times are allowed.
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_GE(u64Of(list[i - 1].as_object().at("dateMilli")), u64Of(list[i].as_object().at("dateMilli")));
    EXPECT_EQ(ser(list[list.size() - 1]), one);

    // A member of the wrong type fails the request.
    EXPECT_EQ(askText(*admin, "log", "RETRIEVE", bj::object{{"limit", "ten"}}), response("log", "RETRIEVE_FAIL", "null"));
}

}  // namespace
