// The assistant's database work in this process: the schema script and the
// creation of an administrator.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "assistent/assistent.h"
#include "config/config.h"
#include "db/db.h"
#include "support/protocol_client.h"
#include "support/testdb.h"
#include "tools/tools.h"
#include "unit/temp_dir.h"

namespace duvaza::assistent {
namespace {

// Each case pairs a menu text with the number expected before its first colon. Text with no colon,
// one with nothing before it, one with anything other than digits before it (so " 1: y" and "x1:
// y" give 0), and a number too long to fit are all expected to give 0. Only the first colon
// counts, so "7: a: b" gives 7.
TEST(AssistantNavigationTest, EntryNumberBeforeTheFirstColon) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"3: Create new admin user for initial or emergency access", 3},
        {"0: Exit", 0},
        {"12:x", 12},
        {"7: a: b", 7},
        {"Exit", 0},
        {": nothing", 0},
        {"x1: y", 0},
        {" 1: y", 0},
        {"4", 0},
        {"", 0},
        {"99999999999999999999: too big", 0},
    };
    // The text is streamed on failure so that the failing case is named in the output.
    for (const auto& [text, number] : cases) EXPECT_EQ(getNavigationTarget(text), number) << text;
}

// A configuration file that points at a test database.
class AssistantDbTest : public ::testing::Test {
protected:
    // The flag goes straight to TestDb. The script tests keep the default true, while the
    // administrator tests pass false.
    explicit AssistantDbTest(bool empty = true) : db_(empty) {}

    // Writes a config.json in the temporary directory with the test server's database credentials
    // and a WebServer section. Later tests expect that section's hostname and port in the
    // connection string ("files.example.org:8443").
    void SetUp() override {
        const auto& s = db_.server();
        boost::json::object database{{"host", s.host}, {"port", s.port}, {"name", db_.name()}, {"user", s.user},
                                     {"pass", s.pass}};
        boost::json::object web{{"cert", dir_.file("cert.pem")}, {"hostname", "files.example.org"},
                                {"key", dir_.file("key.pem")},   {"port", 8443},
                                {"selfSigned", true}};
        boost::json::object root{{"Database", database}, {"Paths", boost::json::object{}}, {"WebServer", web}};
        testsupport::writeFile(dir_.file("config.json"), boost::json::serialize(root));
        // The path must be set before InitDb or config::ReadFromFile runs, because both are
        // expected to read this file.
        config::SetFilePath(dir_.file("config.json"));
        // A pool of the test's own: the assistant closes the process-wide one.
        pool_ = std::make_shared<db::Pool>(db::Options{s.host, s.port, db_.name(), s.user, s.pass});
    }
    // Restores the default path and clears config::File, so values loaded by one test do not carry
    // over into the next.
    void TearDown() override {
        pool_->close();
        config::SetFilePath("config.json");
        config::File = {};
    }

    // Lists the database's table names in name order, so the result can be compared directly with
    // the sorted expected vectors.
    std::vector<std::string> tables() {
        auto [rows, err] = pool_->query("SELECT table_name FROM information_schema.tables WHERE table_schema = ? "
                                        "ORDER BY table_name",
                                        {db_.name()});
        EXPECT_FALSE(err) << err.message();
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r[0].str());
        return out;
    }

    testsupport::TestDb db_;
    testsupport::TempDir dir_;
    std::shared_ptr<db::Pool> pool_;
};

// One InitDb scenario. tables holds the table names expected afterwards, sorted by name.
struct ScriptCase {
    const char* name;
    const char* script;
    const char* error;  // part of the error, "" for success
    std::vector<std::string> tables;
};
// Prints only the name, so gtest reports the case by name rather than by its bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }


class AssistantScriptTest : public AssistantDbTest, public ::testing::WithParamInterface<ScriptCase> {};

// The expected table list shows which statements ran. In "StopsAtTheFirstError", "first" exists
// and "third" does not, so nothing after the failing statement was executed.
TEST_P(AssistantScriptTest, RunsEveryStatementUpToTheFirstError) {
    const auto& c = GetParam();
    testsupport::writeFile(dir_.file("init.sql"), c.script);
    Error err = InitDb(dir_.file("init.sql"));
    if (*c.error) {
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    } else {
        EXPECT_FALSE(err) << err.message();
    }
    EXPECT_EQ(tables(), c.tables);
    // The handle was closed again.
    ASSERT_TRUE(db::Con());
    EXPECT_TRUE(db::Con()->closed());
}

