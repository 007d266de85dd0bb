#pragma once
// The real server executable as a child process, for end-to-end tests.
//
// A ServerProcess prepares a fresh folder with config.json, files/,
// thumbnails/ and temp/, pointing the server at a TestDb and a free TCP port,
// then runs "durida_rodede -config <folder>/config.json -run" (or, with
// ServerSetup::stdinText, without -run and with that text as its input) from that
// folder with standard output and standard error captured to files. The
// child is killed when the object goes away.
//
//   testsupport::TestDb db;
//   testsupport::ServerProcess server(db, {.configRows = {{"logLevelWww", "3"}}});
//   ASSERT_TRUE(server.start());
//   auto res = testsupport::httpsGet(server.port(), "/index.html");
//   server.sendSignal(SIGINT);
//   EXPECT_EQ(server.waitExit(std::chrono::seconds(3)), 0);
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "support/testdb.h"

namespace testsupport {

struct ServerSetup {
    // Folders made inside the server folder; a folder left out stays missing
    // (the configuration still names it).
    bool createFiles = true;
    bool createThumbnails = true;
    bool createTemp = true;
    // WebServer.selfSigned; with false the test must put cert.pem and
    // key.pem into dir() itself before start().
    bool selfSigned = true;
    // Replaces the database password written to config.json.
    std::optional<std::string> dbPass{};
    // Written as the Database section's "hosts" in place of its "host" and
    // "port" when not empty (the harness's own connection stays direct).
    std::vector<duvaza::db::Endpoint> dbHosts{};
    // WebServer.processName; left out when empty.
    std::string processName{};
    // WebServer.proxyFrom; left out when empty.
    std::vector<std::string> proxyFrom{};
    // WebServer.metricsAllow; left out when nullopt.
    std::optional<std::vector<std::string>> metricsAllow{};
    // Written to config.json verbatim instead of the generated text.
    std::optional<std::string> configText{};
    // Rows of the config table set before the start: a value is inserted or
    // replaces the row's value, nullopt deletes the row.
    std::map<std::string, std::optional<std::string>> configRows{};
    // Members of the configuration file's "Limits" section.
    std::map<std::string, uint64_t> limits{};
    // Further command line arguments after "-config <path> -run".
    std::vector<std::string> extraArgs{};
    // When set, the server starts without -run, so that the setup assistant
    // runs first, and reads this text from a pipe on its standard input; the
    // pipe ends after the text. Otherwise standard input is /dev/null.
    std::optional<std::string> stdinText{};
    // DURIDA_TIME_SCALE of the server, for tests that would otherwise sleep
    // through the protocol's waits; unset when nullopt, whatever the test's
    // own environment holds.
    std::optional<std::string> timeScale{};
};

class ServerProcess {
public:
    // Prepares the folder and the config table; starts nothing yet.
    explicit ServerProcess(const TestDb& db, ServerSetup setup = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // launch() and then waitReady(): success once the port completes a TLS
    // handshake; failure (with the captured output) when the process ends
    // first or the timeout passes. A start that loses its port to another
    // process is repeated on a new port (port() changes).
    ::testing::AssertionResult start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Starts the child and returns at once (for start-ups that must fail).
    ::testing::AssertionResult launch();
    ::testing::AssertionResult waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // A span of the server's time in real time: d on its time scale.
    std::chrono::milliseconds scaled(std::chrono::milliseconds d) const;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running();

    // The server folder and what it holds (absolute paths; config.json names
    // the three directories with a trailing "/").
    const std::string& dir() const { return dir_; }
    const std::string& configPath() const { return configPath_; }
    const std::string& filesDir() const { return filesDir_; }
    const std::string& thumbnailsDir() const { return thumbnailsDir_; }
    const std::string& tempDir() const { return tempDir_; }
    const std::string& certPath() const { return certPath_; }
    const std::string& keyPath() const { return keyPath_; }
    // The folder of the executable, which is the server's working directory
    // (www/ and templates/ live there).
    static std::string binaryDir();

    // Everything the child has written so far.
    std::string stdoutText() const;
    std::string stderrText() const;

    void sendSignal(int sig);
    // The exit code once the process has ended (128 + signal number when a
    // signal ended it), nullopt while it is still running after the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);

    // Statements on the server's database through a connection of this
    // harness (independent of db::Con()).
    duvaza::db::Rows query(const std::string& sql, const duvaza::db::Params& params = {});
    void exec(const std::string& sql, const duvaza::db::Params& params = {});

    // The server writes its log from a queue, a moment after the entries are
    // made. Waits until the log table has not grown for a short settle time
    // (at most a few seconds); then every entry made before the call is in it.
    void settleLog();
    // A query of the log table once it has settled.
    duvaza::db::Rows queryLog(const std::string& sql, const duvaza::db::Params& params = {});
    // Messages of the log table for one source, oldest first, once it has settled.
    std::vector<std::string> logMessages(const std::string& source);

private:
    void writeConfig();      // config.json with a newly chosen port
    std::string describe();  // exit state and captured output, for failures
    bool reap(bool block);

    ServerSetup setup_;
    duvaza::db::Options db_;
    std::shared_ptr<duvaza::db::Pool> pool_;
    uint16_t port_ = 0;
    std::string dir_, configPath_, filesDir_, thumbnailsDir_, tempDir_, certPath_, keyPath_;
    std::string stdoutPath_, stderrPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
};

// A TCP port that nothing uses right now, below the kernel's range of
// ports for outgoing connections.
uint16_t freePort();

}  // namespace testsupport
