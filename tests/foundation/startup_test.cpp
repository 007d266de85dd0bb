// The real executable: start-up, static files over TLS, stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypt/crypt.h"
#include "support/server_process.h"
#include "support/testdb.h"
#include "support/tls_client.h"
#include "unit/temp_dir.h"

namespace duvaza {
namespace {

using namespace std::chrono_literals;
using testsupport::httpsGet;
using testsupport::httpsRaw;
using testsupport::httpsRequest;
using testsupport::ServerProcess;
using testsupport::ServerSetup;
using testsupport::TestDb;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StartupTest, ServesStaticFilesOverTls) {
    TestDb db;
    // Not self-signed: the server uses the certificate it is given.
    ServerProcess server(db, {.selfSigned = false});
    ASSERT_FALSE(crypt::Create("static.test", "Tests", 1, server.certPath(), server.keyPath()));
    const std::string certText = testsupport::readFile(server.certPath());
    ASSERT_TRUE(server.start());
    const uint16_t port = server.port();
    const std::string index = testsupport::readFile(ServerProcess::binaryDir() + "/www/index.html");
    ASSERT_GT(index.size(), 10u);

    auto full = httpsGet(port, "/index.html");
    ASSERT_EQ(full.error, "");
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, index);
    EXPECT_EQ(full.header("Content-Length"), std::to_string(index.size()));
    EXPECT_EQ(full.header("Content-Type").rfind("text/html", 0), 0u) << full.header("Content-Type");
    const std::string lastModified = full.header("Last-Modified");
    ASSERT_NE(lastModified, "");
    EXPECT_EQ(full.peerSha256, config::CertificateFingerprint(server.certPath()).first);
    EXPECT_EQ(testsupport::readFile(server.certPath()), certText);

    // The folder's index page.
    auto root = httpsGet(port, "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, index);

    auto head = httpsRequest(port, "HEAD", "/index.html");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(index.size()));

    auto part = httpsGet(port, "/index.html", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(index.size()));
    EXPECT_EQ(part.body, index.substr(0, 10));