// The cases cover how the script is split: a last statement with or without ';' or a final line
// feed, empty pieces like ";;", and a syntax error in the middle. Each generated test takes its
// name from the case.
INSTANTIATE_TEST_SUITE_P(
    Scripts, AssistantScriptTest,
    ::testing::Values(
        ScriptCase{"LastStatementEndsWithSemicolonAndLineFeed",
                   "CREATE TABLE object (id INT);\nCREATE TABLE other (id INT);\n", "", {"object", "other"}},
        ScriptCase{"NoFinalLineFeed", "CREATE TABLE object (id INT);\nCREATE TABLE other (id INT);", "",
                   {"object", "other"}},
        ScriptCase{"LastStatementWithoutSemicolon", "CREATE TABLE object (id INT);\nCREATE TABLE other (id INT)\n", "",
                   {"object", "other"}},
        ScriptCase{"EmptyPiecesAreSkipped", ";\n;CREATE TABLE object (id INT);;\n", "", {"object"}},
        ScriptCase{"StopsAtTheFirstError",
                   "CREATE TABLE first (id INT);\nCREATE TABLEX broken;\nCREATE TABLE third (id INT);\n", "syntax",
                   {"first"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing script yields an "open ...: no such file or directory" message and creates nothing.
// After one successful run, a second script is refused with "Database is not empty!", and its
// table "second" is never made.
TEST_F(AssistantDbTest, RefusesADatabaseWithSchemaAndAMissingScript) {
    EXPECT_EQ(InitDb(dir_.file("missing.sql")).message(), "open " + dir_.file("missing.sql") + ": no such file or directory");
    EXPECT_TRUE(tables().empty());

    testsupport::writeFile(dir_.file("init.sql"), "CREATE TABLE object (id INT);\n");
    ASSERT_FALSE(InitDb(dir_.file("init.sql")));
    testsupport::writeFile(dir_.file("second.sql"), "CREATE TABLE second (id INT);\n");
    EXPECT_EQ(InitDb(dir_.file("second.sql")).message(), "Database is not empty!");
    EXPECT_EQ(tables(), std::vector<std::string>{"object"});
}

class AssistantAdminTest : public AssistantDbTest {
protected:
    AssistantAdminTest() : AssistantDbTest(/*empty=*/false) {}
    // Loads the written configuration and requires that to succeed, so that createAdmin has the
    // WebServer values it builds the connection URL from.
    void SetUp() override {
        AssistantDbTest::SetUp();
        ASSERT_FALSE(config::ReadFromFile());
    }
    // Counts rows through the test's own pool and gives 0 when the query returns no rows.
    uint64_t count(const std::string& table) {
        auto [rows, err] = pool_->query("SELECT COUNT(*) FROM " + table);
        EXPECT_FALSE(err) << err.message();
        return rows.empty() ? 0 : rows[0][0].u64();
    }
};

// before and after bracket the call, so tokenValid must lie within one day (86400 s) of some
// moment during createAdmin. The fingerprint argument "ab12" reappears unchanged in the decoded
// string. The stored secret must be 64 characters long.
TEST_F(AssistantAdminTest, CreatesAnAdministratorWithADeviceForOneDay) {
    const int64_t before = duvaza::tools::GetTimeUnix();
    auto [first, err] = createAdmin("ab12", "Ann", "Admin", "Laptop");
    ASSERT_FALSE(err) << err.message();
    const int64_t after = duvaza::tools::GetTimeUnix();

    auto [cs, derr] = testsupport::decodeConnectionString(first);
    ASSERT_FALSE(derr) << derr.message();
    EXPECT_EQ(cs.keyOrder, (std::vector<std::string>{"fingerprint", "selfSigned", "token", "uuid", "url"}));
    EXPECT_EQ(cs.fingerprint, "ab12");
    EXPECT_TRUE(cs.selfSigned);
    EXPECT_EQ(cs.url, "files.example.org:8443");

    auto [rows, qerr] = pool_->query(
        "SELECT p.forename, p.surname, p.active, p.admin, c.name, c.uuid, c.token, c.tokenValid, c.secret "
        "FROM person AS p INNER JOIN client AS c ON c.personId = p.id");
    ASSERT_FALSE(qerr) << qerr.message();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].str(), "Ann");
    EXPECT_EQ(rows[0][1].str(), "Admin");
    EXPECT_EQ(rows[0][2].u64(), 1u);
    EXPECT_EQ(rows[0][3].u64(), 1u);
    EXPECT_EQ(rows[0][4].str(), "Laptop");
    EXPECT_EQ(rows[0][5].uuid().str(), cs.uuid);
    EXPECT_EQ(rows[0][6].str(), cs.token);
    EXPECT_GE(rows[0][7].i64(), before + 86400);
    EXPECT_LE(rows[0][7].i64(), after + 86400);
    EXPECT_EQ(rows[0][8].str().size(), 64u);

    // The same names again: a second administrator with a device of the
    // same name, since device names are unique per person only.
    auto [second, err2] = createAdmin("ab12", "Ann", "Admin", "Laptop");
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_NE(second, first);
    EXPECT_EQ(count("person"), 2u);
    EXPECT_EQ(count("client"), 2u);
}

// After the failure, person must also be empty. This shows the person row written before the
// failing device insert was not kept.
TEST_F(AssistantAdminTest, LeavesNothingBehindWhenTheDeviceFails) {
    // Longer than the column: the device cannot be stored after the person was.
    auto [cs, err] = createAdmin("ab12", "Ann", "Admin", std::string(300, 'x'));
    EXPECT_TRUE(err);
    EXPECT_EQ(cs, "");
    EXPECT_EQ(count("person"), 0u);
    EXPECT_EQ(count("client"), 0u);
}

}  // namespace
}  // namespace duvaza::assistent
