// The setup assistant of the real executable, driven through a pipe on its
// standard input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "service/service.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/testdb.h"
#include "support/tls_client.h"
#include "tools/tools.h"
#include "types/uuid.h"

namespace duvaza::assistent {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::ServerSetup;
using testsupport::TestDb;

// Exact lines the executable prints. Counting menuMessage gives how many times the menu was shown.
constexpr const char* menuMessage = "? Please select an action.\n";
constexpr const char* pressReturn = "Press [return] to return to main menu.";
constexpr const char* adminLine = "You need administrative permissions to configure this application as a service.\n";
constexpr const char* createdLine = "Admin user created successfully. This connection string is valid for 1 day:\n";

// Counts non-overlapping occurrences, since each search resumes after the end of the previous
// match. For example, "aaaa" with "aa" counts 2.
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Every part appears, in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
    // Each part is searched from the end of the previous match, so parts must appear left to right
    // without overlapping. The failure message names the first part not found and shows the whole
    // text.
    size_t from = 0;
    for (const auto& part : parts) {
        size_t at = text.find(part, from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in this order): \"" << part << "\" in\n" << text;
        from = at + part.size();
    }
    return ::testing::AssertionSuccess();
}

// Runs the executable without -run on the input and waits for its end.
struct AssistantRun {
    // The input becomes the process's standard input. code stays empty when the launch fails or
    // the process is still running after 30 seconds.
    AssistantRun(const TestDb& db, std::string input, ServerSetup setup = {}) {
        setup.stdinText = std::move(input);
        server = std::make_unique<ServerProcess>(db, std::move(setup));
        launched = server->launch();
        if (launched) code = server->waitExit(30s);
    }
    std::string out() const { return server->stdoutText(); }
    std::unique_ptr<ServerProcess> server;
    ::testing::AssertionResult launched = ::testing::AssertionFailure();
    std::optional<int> code;
};

// The menu was left for good: exit code 0, no listener, no start-up.
void expectEndedWithoutServer(AssistantRun& run) {
    // Passing means the process was launched, it exited with code 0, it never printed the start-up
    // line, and no TLS handshake succeeds on its port within 300 ms.
    ASSERT_TRUE(run.launched);
    ASSERT_TRUE(run.code.has_value()) << "still running; " << run.out();
    EXPECT_EQ(*run.code, 0) << run.out() << run.server->stderrText();
    EXPECT_EQ(run.out().find(" -> Server is now running..."), std::string::npos) << run.out();
    EXPECT_FALSE(testsupport::tlsHandshake(run.server->port(), 300ms));
}

// Every action is followed by an empty line that answers "Press [return]". The sequence is: test
// (setup needed), initialise, test (ready), initialise again (refused), exit. That makes five
// menus in all.
TEST(AssistantProcessTest, TestsAndInitialisesAnEmptyDatabase) {
    TestDb db(/*empty=*/true);
    AssistantRun run(db, "1\n\n2\n\n1\n\n2\n\n0\n");
    expectEndedWithoutServer(run);
    const std::string out = run.out();
    EXPECT_TRUE(inOrder(out, {"Duvaza Server v0.10.0.473", menuMessage,
                              "Database is accessible but seems to require initial setup.\n\n", pressReturn,
                              menuMessage, "Reading database init file 'templates/db_init.sql'...\n",
                              "Setting up database...\n", "Database has been setup successfully.\n\n", pressReturn,
                              menuMessage, "Database is accessible and seems to be ready for use.\n\n", pressReturn,
                              menuMessage, "Database is not empty!\n\n", pressReturn, menuMessage}));
    EXPECT_EQ(countOf(out, menuMessage), 5u) << out;
    // The second run of the script read nothing.
    EXPECT_EQ(countOf(out, "Reading database init file"), 1u);

    // The schema is the one the script makes.
    TestDb reference;
    const std::string tables =
        "SELECT table_name FROM information_schema.tables WHERE table_schema = ? ORDER BY table_name";
    // The made schema is checked against a fresh TestDb by comparing table names row by row in
    // name order.
    auto made = run.server->query(tables, {db.name()});
    auto expected = run.server->query(tables, {reference.name()});
    ASSERT_EQ(made.size(), expected.size());
    for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i][0].str(), expected[i][0].str());
    auto version = run.server->query("SELECT value FROM config WHERE name = 'appVersion'");
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0][0].str(), "0.10");
}

