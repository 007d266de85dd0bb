/*
 * Runs the server binary as a child process for tests. The constructor creates a fresh folder
 * under /tmp and writes config.json there, pointing at the given test database and at subfolders.
 * It then applies config table rows through a database pool of its own. launch spawns the binary,
 * optionally under a wrapper command, or with a pipe as stdin instead of -run. waitReady polls
 * with TLS handshakes until the port answers, and start repeats both, up to three attempts in all,
 * when the chosen port was taken. reap records the exit status once the child has ended, and
 * running, waitExit and describe build on it; the log helpers wait until the log table stops
 * growing before they query it.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/child_process.h"
#include "support/tls_client.h"
#include "tools/tools.h"

namespace testsupport {

namespace {

std::string readAll(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

namespace {

bool canBind(uint16_t port) {
    // Binds the port on all IPv4 addresses and closes the socket at once, so the port is free
    // again after the check.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The first port of the kernel's range for outgoing connections.
unsigned ephemeralLow() {
    // On Linux this file holds two numbers: the lowest and highest port for outgoing connections.
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    // Only a lower bound above 11000 is used, so the random range 10000..low-1 has at least 1000
    // ports; otherwise 0 selects the fallback.
    if (in >> low >> high && low > 11000) return low;
    return 0;
}

}  // namespace

uint16_t freePort() {
    // Below the range of outgoing connections, so that the port cannot be
    // taken by a database client socket between this check and the
    // server's bind; random, so that parallel tests rarely meet.
    static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    // The generator is thread_local and seeded from random_device mixed with the pid.
    if (unsigned low = ephemeralLow()) {
        // For example, low = 32768 picks from 10000..32767.
        std::uniform_int_distribution<unsigned> pick(10000, low - 1);
        for (int i = 0; i < 200; ++i) {
            auto port = static_cast<uint16_t>(pick(rng));
            if (canBind(port)) return port;
        }
    }
    // Fallback: bind port 0 and read back the port the kernel chose; 0 if any step fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    uint16_t port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The folder of the executable named by DURIDA_BINARY.
std::string ServerProcess::binaryDir() { return std::filesystem::path(DURIDA_BINARY).parent_path().string(); }

ServerProcess::ServerProcess(const TestDb& db, ServerSetup setup) : setup_(std::move(setup)) {
    std::string pattern = "/tmp/durida_server_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the new folder's path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create the server folder");
    dir_ = pattern;
    configPath_ = dir_ + "/config.json";
    filesDir_ = dir_ + "/files";
    thumbnailsDir_ = dir_ + "/thumbnails";
    tempDir_ = dir_ + "/temp";
    certPath_ = dir_ + "/cert.pem";
    keyPath_ = dir_ + "/key.pem";
    stdoutPath_ = dir_ + "/stdout.txt";
    stderrPath_ = dir_ + "/stderr.txt";
    // These folders exist only on request, so a test can start the server with any of them
    // missing.
    if (setup_.createFiles) std::filesystem::create_directory(filesDir_);
    if (setup_.createThumbnails) std::filesystem::create_directory(thumbnailsDir_);
    if (setup_.createTemp) std::filesystem::create_directory(tempDir_);

    const auto& s = db.server();
    db_ = {s.host, s.port, db.name(), s.user, s.pass};
    // writeConfig also chooses the port, so port_ is set once construction is done.
    writeConfig();

    duvaza::db::LibraryInit();
    pool_ = std::make_shared<duvaza::db::Pool>(db_);
    for (const auto& [name, value] : setup_.configRows) {
        // A value upserts the row and a nullopt deletes it, so a test can run with a config entry
        // absent.
        if (value)
            exec("INSERT INTO config (name, value) VALUES (?, ?) ON DUPLICATE KEY UPDATE value = VALUES(value)",
                 {name, *value});
        else
            exec("DELETE FROM config WHERE name = ?", {name});
    }
}

void ServerProcess::writeConfig() {
    // Each write picks a new port; start relies on this when it retries.
    port_ = freePort();
    boost::json::object database;
    // The database is either a single host and port or a list of hosts.
    if (setup_.dbHosts.empty()) {
        database["host"] = db_.host;
        database["port"] = db_.port;
    } else {
        boost::json::array hosts;
        for (const auto& e : setup_.dbHosts) hosts.push_back(boost::json::object{{"host", e.host}, {"port", e.port}});
        database["hosts"] = std::move(hosts);
    }
    database["name"] = db_.name;
    database["user"] = db_.user;
    database["pass"] = setup_.dbPass ? *setup_.dbPass : db_.pass;
    // Each path ends in "/".
    boost::json::object paths{{"files", filesDir_ + "/"}, {"temp", tempDir_ + "/"}, {"thumbnails", thumbnailsDir_ + "/"}};
    boost::json::object web{{"cert", certPath_},
                            {"hostname", "localhost"},
                            {"key", keyPath_},
                            {"port", port_},
                            {"selfSigned", setup_.selfSigned}};
    if (!setup_.processName.empty()) web["processName"] = setup_.processName;
    if (!setup_.proxyFrom.empty()) {
        boost::json::array from;
        for (const auto& a : setup_.proxyFrom) from.push_back(boost::json::string(a));
        web["proxyFrom"] = std::move(from);
    }
    if (setup_.metricsAllow) {
        boost::json::array allow;
        for (const auto& a : *setup_.metricsAllow) allow.push_back(boost::json::string(a));
        web["metricsAllow"] = std::move(allow);
    }
    boost::json::object limits;
    for (const auto& [name, value] : setup_.limits) limits[name] = value;
    boost::json::object root{{"Database", database}, {"Paths", paths}, {"WebServer", web}, {"Limits", limits}};
    // configText replaces the generated file word for word. A port is still chosen, but only
    // waitReady uses it.
    std::ofstream(configPath_, std::ios::binary | std::ios::trunc)
        << (setup_.configText ? *setup_.configText : boost::json::serialize(root));
}

ServerProcess::~ServerProcess() {
    // A child still running is killed and waited for, so no zombie remains. Then the pool is
    // closed and the folder removed, with errors ignored.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (pool_) pool_->close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

::testing::AssertionResult ServerProcess::launch() {
    // One launch per child; start clears pid_ before it launches again.
    if (pid_ > 0) return ::testing::AssertionFailure() << "the server was launched already";
    std::vector<std::string> args;
    // DURIDA_TEST_WRAPPER (e.g. "valgrind -q") runs the server under a tool.
    if (const char* wrapper = std::getenv("DURIDA_TEST_WRAPPER"); wrapper && *wrapper) {
        // The wrapper is split on whitespace only, e.g. "valgrind -q" becomes two arguments before
        // the binary.
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) args.push_back(w);
    }
    args.insert(args.end(), {DURIDA_BINARY, "-config", configPath_});
    // With stdinText set, -run is left out and the text is given as input instead.
    if (!setup_.stdinText) args.push_back("-run");
    args.insert(args.end(), setup_.extraArgs.begin(), setup_.extraArgs.end());

    // The assistant's input: a pipe that holds the whole text and ends after it.
    int input[2] = {-1, -1};
    if (setup_.stdinText) {
        if (::pipe2(input, O_CLOEXEC) != 0)
            return ::testing::AssertionFailure() << "cannot create a pipe: " << std::strerror(errno);
        // Room for the text, so that it can be written before the child
        // reads (a pipe holds at least one page).
        const size_t size = setup_.stdinText->size();
        int room = 4096;
        // Above one page, the pipe is enlarged to the text size, capped at 1 MiB. F_SETPIPE_SZ
        // returns the capacity it set, possibly rounded up, or -1. A text over 1 MiB therefore
        // fails the check below.
        if (size > 4096) room = ::fcntl(input[1], F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(size, 1 << 20)));
        if (room < 0 || static_cast<size_t>(room) < size) {
            ::close(input[0]);
            ::close(input[1]);
            return ::testing::AssertionFailure() << "the input text does not fit into a pipe";
        }
        // Written before the child exists: no reader can have gone away yet.
        const std::string& text = *setup_.stdinText;
        size_t done = 0;
        // Partial writes continue and EINTR retries. The write end is then closed, so the child
        // sees end of input after the text.
        while (done < text.size()) {
            ssize_t n = ::write(input[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(input[1]);
        if (done < text.size()) {
            ::close(input[0]);
            return ::testing::AssertionFailure() << "cannot write the input text: " << std::strerror(errno);
        }
    }

    // Started from its own folder: the server must find www/ beside the
    // executable by itself. The time scale is this server's only.
    const std::string scaleName(duvaza::tools::timeScaleVariable);
    ChildOptions child;
    child.args = args;
    // -1 means the child gets no input pipe.
    child.stdinFd = setup_.stdinText ? input[0] : -1;
    child.stdoutPath = stdoutPath_;
    child.stderrPath = stderrPath_;
    child.cwd = dir_;
    if (setup_.timeScale) child.setEnv.push_back(scaleName + "=" + *setup_.timeScale);
    else child.unsetEnv.push_back(scaleName);
    pid_t pid = -1;
    auto started = spawnChild(child, pid);
    // The parent's read end is closed whether or not the spawn succeeded.
    if (setup_.stdinText) ::close(input[0]);
    if (!started) return started;
    pid_ = pid;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServerProcess::waitReady(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return ::testing::AssertionFailure() << "the server was not launched";
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // An early exit is checked first, so it is reported with the child's output rather than as
        // a timeout.
        if (reap(false)) return ::testing::AssertionFailure() << "the server ended during start-up; " << describe();
        // Each probe may wait up to 2 s for a handshake; between probes there is a 10 ms pause.
        if (tlsHandshake(port_, std::chrono::seconds(2))) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= until)
            return ::testing::AssertionFailure() << "the server did not answer on port " << port_ << " within "
                                                 << timeout.count() << " ms; " << describe();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

::testing::AssertionResult ServerProcess::start(std::chrono::milliseconds timeout) {
    for (int attempt = 1;; ++attempt) {
        if (auto r = launch(); !r) return r;
        auto ready = waitReady(timeout);
        // Another process took the port after it was chosen: choose again.
        if (ready || attempt == 3 || setup_.configText || !exited_ ||
            stderrText().find("address already in use") == std::string::npos)
            return ready;
        // Reached only on an attempt before the third, with a generated config, after the child
        // exited with "address already in use". The state is reset so launch accepts a new child,
        // and writeConfig picks a new port.
        pid_ = -1;
        exited_ = false;
        exitCode_ = -1;
        writeConfig();
    }
}

// The duration times the parsed factor, e.g. a factor of 0.5 turns 1000 ms into 500 ms.
std::chrono::milliseconds ServerProcess::scaled(std::chrono::milliseconds d) const {
    if (!setup_.timeScale) return d;
    auto [scale, err] = duvaza::tools::ParseTimeScale(*setup_.timeScale);
    // A scale that does not parse is reported as a non-fatal test failure.
    EXPECT_FALSE(err) << err.message();
    return std::chrono::duration_cast<std::chrono::milliseconds>(d * scale);
}

bool ServerProcess::reap(bool block) {
    // Once the exit is recorded, the child is never waited for again.
    if (exited_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Under WNOHANG, 0 means still running; that and any error both give false.
    if (r != pid_) return false;
    exited_ = true;
    // A normal exit gives its status. A signal gives 128 plus its number, e.g. 137 for SIGKILL.
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exitCode_ = 128 + WTERMSIG(status);
    return true;
}

bool ServerProcess::running() { return pid_ > 0 && !reap(false); }

void ServerProcess::sendSignal(int sig) {
    // No signal is sent to a pid already reaped, whose number the system may have given to another
    // process.
    if (pid_ > 0 && !reap(false)) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + timeout;
    // Polls every 2 ms; nullopt means the child had not exited when time ran out.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return exitCode_;
}

std::string ServerProcess::stdoutText() const { return readAll(stdoutPath_); }
std::string ServerProcess::stderrText() const { return readAll(stderrPath_); }

std::string ServerProcess::describe() {
    std::ostringstream out;
    // Child output is read from the files that stdout and stderr were sent to.
    if (reap(false)) out << "exit code " << exitCode_;
    else out << "still running";
    out << "\n--- stdout ---\n" << stdoutText() << "--- stderr ---\n" << stderrText() << "---";
    return out.str();
}

duvaza::db::Rows ServerProcess::query(const std::string& sql, const duvaza::db::Params& params) {
    auto [rows, err] = pool_->query(sql, params);
    // A failed query is reported as a non-fatal test failure, and the rows are returned as the
    // pool gave them.
    EXPECT_FALSE(err) << sql << ": " << err.message();
    return rows;
}

void ServerProcess::exec(const std::string& sql, const duvaza::db::Params& params) {
    auto [r, err] = pool_->exec(sql, params);
    EXPECT_FALSE(err) << sql << ": " << err.message();
}

void ServerProcess::settleLog() {
    // Long beside the moment the writer needs, short beside a test.
    constexpr auto quiet = std::chrono::milliseconds(200);
    constexpr auto limit = std::chrono::seconds(10);
    auto newest = [this] {
        auto rows = query("SELECT COALESCE(MAX(id), 0) FROM log");
        // COALESCE gives 0 for an empty log table.
        return rows.empty() ? 0 : rows[0][0].u64();
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint64_t last = newest();
    auto unchangedSince = std::chrono::steady_clock::now();
    // Polls every 20 ms and returns once MAX(id) has stayed the same for 200 ms. After 10 s it
    // returns in any case, without an error.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t id = newest();
        const auto now = std::chrono::steady_clock::now();
        // Any new row restarts the quiet period.
        if (id != last) {
            last = id;
            unchangedSince = now;
        } else if (now - unchangedSince >= quiet) {
            return;
        }
    }
}

duvaza::db::Rows ServerProcess::queryLog(const std::string& sql, const duvaza::db::Params& params) {
    settleLog();
    return query(sql, params);
}

std::vector<std::string> ServerProcess::logMessages(const std::string& source) {
    std::vector<std::string> out;
    // One message per row of the given source, in id order.
    for (const auto& row : queryLog("SELECT message FROM log WHERE source = ? ORDER BY id", {source}))
        out.push_back(row[0].str());
    return out;
}

}  // namespace testsupport
