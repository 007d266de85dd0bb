// The browser console in Debian's chromium against the real server: the
// server runs here with a fresh database, its setup assistant creates the
// first administrator, and tests/browser/console.e2e.mjs drives the pages
// with playwright-core. scripts/test.sh installs chromium, Node and the
// package (npm ci in tests/browser). DURIDA_CHROMIUM names another browser,
// DURIDA_NODE another node, DURIDA_SCREENSHOTS another folder for the
// pictures (default: console-screenshots/ in the build folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/server_process.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::ServerSetup;
using testsupport::TestDb;

constexpr const char* createdLine = "Admin user created successfully. This connection string is valid for 1 day:\n";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The connection string the assistant printed after creating the administrator.
std::string connectionStringOf(const std::string& out) {
    size_t at = out.find(createdLine);
    if (at == std::string::npos) return "";
    size_t start = at + std::strlen(createdLine);
    size_t end = out.find('\n', start);
    return end == std::string::npos ? "" : out.substr(start, end - start);
}

// A child process in a process group of its own (node and the browsers it
// starts), with standard output and standard error in one file.
struct Child {
    pid_t pid = -1;
    std::string outputPath;

    ::testing::AssertionResult spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                     const std::string& cwd) {
        testsupport::ChildOptions child;
        child.args = args;
        child.setEnv = env;
        child.stdoutPath = outputPath;
        child.cwd = cwd;
        child.ownProcessGroup = true;
        return testsupport::spawnChild(child, pid);
    }

    // The exit code (128 + signal number after a signal); nullopt when the
    // time ran out, after which the whole group is killed.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return 128 + WTERMSIG(status);
            }
            if (r < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() >= until) {
                kill();
                return std::nullopt;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    void kill() {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }

    ~Child() { kill(); }
};

TEST(ConsoleBrowserTest, RegistersAdministersAndTransfersFilesInChromium) {
    const std::string script = testsupport::sourcePath("tests/browser/console.e2e.mjs");
    const std::string package = testsupport::sourcePath("tests/browser/node_modules/playwright-core/package.json");
    const std::string chromium = envOr("DURIDA_CHROMIUM", "/usr/bin/chromium");
    ASSERT_TRUE(std::filesystem::exists(package))
        << "playwright-core is not installed: run \"npm ci --no-audit --no-fund\" in tests/browser with "
           "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 (scripts/test.sh does)";
    ASSERT_TRUE(std::filesystem::exists(chromium))
        << chromium << " is missing: install the Debian package chromium (scripts/test.sh does) or set DURIDA_CHROMIUM";

    // The first administrator comes from the setup assistant (entry 3 with
    // its defaults), as with scripts/run.sh; "4" then runs the server. The
    // sync loop looks for changes every second and the pushes to one
    // connection come 2.5 s apart instead of 10 s. Logins and sync runs are
    // logged, so that the log has entries of several sources.
    TestDb db;
    ServerProcess server(db, ServerSetup{.configRows = {{"syncCheckIntervalSeconds", "1"},
                                                        {"logLevelAuth", "3"},
                                                        {"logLevelSync", "3"}},
                                         .stdinText = "3\n\n\n\n\n4\n",
                                         .timeScale = "0.25"});
    ASSERT_TRUE(server.launch());
    ASSERT_TRUE(server.waitReady(30s));
    const std::string connection = connectionStringOf(server.stdoutText());
    ASSERT_FALSE(connection.empty()) << "the assistant printed no connection string:\n" << server.stdoutText();

    // Screenshots of every page, and of the page at a failing step.
    const std::string shots = envOr("DURIDA_SCREENSHOTS", ServerProcess::binaryDir() + "/console-screenshots");
    std::filesystem::create_directories(shots);

    Child node;
    node.outputPath = server.dir() + "/browser-output.txt";
    const std::vector<std::string> env = {
        "DURIDA_CONSOLE_URL=https://localhost:" + std::to_string(server.port()) + "/",
        "DURIDA_CONNECTION_STRING=" + connection,
        "DURIDA_SCREENSHOTS=" + shots,
        "DURIDA_CHROMIUM=" + chromium,
    };
    ASSERT_TRUE(node.spawn({envOr("DURIDA_NODE", "node"), script}, env, testsupport::sourcePath("tests/browser")));
    // Below the 300 s that ctest gives every test.
    std::optional<int> code = node.wait(270s);
    const std::string output = readAll(node.outputPath);
    std::cout << output << std::flush;
    ASSERT_TRUE(code.has_value()) << "the browser tests did not end within 270 s (killed); their output is above";
    EXPECT_EQ(*code, 0) << "the browser tests failed (output above, screenshots in " << shots
                        << "); the server's standard error:\n"
                        << server.stderrText();
    EXPECT_TRUE(server.running()) << server.stderrText();
}

}  // namespace