TEST(AssistantProcessTest, WrongDatabasePasswordShowsTheErrorAndReturnsToTheMenu) {
    TestDb db;
    // Only the database password is overridden. Both the test and the initialise entries must
    // report "Access denied" and return to the menu, without ever reaching the state messages or
    // reading the script.
    AssistantRun run(db, "1\n\n2\n\n0\n", {.dbPass = "not the password"});
    expectEndedWithoutServer(run);
    const std::string out = run.out();
    // Both actions fail on the connection and the menu comes back each time.
    EXPECT_TRUE(inOrder(out, {menuMessage, "Access denied", pressReturn, menuMessage, "Access denied", pressReturn,
                              menuMessage}));
    EXPECT_EQ(countOf(out, menuMessage), 3u) << out;
    EXPECT_EQ(out.find("seems to"), std::string::npos) << out;
    EXPECT_EQ(out.find("Reading database init file"), std::string::npos) << out;
}

// One way of ending the assistant. shown lists texts that must appear in the output in this order.
struct EndCase {
    const char* name;
    const char* input;
    std::vector<std::string> shown;  // in this order
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }


class AssistantEndTest : public ::testing::TestWithParam<EndCase> {};

// Every input must end the process with code 0 and no server, and must leave person empty.
TEST_P(AssistantEndTest, EndsWithExitCodeZeroAndNoListener) {
    TestDb db;
    AssistantRun run(db, GetParam().input);
    expectEndedWithoutServer(run);
    EXPECT_TRUE(inOrder(run.out(), GetParam().shown));
    // Nothing was created on the way.
    EXPECT_EQ(run.server->query("SELECT COUNT(*) FROM person")[0][0].u64(), 0u);
}

