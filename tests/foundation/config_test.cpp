/*
 * Tests the configuration module: parsing the JSON configuration file into the process-wide File,
 * reading the certificate fingerprint and app version, and the two in-memory stores of numbers and
 * texts that ReadFromDb fills from the config table and the setters update. File, the file path
 * and the stores are global, so the fixtures reset them in TearDown or at the end of a test.
 * ConfigStoreTest works on a fresh test database and, like the start-up, calls ReadFromDb before
 * the getters and ReadFromFile before OpenDb. Database and log rows are read straight through SQL
 * to check what the code under test wrote.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "log/log.h"
#include "support/server_process.h"
#include "support/testdb.h"
#include "unit/temp_dir.h"

namespace duvaza::config {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

const char* const fullFile = R"({
  "Database": {"host": "db.example", "port": 3307, "name": "duvaza", "user": "srv", "pass": "p\u00e4ss"},
  "Paths": {"files": "files/", "temp": "temp/", "thumbnails": "thumbs/"},
  "WebServer": {"cert": "c.pem", "hostname": "sync.example", "key": "k.pem", "port": 8443, "selfSigned": true}
})";

void expectFull(const ConfigFile& c) {
    EXPECT_EQ(c.Database.Host, "db.example");
    EXPECT_EQ(c.Database.Port, 3307u);
    EXPECT_EQ(c.Database.Name, "duvaza");
    EXPECT_EQ(c.Database.User, "srv");
    EXPECT_EQ(c.Database.Pass, "p\xc3\xa4ss");
    EXPECT_EQ(c.Paths.Files, "files/");
    EXPECT_EQ(c.Paths.Temp, "temp/");
    EXPECT_EQ(c.Paths.Thumbnails, "thumbs/");
    EXPECT_EQ(c.WebServer.Cert, "c.pem");
    EXPECT_EQ(c.WebServer.Hostname, "sync.example");
    EXPECT_EQ(c.WebServer.Key, "k.pem");
    EXPECT_EQ(c.WebServer.Port, 8443u);
    EXPECT_TRUE(c.WebServer.SelfSigned);
}

// Runs ReadFromFile against a file in a temporary directory that is removed with the fixture.
class ConfigFileTest : public ::testing::Test {
protected:
    // Restores the default File and the relative path, so later tests do not go on reading a path
    // inside the removed temporary directory.
    void TearDown() override {
        File = ConfigFile{};
        SetFilePath("config.json");
    }
    // Writes content to a file, reads it through ReadFromFile.
    Error readContent(const std::string& content) {
        writeFile(dir_.file("config.json"), content);
        SetFilePath(dir_.file("config.json"));
        // Clears File before each read so fields left over from an earlier case cannot pass for
        // values read now; the missing-keys test depends on this.
        File = ConfigFile{};
        return ReadFromFile();
    }
    TempDir dir_;
};

// Keys match in any letter case, both section names ("webserver") and field names ("hostName",
// "selfsigned"), and a leading UTF-8 byte order mark is skipped.
TEST_F(ConfigFileTest, ByteOrderMarkAndLetterCaseOfKeysDoNotMatter) {
    std::string lower = R"({
      "database": {"HOST": "db.example", "Port": 3307, "NAME": "duvaza", "user": "srv", "Pass": "p\u00e4ss"},
      "paths": {"Files": "files/", "TEMP": "temp/", "thumbnails": "thumbs/"},
      "webserver": {"Cert": "c.pem", "hostName": "sync.example", "KEY": "k.pem", "port": 8443, "selfsigned": true}
    })";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"as written", fullFile},
        {"with byte order mark", "\xEF\xBB\xBF" + std::string(fullFile)},
        {"other letter case", lower},
        {"other letter case with byte order mark", "\xEF\xBB\xBF" + lower},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        Error err = readContent(content);
        ASSERT_FALSE(err) << err.message();
        expectFull(File);
    }
}

TEST_F(ConfigFileTest, UnknownKeysAreIgnoredAndMissingKeysStayEmpty) {
    // Shows that an unknown key inside a section, with an array value, and an unknown top-level
    // key are both skipped, and that a null section counts as absent rather than as an error.
    Error err = readContent(R"({"Database": {"host": "h", "extra": [1, 2]}, "Comment": "x", "WebServer": null})");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(File.Database.Host, "h");
    EXPECT_EQ(File.Database.Port, 0u);
    EXPECT_EQ(File.Database.Pass, "");
    EXPECT_EQ(File.Paths.Files, "");
    EXPECT_EQ(File.WebServer.Port, 0u);
    EXPECT_FALSE(File.WebServer.SelfSigned);
}

// Empty input and a lone byte order mark both fail, so stripping the mark does not make empty
// input acceptable; a mark is accepted only at the start. Types are strict: "3306" is not turned
// into a number, a negative port is refused, and the top level must be an object.
TEST_F(ConfigFileTest, UnreadableOrInvalidFilesFail) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"Database\": "},
        {"empty", ""},
        {"byte order mark only", "\xEF\xBB\xBF"},
        {"a mark in the middle", "{\"Database\": \xEF\xBB\xBF{}}"},
        {"port as text", R"({"Database": {"port": "3306"}})"},
        {"selfSigned as text", R"({"WebServer": {"selfSigned": "true"}})"},
        {"negative port", R"({"WebServer": {"port": -1}})"},
        {"an array", "[]"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(readContent(content));
    }
    // A missing file must give an error whose message names the path, here "missing.json".
    SetFilePath(dir_.file("missing.json"));
    Error err = ReadFromFile();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("missing.json"), std::string::npos) << err.message();
}

// With host and port, Hosts stays empty and endpoints() builds one entry from them; a missing port
// stays 0 instead of taking a default; a null list falls back to host and port.
TEST_F(ConfigFileTest, HostListTakesThePlaceOfHostAndPort) {
    using E = std::vector<db::Endpoint>;
    struct Case {
        std::string label;
        std::string database;  // the Database section
        E hosts;               // as read
        E endpoints;           // what the pool tries, in order
    };
    const std::vector<Case> cases = {
        {"one host as before", R"({"host": "db1", "port": 3307})", {}, {{"db1", 3307}}},
        {"one host without a port", R"({"host": "db1"})", {}, {{"db1", 0}}},
        {"a list", R"({"hosts": [{"host": "db1", "port": 3307}, {"host": "db2"}, {"host": "::1", "port": 3308}]})",
         {{"db1", 3307}, {"db2", 0}, {"::1", 3308}},
         {{"db1", 3307}, {"db2", 0}, {"::1", 3308}}},
        {"a list in other letter case", R"({"HOSTS": [{"Host": "db1", "PORT": 1}]})", {{"db1", 1}}, {{"db1", 1}}},
        {"a list that is null", R"({"host": "db1", "port": 3307, "hosts": null})", {}, {{"db1", 3307}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Error err = readContent(R"({"Database": )" + c.database + "}");
        ASSERT_FALSE(err) << err.message();
        // Compares in order, because the endpoints are the order in which the pool tries the
        // servers.
        auto same = [](const E& a, const E& b) {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (a[i].host != b[i].host || a[i].port != b[i].port) return false;
            return true;
        };
        EXPECT_TRUE(same(File.Database.Hosts, c.hosts));
        EXPECT_TRUE(same(File.Database.options().endpoints(), c.endpoints));
    }
}

// Each mistake must give an error whose message contains the given phrase; entries are counted
// from 1, so the second list element is "entry 2".
TEST_F(ConfigFileTest, HostListMistakesAreRefused) {
    struct Case {
        std::string label, database, mentions;
    };
    const std::vector<Case> cases = {
        {"hosts beside host", R"({"host": "db1", "hosts": [{"host": "db2"}]})", "either"},
        {"hosts beside port", R"({"port": 3306, "hosts": [{"host": "db2"}]})", "either"},
        {"an empty list", R"({"hosts": []})", "one or more"},
        {"not a list", R"({"hosts": "db1:3306"})", "one or more"},
        {"an entry that is text", R"({"hosts": [{"host": "db1"}, "db2:3306"]})", "entry 2"},
        {"an entry without host", R"({"hosts": [{"port": 3306}]})", "entry 1"},
        {"a port as text", R"({"hosts": [{"host": "db1", "port": "3306"}]})", "entry 1"},
        {"a port beyond 65535", R"({"hosts": [{"host": "db1", "port": 65536}]})", "65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Error err = readContent(R"({"Database": )" + c.database + "}");
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find(c.mentions), std::string::npos) << err.message();
    }
}

// Absent or null gives the two loopback addresses, while an empty list stays empty and allows
// nobody. Only literal IPv4 or IPv6 addresses are taken; a host name or a network in slash
// notation is refused.
TEST_F(ConfigFileTest, MetricsAllowListsAddressesAndDefaultsToLoopback) {
    using L = std::vector<std::string>;
    struct Case {
        std::string label, webServer;
        std::optional<L> allow;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {"left out", R"({"port": 1})", L{"127.0.0.1", "::1"}},
        {"null", R"({"metricsAllow": null})", L{"127.0.0.1", "::1"}},
        {"a list", R"({"metricsAllow": ["10.1.2.3", "2001:db8::7"]})", L{"10.1.2.3", "2001:db8::7"}},
        {"nobody", R"({"metricsAllow": []})", L{}},
        {"a name", R"({"metricsAllow": ["monitor.example"]})", std::nullopt},
        {"a network", R"({"metricsAllow": ["10.0.0.0/8"]})", std::nullopt},
        {"not a list", R"({"metricsAllow": "127.0.0.1"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Error err = readContent(R"({"WebServer": )" + c.webServer + "}");
        // For refused values the test only requires that some error is returned.
        if (!c.allow) {
            EXPECT_TRUE(err);
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(File.WebServer.MetricsAllow, *c.allow);
    }
}

// ProcessCertificate reads the Cert file and stores its fingerprint; GetFingerprint returns the
// stored value without reading the file again. Replacing the file with certificate b therefore
// leaves a in place until ProcessCertificate runs again.
TEST_F(ConfigFileTest, FingerprintFollowsTheCertificateOnlyWhenProcessedAgain) {
    ASSERT_FALSE(crypt::Create("a.test", "Tests", 1, dir_.file("a.crt"), dir_.file("a.key")));
    ASSERT_FALSE(crypt::Create("b.test", "Tests", 1, dir_.file("b.crt"), dir_.file("b.key")));
    // Two separately created certificates must have different fingerprints, or the test could not
    // tell them apart.
    const std::string a = CertificateFingerprint(dir_.file("a.crt")).first;
    const std::string b = CertificateFingerprint(dir_.file("b.crt")).first;
    ASSERT_NE(a, b);

    File.WebServer.Cert = dir_.file("server.crt");
    writeFile(File.WebServer.Cert, testsupport::readFile(dir_.file("a.crt")));
    ASSERT_FALSE(ProcessCertificate());
    EXPECT_EQ(GetFingerprint(), a);
    writeFile(File.WebServer.Cert, testsupport::readFile(dir_.file("b.crt")));
    EXPECT_EQ(GetFingerprint(), a);
    ASSERT_FALSE(ProcessCertificate());
    EXPECT_EQ(GetFingerprint(), b);
    // A file that is no certificate is an error.
    writeFile(File.WebServer.Cert, "nothing\n");
    EXPECT_TRUE(ProcessCertificate());
}

// With three or more dot components that are all numeric, the last two are removed: "1.2.3.4.5"
// becomes "1.2.3". Two components ("1.2") stay as they are, and a non-numeric component ("rc1")
// leaves the whole string unchanged. GetAppVersion returns the full string as set.
TEST(AppVersionTest, CutRemovesTheLastTwoNumericComponents) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0.9.0.472", "0.9"}, {"1.2", "1.2"},       {"1.2.3", "1"},       {"1.2.3.4.5", "1.2.3"},
        {"0.9.0.rc1", "0.9.0.rc1"}, {"10.20.30", "10"}, {"", ""},
    };
    for (const auto& [version, cut] : cases) {
        SetAppVersion(version);
        EXPECT_EQ(GetAppVersion(), version);
        EXPECT_EQ(GetAppVersionCut(), cut) << version;
    }
}

// The config table of a fresh database, read into the stores.
class ConfigStoreTest : public ::testing::Test {
protected:
    // Keeps the rows the schema script put into config, so each case of
    // ReadFromDbAdjustsAndDefaults can start again from them.
    void SetUp() override {
        log::ResetForTests();
        initial_ = db_.query("SELECT name, value FROM config");
    }
    void TearDown() override { log::ResetForTests(); }

    // Inserts or overwrites the row when a value is given; nullopt deletes it, which is how tests
    // produce a missing row.
    void setRow(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            db_.exec("INSERT INTO config (name, value) VALUES (?, ?) ON DUPLICATE KEY UPDATE value = VALUES(value)",
                     {name, *value});
        else
            db_.exec("DELETE FROM config WHERE name = ?", {name});
    }
    // Returns nullopt for a missing row, which keeps it distinct from a row that holds an empty
    // value.
    std::optional<std::string> rowValue(const std::string& name) {
        auto rows = db_.query("SELECT value FROM config WHERE name = ?", {name});
        if (rows.empty()) return std::nullopt;
        return rows[0][0].str();
    }
    // Reads a configuration file of this content and opens its database as
    // the start-up does, with the database's log lines let through.
    void openFrom(const TempDir& dir, const std::string& content) {
        writeFile(dir.file("config.json"), content);
        SetFilePath(dir.file("config.json"));
        // Sets the database log level in the table before ReadFromDb applies it, so the line
        // OpenDb logs is stored. Since ASSERT only leaves this helper, callers check
        // HasFatalFailure afterwards.
        setRow("logLevelDb", "3");
        ASSERT_FALSE(ReadFromDb());
        ASSERT_FALSE(ReadFromFile());
        Error openErr = OpenDb();
        ASSERT_FALSE(openErr) << openErr.message();
    }
    std::vector<std::string> databaseLog() {
        std::vector<std::string> out;
        for (const auto& r : db_.query("SELECT message FROM log WHERE source = 'database' ORDER BY id"))
            out.push_back(r[0].str());
        return out;
    }
    // Level 1 is the level of the getters' error entries, as
    // GettersOfUnknownNamesReturnZeroValuesAndLogAnError checks.
    std::vector<std::string> appErrors() {
        std::vector<std::string> out;
        for (const auto& r : db_.query("SELECT message FROM log WHERE source = 'application' AND level = 1 ORDER BY id"))
            out.push_back(r[0].str());
        return out;
    }

    testsupport::TestDb db_;
    db::Rows initial_;  // the rows of the schema script
};

// ReadFromDb raises cleanObjectsVersionCount below 2 to 2 and a check interval of 0 to 1. Missing
// rows take defaults (upload limit 0, version count 2, interval 1, empty appVersion), and unknown
// names in the table are skipped. The largest uint64 value reads back unchanged.
TEST_F(ConfigStoreTest, ReadFromDbAdjustsAndDefaults) {
    struct Case {
        std::string name;
        std::map<std::string, std::optional<std::string>> rows;
        std::map<std::string, uint64_t> numbers;
        std::map<std::string, std::string> texts;
    };
    const std::vector<Case> cases = {
        {"schema script values",
         {},
         {{"cleanLogDays", 90}, {"cleanObjectsVersionCount", 3}, {"syncCheckIntervalSeconds", 5},
          {"wwwUploadLimitMb", 1024}, {"logLevelApp", 2}},
         {{"appVersion", "0.10"}, {"serverTitle", "Duvaza Server"}}},
        {"version count 1 becomes 2", {{"cleanObjectsVersionCount", "1"}}, {{"cleanObjectsVersionCount", 2}}, {}},
        {"version count 0 becomes 2", {{"cleanObjectsVersionCount", "0"}}, {{"cleanObjectsVersionCount", 2}}, {}},
        {"check interval 0 becomes 1", {{"syncCheckIntervalSeconds", "0"}}, {{"syncCheckIntervalSeconds", 1}}, {}},
        {"missing rows take their defaults",
         {{"wwwUploadLimitMb", std::nullopt},
          {"cleanObjectsVersionCount", std::nullopt},
          {"syncCheckIntervalSeconds", std::nullopt},
          {"appVersion", std::nullopt}},
         {{"wwwUploadLimitMb", 0}, {"cleanObjectsVersionCount", 2}, {"syncCheckIntervalSeconds", 1}},
         {{"appVersion", ""}}},
        {"largest number", {{"cleanLogDays", "18446744073709551615"}}, {{"cleanLogDays", 18446744073709551615ull}}, {}},
        {"unknown names are ignored",
         {{"network", "7"}, {"logLevelNetwork", "abc"}, {"AppVersion2", "x"}},
         {{"cleanLogDays", 90}},
         {{"appVersion", "0.10"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start each case from the script's rows.
        db_.exec("DELETE FROM config");
        // Emptying the table and restoring the script's rows before applying the case's rows keeps
        // one case's changes out of the next.
        for (const auto& r : initial_) setRow(r[0].str(), r[1].str());
        for (const auto& [n, v] : c.rows) setRow(n, v);
        Error err = ReadFromDb();
        ASSERT_FALSE(err) << err.message();
        for (const auto& [n, v] : c.numbers) EXPECT_EQ(GetUint64(n), v) << n;
        for (const auto& [n, v] : c.texts) EXPECT_EQ(GetString(n), v) << n;
        // The stores hold exactly the known names, whatever the table holds.
        EXPECT_EQ(GetStoreUint64().size(), 10u);
        EXPECT_EQ(GetStoreString().size(), 2u);
        // GetStoreType returns the store's type name together with an error, which is set for
        // names that are not known.
        EXPECT_EQ(GetStoreType("network").second.message(), "unknown configuration value name");
    }
    EXPECT_TRUE(appErrors().empty());
    EXPECT_EQ(GetStoreType("appVersion").first, "string");
    EXPECT_FALSE(GetStoreType("appVersion").second);
    EXPECT_EQ(GetStoreType("logLevelWww").first, "uint64");
    EXPECT_FALSE(GetStoreType("logLevelWww").second);
    // Store names are matched exactly, unlike the file's keys, which match in any letter case.
    EXPECT_TRUE(GetStoreType("LogLevelWww").second);  // names are exact
}

TEST_F(ConfigStoreTest, NumbersThatDoNotParseFailReadFromDb) {
    // Parsing is strict: no sign, fraction, surrounding spaces or hex prefix is accepted, and
    // "18446744073709551616" is 2^64, one more than the largest uint64. After a failure, a valid
    // row reads normally again.
    for (const char* bad : {"abc", "", "-1", "1.5", " 5", "5 ", "18446744073709551616", "0x10"}) {
        SCOPED_TRACE(bad);
        setRow("cleanLogDays", bad);
        EXPECT_TRUE(ReadFromDb());
    }
    setRow("cleanLogDays", "12");
    ASSERT_FALSE(ReadFromDb());
    EXPECT_EQ(GetUint64("cleanLogDays"), 12u);
}

// Each setter checks the name only against its own store, and the message names both the type and
// the name. After the commit, rows and memory still hold the script values, so a refused set
// writes nothing.
TEST_F(ConfigStoreTest, SettersRefuseNamesOfTheOtherStoreAndWriteNothing) {
    ASSERT_FALSE(ReadFromDb());
    auto [tx, err] = db::Con()->begin();
    ASSERT_FALSE(err) << err.message();
    Error e1 = SetString_tx(*tx, "cleanLogDays", "5");
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1.message(), "configuration string value 'cleanLogDays' does not exist");
    Error e2 = SetUint64_tx(*tx, "appVersion", 5);
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2.message(), "configuration uint64 value 'appVersion' does not exist");
    Error e3 = SetString_tx(*tx, "unknown", "5");
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3.message(), "configuration string value 'unknown' does not exist");
    ASSERT_FALSE(tx->commit());

    EXPECT_EQ(rowValue("cleanLogDays"), "90");
    EXPECT_EQ(rowValue("appVersion"), "0.10");
    EXPECT_EQ(rowValue("unknown"), std::nullopt);
    EXPECT_EQ(GetUint64("cleanLogDays"), 90u);
    EXPECT_EQ(GetString("appVersion"), "0.10");
}

// A setter writes the row inside the caller's transaction and changes memory at once. A rollback
// restores the row but not memory, a value set later is not adjusted as ReadFromDb adjusts it, and
// a missing row is neither created nor reported.
TEST_F(ConfigStoreTest, SettersUpdateTheRowInTheCallersTransactionAndMemoryAtOnce) {
    ASSERT_FALSE(ReadFromDb());
    {
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        // A title outside ASCII is used to check that it survives the round trip through the row.
        ASSERT_FALSE(SetString_tx(*tx, "serverTitle", "Büro 😀"));
        ASSERT_FALSE(SetUint64_tx(*tx, "wwwUploadLimitMb", 18446744073709551615ull));
        // Memory changes before the commit.
        EXPECT_EQ(GetString("serverTitle"), "Büro 😀");
        EXPECT_EQ(GetUint64("wwwUploadLimitMb"), 18446744073709551615ull);
        ASSERT_FALSE(tx->commit());
    }
    EXPECT_EQ(rowValue("serverTitle"), "Büro 😀");
    EXPECT_EQ(rowValue("wwwUploadLimitMb"), "18446744073709551615");
    {
        // Rolled back: the row keeps its value, memory keeps the new one.
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(SetUint64_tx(*tx, "cleanLogDays", 1));
        ASSERT_FALSE(tx->rollback());
    }
    EXPECT_EQ(rowValue("cleanLogDays"), "90");
    EXPECT_EQ(GetUint64("cleanLogDays"), 1u);
    {
        // Values set later are taken as written, without the read adjustments.
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(SetUint64_tx(*tx, "cleanObjectsVersionCount", 0));
        ASSERT_FALSE(tx->commit());
    }
    EXPECT_EQ(GetUint64("cleanObjectsVersionCount"), 0u);
    {
        // A missing row changes only memory and is no error.
        setRow("serverTitle", std::nullopt);
        auto [tx, err] = db::Con()->begin();
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(SetString_tx(*tx, "serverTitle", "only here"));
        ASSERT_FALSE(tx->commit());
    }
    EXPECT_EQ(GetString("serverTitle"), "only here");
    EXPECT_EQ(rowValue("serverTitle"), std::nullopt);
}

// A setter whose row another transaction holds waits for it alone: the
// settings stay readable meanwhile, and the setter goes on once the row is
// free.
TEST_F(ConfigStoreTest, ASetterWaitingForItsRowHoldsUpNoReader) {
    ASSERT_FALSE(ReadFromDb());
    // Declared first: waited for after the other transaction has ended.
    std::future<Error> setter;
    std::future<uint64_t> reader;
    // The other transaction changes the cleanLogDays row and stays open, so it keeps the row's
    // lock and the setter's update has to wait.
    auto [other, oerr] = db::Con()->begin();
    ASSERT_FALSE(oerr) << oerr.message();
    ASSERT_FALSE(other->exec("UPDATE config SET value = '7' WHERE name = 'cleanLogDays'").second);
    // The setter runs on its own thread because it blocks on the row until the other transaction
    // ends.
    setter = std::async(std::launch::async, [] {
        auto [tx, err] = db::Con()->begin();
        if (err) return err;
        if (Error e = SetUint64_tx(*tx, "cleanLogDays", 5)) return e;
        return tx->commit();
    });
    // Waits until the database reports one lock wait, so the reader starts only once the setter is
    // really blocked; otherwise a reader that finished early would prove nothing.
    ASSERT_TRUE(db_.waitForLockWaits(1, std::chrono::seconds(10)));
    reader = std::async(std::launch::async, [] { return GetUint64("wwwUploadLimitMb"); });
    // The reader must finish within 5 seconds while the setter is blocked, which shows getters do
    // not wait on anything the setter holds during its wait.
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a reader of the settings waited for the setter's row";
    // The commit releases the lock; the setter's 5 then replaces the committed 7, and both the row
    // and memory end at 5.
    ASSERT_FALSE(other->commit());
    Error err = setter.get();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(rowValue("cleanLogDays"), "5");
    EXPECT_EQ(GetUint64("cleanLogDays"), 5u);
}

// Unknown names yield "" or 0 and log one application entry at level 1 with no person; each store
// knows only its own names, so a number name is unknown to GetString.
TEST_F(ConfigStoreTest, GettersOfUnknownNamesReturnZeroValuesAndLogAnError) {
    ASSERT_FALSE(ReadFromDb());
    EXPECT_EQ(GetString("x"), "");
    EXPECT_EQ(GetUint64("y"), 0u);
    EXPECT_EQ(GetString("cleanLogDays"), "");  // a number name is unknown to the text store
    EXPECT_EQ(appErrors(), (std::vector<std::string>{
                               "configuration store get error, string value 'x' does not exist",
                               "configuration store get error, uint64 value 'y' does not exist",
                               "configuration store get error, string value 'cleanLogDays' does not exist",
                           }));
    auto rows = db_.query("SELECT personId, level FROM log WHERE source = 'application'");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        EXPECT_TRUE(r[0].isNull());
        EXPECT_EQ(r[1].u64(), 1u);
    }
}

// After ReadFromDb, app level 3 stores the app Info line and sync level 1 drops the sync Warning.
// With www level 0 the www Info line is still stored, and auth level 2 from the script drops the
// auth Info line.
TEST_F(ConfigStoreTest, ReadFromDbAppliesTheLogLevels) {
    setRow("logLevelApp", "3");
    setRow("logLevelSync", "1");
    setRow("logLevelWww", "0");
    ASSERT_FALSE(ReadFromDb());
    log::Info(0, log::srcApp, "app info");
    log::Warning(0, log::srcSync, "sync warning");
    log::Info(0, log::srcWww, "www info");
    log::Info(0, log::srcAuth, "auth info");  // logLevelAuth 2 from the script
    auto rows = db_.query("SELECT source, message FROM log ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1].str(), "app info");
    EXPECT_EQ(rows[1][1].str(), "www info");

    // After a change, ResetLogLevels applies the stored values again.
    auto [tx, err] = db::Con()->begin();
    ASSERT_FALSE(err) << err.message();
    // Changing a log level through the setter does not reach the logger: "auth info 2" is still
    // dropped until ResetLogLevels applies the stored values.
    ASSERT_FALSE(SetUint64_tx(*tx, "logLevelAuth", 3));
    ASSERT_FALSE(tx->commit());
    log::Info(0, log::srcAuth, "auth info 2");
    EXPECT_EQ(db_.query("SELECT id FROM log WHERE message = 'auth info 2'").size(), 0u);
    ResetLogLevels();
    log::Info(0, log::srcAuth, "auth info 3");
    EXPECT_EQ(db_.query("SELECT id FROM log WHERE message = 'auth info 3'").size(), 1u);
}

// OpenDb logs one database line of the form 'host:port/name'. TestDb returns readiness and an
// error separately: without the object table it is not ready but reports no error.
TEST_F(ConfigStoreTest, OpenDbLogsTheConnectionAndTestDbTellsWhetherTheSchemaExists) {
    TempDir dir;
    const auto& s = db_.server();
    auto configFor = [&](const std::string& name, const std::string& pass) {
        return R"({"Database": {"host": ")" + s.host + R"(", "port": )" + std::to_string(s.port) + R"(, "name": ")" +
               name + R"(", "user": ")" + s.user + R"(", "pass": ")" + pass + R"("}})";
    };
    openFrom(dir, configFor(db_.name(), s.pass));
    // Stops here when openFrom failed, since its ASSERTs only left the helper.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(databaseLog(), std::vector<std::string>{"opened '" + s.host + ":" + std::to_string(s.port) + "/" +
                                                      db_.name() + "'"});

    auto [ready, err] = TestDb();
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(ready);

    // Without the object table the schema is not ready; that is no error.
    db::Open(s.host, s.port, db_.name(), s.user, s.pass);
    db_.exec("RENAME TABLE object TO object_moved");
    std::tie(ready, err) = TestDb();
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(ready);

    // TestDb uses the file's current content: once the password in it is wrong, it returns an
    // error and not ready.
    writeFile(dir.file("config.json"), configFor(db_.name(), s.pass + "-wrong"));
    std::tie(ready, err) = TestDb();
    EXPECT_TRUE(err);
    EXPECT_FALSE(ready);
    // Reopens with the server's own credentials, restores the object table and clears File,
    // because this fixture's TearDown does not reset File.
    db::Open(s.host, s.port, db_.name(), s.user, s.pass);
    db_.exec("RENAME TABLE object_moved TO object");
    File = ConfigFile{};
}

// The first host points at a port with no listener, so OpenDb has to go on to the second; the log
// names only the server that answered.
TEST_F(ConfigStoreTest, OpenDbWithAHostListLogsTheServerThatAnswered) {
    TempDir dir;
    const auto& s = db_.server();
    const uint16_t closed = testsupport::freePort();
    openFrom(dir, R"({"Database": {"hosts": [{"host": "127.0.0.1", "port": )" + std::to_string(closed) +
                      R"(}, {"host": ")" + s.host + R"(", "port": )" + std::to_string(s.port) + R"(}], "name": ")" +
                      db_.name() + R"(", "user": ")" + s.user + R"(", "pass": ")" + s.pass + R"("}})");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(databaseLog(), std::vector<std::string>{"opened '" + s.host + ":" + std::to_string(s.port) + "/" +
                                                      db_.name() + "'"});
    // Reopens with the fixture server's credentials and clears File, since this fixture's TearDown
    // resets neither.
    db::Open(s.host, s.port, db_.name(), s.user, s.pass);
    File = ConfigFile{};
}

}  // namespace
}  // namespace duvaza::config