    auto tail = httpsGet(port, "/index.html", {{"Range", "bytes=-5"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, index.substr(index.size() - 5));

    auto beyond = httpsGet(port, "/index.html", {{"Range", "bytes=100000-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + std::to_string(index.size()));

    auto unchanged = httpsGet(port, "/index.html", {{"If-Modified-Since", lastModified}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    auto changed = httpsGet(port, "/index.html", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, index);

    // Paths without a file, and paths that only look like the named routes,
    // belong to the static files.
    for (const char* path : {"/missing.html", "/ws/", "/upload/", "/download/x", "/thumbs/", "/WS"}) {
        auto res = httpsGet(port, path);
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.body, "404 page not found\n") << path;
    }

    // Nothing outside www/: the build folder beside it holds CMakeCache.txt.
    ASSERT_TRUE(std::filesystem::exists(ServerProcess::binaryDir() + "/CMakeCache.txt"));
    for (const char* target : {"/../CMakeCache.txt", "/%2e%2e/CMakeCache.txt", "/..%2fCMakeCache.txt",
                               "/www/../../CMakeCache.txt", "/./../CMakeCache.txt", "/%2E%2E%2FCMakeCache.txt",
                               "/../durida_rodede", "//etc/passwd", "/..\\CMakeCache.txt"}) {
        auto res = httpsRaw(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_NE(res.status, 200) << target;
        EXPECT_TRUE(res.status == 400 || res.status == 404) << target << ": " << res.status << " " << res.error;
        EXPECT_FALSE(contains(res.body, "CMAKE")) << target;
    }
}

TEST(StartupTest, SelfSignedCertificateLogEntriesAndInterrupt) {
    TestDb db;
    ServerProcess server(db, {.configRows = {{"logLevelWww", "3"}, {"logLevelDb", "3"}}});
    ASSERT_FALSE(std::filesystem::exists(server.certPath()));
    ASSERT_TRUE(server.start());

    // The certificate was made for this start and is the one served.
    ASSERT_TRUE(std::filesystem::exists(server.certPath()));
    struct stat st;
    ASSERT_EQ(::stat(server.keyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto [fingerprint, err] = config::CertificateFingerprint(server.certPath());
    ASSERT_FALSE(err) << err.message();
    auto res = httpsGet(server.port(), "/index.html");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.peerSha256, fingerprint);

    const std::string out = server.stdoutText();
    EXPECT_TRUE(contains(out, "Duvaza Server v0.10.0.473 (sync API v")) << out;
    EXPECT_TRUE(contains(out, std::string(46, '#') + "\n\n")) << out;
    EXPECT_TRUE(contains(out, " -> Server is now running...\n")) << out;

    const std::string listening = "started listenting on ':" + std::to_string(server.port()) + "'";
    EXPECT_TRUE(contains(server.logMessages("webServer"), listening));
    // Written before the configuration table set the filters: not stored.
    EXPECT_TRUE(server.logMessages("database").empty());

    const auto sent = std::chrono::steady_clock::now();
    server.sendSignal(SIGINT);
    auto code = server.waitExit(3s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(code.has_value()) << "still running 3 s after SIGINT";
    EXPECT_EQ(*code, 0);
    EXPECT_LT(took, 3s);

    auto www = server.logMessages("webServer");
    auto database = server.logMessages("database");
    EXPECT_TRUE(contains(www, "stopping"));
    EXPECT_TRUE(contains(database, "closing"));
    EXPECT_FALSE(testsupport::tlsHandshake(server.port(), 500ms));
}

TEST(StartupTest, UpgradesAnOlderDatabaseAndStopsOnTerminate) {
    TestDb db;
    ServerProcess server(db, {.configRows = {{"appVersion", "0.8"}, {"logLevelApp", "3"}}});
    ASSERT_TRUE(server.start());
    auto rows = server.query("SELECT value FROM config WHERE name = 'appVersion'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].str(), "0.10");
    EXPECT_EQ(server.logMessages("application"), (std::vector<std::string>{
                                                     "version discrepancy found (app: 0.10, DB: 0.8), attempting upgrade",
                                                     "version '0.8' recognized, starting upgrade to '0.9'",
                                                     "upgrade to '0.9' was successful",
                                                     "version '0.9' recognized, starting upgrade to '0.10'",
                                                     "upgrade to '0.10' was successful",
                                                     "version discrepancy has been resolved",
                                                 }));
    EXPECT_EQ(httpsGet(server.port(), "/index.html").status, 200);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitExit(3s), 0);
}

TEST(StartupTest, FailuresAbandonTheStartUp) {
    struct Case {
        std::string name;
        ServerSetup setup;
        std::function<std::string(const ServerProcess&)> expected;  // a line of standard error
        std::function<void(ServerProcess&)> prepare = {};
    };
    const std::vector<Case> cases = {
        {"missing thumbnails directory",
         {.createThumbnails = false},
         [](const ServerProcess& s) { return "thumbnail directory '" + s.thumbnailsDir() + "/' is not accessible"; }},
        {"missing files directory",
         {.createFiles = false},
         [](const ServerProcess& s) { return "file directory '" + s.filesDir() + "/' is not accessible"; }},
        {"missing temporary directory",
         {.createTemp = false},
         [](const ServerProcess& s) { return "temporary directory '" + s.tempDir() + "/' is not accessible"; }},
        {"configuration file not JSON",
         {.configText = "{\"Database\": {"},
         [](const ServerProcess&) { return "failed to read configuration file, "; }},
        {"configuration value of the wrong type",
         {.configText = R"({"WebServer": {"port": "443"}})"},
         [](const ServerProcess&) { return "failed to read configuration file, "; }},
        {"wrong database password",
         {.dbPass = "not-the-password"},
         [](const ServerProcess&) { return "could not open database connection, "; }},
        {"number that does not parse",
         {.configRows = {{"cleanLogDays", "abc"}}},
         [](const ServerProcess&) { return "failed to read configuration from database, "; }},
        {"unknown schema version",
         {.configRows = {{"appVersion", "0.7"}}},
         [](const ServerProcess&) {
             return "DB version '0.7' is unknown to this application, make sure you have the latest version installed";
         }},
        {"certificate without its key",
         {},
         [](const ServerProcess& s) {
             return "failed to to check/create server certificate, certificate key file '" + s.keyPath() +
                    "' is missing";
         },
         [](ServerProcess& s) { testsupport::writeFile(s.certPath(), "not used"); }},
        {"no certificate and not self-signed",
         {.selfSigned = false},
         [](const ServerProcess& s) { return s.certPath(); }},
    };

    // All at once: each start-up spends most of its time in the banner.
    // Cases that leave the config table alone share one database.
    std::vector<std::unique_ptr<TestDb>> dbs;
    dbs.push_back(std::make_unique<TestDb>());
    const TestDb& shared = *dbs.front();
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (const auto& c : cases) {
        if (!c.setup.configRows.empty()) dbs.push_back(std::make_unique<TestDb>());
        servers.push_back(std::make_unique<ServerProcess>(c.setup.configRows.empty() ? shared : *dbs.back(), c.setup));
        if (c.prepare) c.prepare(*servers.back());
        ASSERT_TRUE(servers.back()->launch()) << c.name;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ServerProcess& s = *servers[i];
        auto code = s.waitExit(15s);
        ASSERT_TRUE(code.has_value()) << "still running";
        EXPECT_EQ(*code, 0);
        const std::string err = s.stderrText();
        const std::string want = cases[i].expected(s);
        EXPECT_TRUE(contains(err, "E: ")) << err;
        EXPECT_TRUE(contains(err, want)) << "expected: " << want << "\nstandard error:\n" << err;
        EXPECT_FALSE(contains(err, "started listenting")) << err;
    }
    // Start-up stopped before the upgrade could touch anything.
    auto rows = servers[7]->query("SELECT value FROM config WHERE name = 'appVersion'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].str(), "0.7");
}

TEST(StartupTest, BadCommandLineShowsUsageAndExitsWithTwo) {
    TestDb db;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-bogus"}, {"-run=maybe"}, {"-h"}}) {
        ServerProcess server(db, {.extraArgs = args});
        ASSERT_TRUE(server.launch());
        auto code = server.waitExit(10s);
        ASSERT_TRUE(code.has_value()) << args[0];
        EXPECT_EQ(*code, 2) << args[0];
        const std::string text = server.stdoutText() + server.stderrText();
        for (const char* part : {"-config", "-run", "config.json"}) EXPECT_TRUE(contains(text, part)) << args[0] << ": " << text;
    }
}

// A time scale the server cannot use is refused like a bad flag, before
// the start-up begins.
TEST(StartupTest, UnusableTimeScaleExitsWithTwo) {
    TestDb db;
    for (const std::string value : {"0", "fast"}) {
        ServerProcess server(db, {.timeScale = value});
        ASSERT_TRUE(server.launch());
        auto code = server.waitExit(10s);
        ASSERT_TRUE(code.has_value()) << value;
        EXPECT_EQ(*code, 2) << value;
        const std::string err = server.stderrText();
        EXPECT_TRUE(contains(err, "DURIDA_TIME_SCALE must be a number from 0.000001 to 1, not \"" + value + "\""))
            << err;
        EXPECT_FALSE(contains(server.stdoutText(), "Duvaza Server v")) << server.stdoutText();
    }
}

}  // namespace
}  // namespace duvaza