// The cases are: the number alone, the full entry text, end of input at the menu, a last line
// without a line feed, rejected answers ("42", "Exit", an empty line) followed by " 0 " with
// spaces, and end of input at the first-name prompt. The first case also checks the banner of 46
// '#' characters.
INSTANTIATE_TEST_SUITE_P(
    Inputs, AssistantEndTest,
    ::testing::Values(
        EndCase{"Exit", "0\n", {std::string(46, '#') + "\n\n", menuMessage, "    0: Exit\n"}},
        EndCase{"ExitByFullText", "0: Exit\n", {menuMessage}},
        EndCase{"EndOfInputAtTheMenu", "", {menuMessage}},
        EndCase{"LastLineWithoutLineFeed", "0", {menuMessage}},
        EndCase{"InvalidAnswersAreAskedAgain",
                "42\nExit\n\n 0 \n",
                {"'42' is not one of the entries above.\n", "'Exit' is not one of the entries above.\n",
                 "An answer is required.\n"}},
        EndCase{"EndOfInputInsideTheAdminDialogue",
                "3\n",
                {menuMessage, "? Please enter a first name: (Vurarod) ", "unexpected end of input\n\n", pressReturn}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssistantProcessTest, CreatesAdministratorsWithDefaultsAndRunsTheServer) {
    // After each "3", four empty lines follow. Three of them accept the defaults shown for first
    // name, surname and client name, and one answers "Press [return]".
    TestDb db;
    // Two administrators with all defaults, then "4": the server starts in
    // the same process.
    auto setup = ServerSetup{.stdinText = "3\n\n\n\n\n3\n\n\n\n\n4\n"};
    ServerProcess server(db, setup);
    const int64_t before = duvaza::tools::GetTimeUnix();
    ASSERT_TRUE(server.launch());
    ASSERT_TRUE(server.waitReady(30s));
    const int64_t after = duvaza::tools::GetTimeUnix();

    const std::string out = server.stdoutText();
    EXPECT_TRUE(inOrder(out, {menuMessage, "? Please enter a first name: (Vurarod) ", "? Please enter a surname: (Zivev) ",
                              "? Please enter a client name (Workstation) ", createdLine, menuMessage, createdLine,
                              menuMessage, " -> Server is now running...\n"}));

    // The connection strings, one per creation.
    std::vector<std::string> strings;
    // Takes the rest of each line after createdLine as one connection string. It then requires
    // that string's line feed to be followed by two more line feeds and the "Press [return]"
    // prompt.
    for (size_t at = out.find(createdLine); at != std::string::npos; at = out.find(createdLine, at + 1)) {
        size_t start = at + std::string(createdLine).size();
        size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        strings.push_back(out.substr(start, end - start));
        EXPECT_EQ(out.compare(end, 3 + std::string(pressReturn).size(), "\n\n\n" + std::string(pressReturn)), 0);
    }
    ASSERT_EQ(strings.size(), 2u) << out;
    EXPECT_NE(strings[0], strings[1]);

    // Ordering by id lets people[i] be paired with strings[i] in the loop below.
    auto people = server.query("SELECT id, forename, surname, active, admin FROM person ORDER BY id");
    ASSERT_EQ(people.size(), 2u);
    for (const auto& p : people) {
        EXPECT_EQ(p[1].str(), "Vurarod");
        EXPECT_EQ(p[2].str(), "Zivev");
        EXPECT_EQ(p[3].u64(), 1u);
        EXPECT_EQ(p[4].u64(), 1u);
    }

    // The fingerprint of the running server's certificate. Both connection strings and the HTTPS
    // peer must carry this same value.
    auto [fingerprint, ferr] = config::CertificateFingerprint(server.certPath());
    ASSERT_FALSE(ferr) << ferr.message();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto [cs, err] = testsupport::decodeConnectionString(strings[i]);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(cs.keyOrder, (std::vector<std::string>{"fingerprint", "selfSigned", "token", "uuid", "url"}));
        EXPECT_EQ(cs.fingerprint, fingerprint);
        EXPECT_TRUE(cs.selfSigned);
        EXPECT_EQ(cs.url, "localhost:" + std::to_string(server.port()));
        EXPECT_EQ(cs.token.size(), 16u);

        // One device per person, named by the default, valid for one day.
        auto devices = server.query("SELECT uuid, name, token, tokenValid FROM client WHERE personId = ?",
                                    {people[i][0].u64()});
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0][0].uuid().str(), cs.uuid);
        EXPECT_EQ(devices[0][1].str(), "Workstation");
        EXPECT_EQ(devices[0][2].str(), cs.token);
        EXPECT_GE(devices[0][3].i64(), before + 86400);
        EXPECT_LE(devices[0][3].i64(), after + 86400);

        // The token registers the device with the running server, whose
        // certificate is the one the string names.
        testsupport::ClientOptions options;
        options.port = server.port();
        options.bindAddress = "127.0.0." + std::to_string(i + 2);
        testsupport::ProtocolClient client(options);
        ASSERT_FALSE(client.connect());
        auto [uuid, uerr] = Uuid::parse(cs.uuid);
        ASSERT_FALSE(uerr) << uerr.message();
        // Registering with the string's uuid and token must log in a client flagged as
        // administrator.
        Error rerr = client.registerAndLogin(uuid, cs.token);
        ASSERT_FALSE(rerr) << rerr.message();
        EXPECT_TRUE(client.admin);
    }
    EXPECT_EQ(testsupport::httpsGet(server.port(), "/index.html").peerSha256, fingerprint);

    // SIGINT must end the running server with exit code 0 within 5 seconds.
    server.sendSignal(SIGINT);
    auto code = server.waitExit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// Entries 5 to 9 must each print the administrator notice followed by the systemd failure. That
// gives five failures and six menus counting the last one, with no unit file written.
TEST(AssistantProcessTest, ServiceEntriesFailWithoutSystemd) {
    if (service::SystemdRunning()) GTEST_SKIP() << "systemd runs here; the service entries would act for real";
    TestDb db;
    AssistantRun run(db, "5\n\n6\n\n7\n\n8\n\n9\n\n0\n");
    expectEndedWithoutServer(run);
    const std::string out = run.out();
    const std::string failure = std::string(adminLine) + "systemd is not running on this host\n\n" + pressReturn;
    EXPECT_EQ(countOf(out, failure), 5u) << out;
    EXPECT_EQ(countOf(out, menuMessage), 6u) << out;
    EXPECT_EQ(out.find("Service has been"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/durida_rodede.service"));
}

}  // namespace
}  // namespace duvaza::assistent
