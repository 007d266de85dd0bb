/*
 * Fixture for tests against a cluster that scripts/cluster.sh keeps running. The script's status
 * output is parsed into the ports and pids of servers a and b, database nodes n1–n3, the balancer,
 * the files folder and an administrator connection string. SetUp reads the status and starts any
 * dead node again before any dead server. It then registers the administrator's device once per
 * cluster, keeping its secret in the cluster folder, and logs in on server a. The helpers create
 * people and devices through that administrator connection and open further logged-in clients on a
 * chosen port, with names made unique per run and test.
 */
#include "cluster/cluster_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "support/child_process.h"
#include "support/sync_client.h"
#include "support/testdb.h"

namespace clustertest {

using duvaza::Error;
using duvaza::Uuid;
using testsupport::ask;
using testsupport::text;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new empty file in the temporary folder.
std::string tempFile(const std::string& stem) {
    // TMPDIR is used when it is set and non-empty, otherwise /tmp; mkstemp replaces XXXXXX and
    // creates the file, which is closed at once because only its name is passed on.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    return pattern;
}

// Returns 0 when the payload or its id is missing or is not a number.
uint64_t idOf(const bj::object& response) {
    const auto* payload = response.if_contains("payload");
    const auto* id = payload && payload->is_object() ? payload->as_object().if_contains("id") : nullptr;
    return id && id->is_number() ? id->to_number<uint64_t>() : 0;
}

}  // namespace

// Each line starts with a kind word, and lines of any other kind are skipped. For example, "server
// a 8443 1234" stores port 8443 and pid 1234 under servers["a"], while "database" lines go to
// nodes.
duvaza::Res<ClusterState> parseStatus(const std::string& text) {
    ClusterState s;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "balancer") {
            in >> s.balancer;
        } else if (kind == "server" || kind == "database") {
            std::string name;
            Member m;
            in >> name >> m.port >> m.pid;
            (kind == "server" ? s.servers : s.nodes)[name] = m;
        } else if (kind == "files") {
            in >> s.filesDir;
        } else if (kind == "admin") {
            in >> s.admin;
        } else {
            continue;
        }
        // A missing or non-numeric field on a known line makes the whole status unreadable.
        if (in.fail()) return {{}, Error("cannot read the status line '" + line + "'")};
    }
    for (const char* name : {"a", "b"})
        if (!s.servers.contains(name)) return {{}, Error(std::string("no server ") + name + " in the status")};
    for (const char* name : {"n1", "n2", "n3"})
        if (!s.nodes.contains(name)) return {{}, Error(std::string("no database ") + name + " in the status")};
    // A zero balancer port or an empty administrator string also counts as an incomplete status.
    if (s.balancer == 0 || s.admin.empty()) return {{}, Error("no balancer or administrator in the status")};
    return {s, Error()};
}

std::string clusterDir() {
    const char* dir = std::getenv("DURIDA_CLUSTER_DIR");
    return dir && *dir ? std::string(dir) : testsupport::sourcePath("var/cluster");
}

::testing::AssertionResult runClusterScript(const std::vector<std::string>& args, std::chrono::seconds timeout,
                                            std::string& output) {
    // Standard output and standard error go to fresh temporary files that are deleted after the
    // run; standard error is added only to a failure's message.
    testsupport::ChildOptions child;
    child.args = {"bash", testsupport::sourcePath("scripts/cluster.sh")};
    child.args.insert(child.args.end(), args.begin(), args.end());
    child.setEnv = {"DURIDA_CLUSTER_DIR=" + clusterDir()};
    child.stdoutPath = tempFile("durida-cluster-out");
    child.stderrPath = tempFile("durida-cluster-err");
    auto result = testsupport::runChild(child, timeout, output);
    if (!result) result << "\nits standard error:\n" << readFile(child.stderrPath);
    ::unlink(child.stdoutPath.c_str());
    ::unlink(child.stderrPath.c_str());
    return result;
}

// kill with signal 0 only tests that the pid exists, and a zombie still does, so the state letter
// in /proc is checked for 'Z'. The last ')' is used because the name may itself contain one.
bool alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    // "pid (name) S ...": the state follows the name's closing parenthesis.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void report(const std::string& what) { std::cout << "[ cluster  ] " << what << std::endl; }

::testing::AssertionResult ClusterTest::readStatus() {
    std::string out;
    if (auto ran = runClusterScript({"status"}, std::chrono::seconds(30), out); !ran)
        return ran << "\n(is a cluster running? scripts/cluster.sh up)";
    auto [state, err] = parseStatus(out);
    if (err) return ::testing::AssertionFailure() << err.message() << "\n" << out;
    cluster = std::move(state);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ClusterTest::restart(const std::string& name) {
    std::string out;
    // A node catches up with the others first.
    if (auto ran = runClusterScript({"start", name}, std::chrono::seconds(180), out); !ran) return ran;
    return readStatus();
}

void ClusterTest::SetUp() {
    // Counts tests across the whole process; the number feeds unique() so names differ between
    // tests.
    static int tests = 0;
    testNumber = ++tests;
    ASSERT_TRUE(readStatus());
    // The nodes before the processes that use them.
    for (const auto& group : {cluster.nodes, cluster.servers})
        for (const auto& [name, m] : group)
            if (!alive(m.pid)) {
                ASSERT_TRUE(restart(name)) << "starting " << name << " again";
            }

    // The connection string's device registers once per cluster; later
    // runs log in with the secret it got then.
    auto [cs, cerr] = testsupport::decodeConnectionString(cluster.admin);
    ASSERT_FALSE(cerr) << cerr.message();
    auto [uuid, uerr] = Uuid::parse(cs.uuid);
    ASSERT_FALSE(uerr) << uerr.message();
    const std::string secretPath = clusterDir() + "/test-admin-secret";
    std::istringstream saved(readFile(secretPath));
    std::string savedUuid, secret;
    saved >> savedUuid >> secret;
    admin = connectTo(portOf("a"));
    // Registration happens again only when the saved uuid is not the one in the current connection
    // string or no secret was saved; the file is then rewritten and limited to its owner.
    if (savedUuid != cs.uuid || secret.empty()) {
        Error err = admin->registerDevice(uuid, cs.token);
        ASSERT_FALSE(err) << err.message();
        secret = admin->secret;
        std::ofstream out(secretPath, std::ios::trunc);
        out << cs.uuid << " " << secret << "\n";
        ASSERT_TRUE(out.good()) << "cannot write " << secretPath;
        ::chmod(secretPath.c_str(), 0600);
    }
    Error err = admin->login(uuid, secret);
    ASSERT_FALSE(err) << err.message();
    // The login must belong to an administrator, since the helpers below create people and
    // devices.
    ASSERT_TRUE(admin->admin);
}

std::unique_ptr<ProtocolClient> ClusterTest::connectTo(uint16_t port) {
    testsupport::ClientOptions o;
    o.port = port;
    auto c = std::make_unique<ProtocolClient>(o);
    Error err = c->connect();
    // Uses EXPECT, so the client is returned even when connecting failed.
    EXPECT_FALSE(err) << "port " << port << ": " << err.message();
    return c;
}

uint64_t ClusterTest::createPerson(const std::string& forename, const std::string& surname, bool isAdmin) {
    bj::object res = ask(*admin, "person", "CREATE",
                         bj::object{{"forename", forename}, {"surname", unique(surname)}, {"admin", isAdmin ? 1 : 0}});
    EXPECT_EQ(text(res["result"]), "CREATE_OK") << bj::serialize(res);
    return idOf(res);
}

Device ClusterTest::createDevice(uint64_t personId) {
    // Each device gets a fixture-wide numbered name, so the list can be searched by name for the
    // new device's uuid and token.
    const std::string name = "device " + std::to_string(++devices);
    bj::object made = ask(*admin, "client", "CREATE", bj::object{{"personId", personId}, {"name", name}, {"validFor", 1}});
    EXPECT_EQ(text(made["result"]), "CREATE_OK") << bj::serialize(made);
    bj::object list = ask(*admin, "client", "RETRIEVE", bj::object{{"personId", personId}});
    Device d;
    const auto* payload = list["payload"].if_object();
    if (payload && payload->contains("clients"))
        for (const auto& c : payload->at("clients").as_array())
            if (text(c.at("name")) == name) {
                d.uuid = Uuid::parse(text(c.at("uuid"))).first;
                d.token = text(c.at("token"));
            }
    EXPECT_FALSE(d.token.empty()) << "no token for " << name << ": " << bj::serialize(list);
    return d;
}

std::unique_ptr<ProtocolClient> ClusterTest::loggedIn(uint64_t personId, uint16_t port) {
    Device d = createDevice(personId);
    auto c = connectTo(port);
    Error err = c->registerAndLogin(d.uuid, d.token);
    EXPECT_FALSE(err) << "port " << port << ": " << err.message();
    return c;
}

std::chrono::milliseconds ClusterTest::changeInterval() {
    bj::object res = ask(*admin, "config", "RETRIEVE", bj::object{});
    EXPECT_EQ(text(res["result"]), "RETRIEVE_OK") << bj::serialize(res);
    const auto* payload = res["payload"].if_object();
    const auto* numbers = payload ? payload->if_contains("storeNumber") : nullptr;
    const auto* seconds = numbers && numbers->is_object() ? numbers->as_object().if_contains("syncCheckIntervalSeconds")
                                                          : nullptr;
    EXPECT_TRUE(seconds && seconds->is_number()) << bj::serialize(res);
    // The interval comes from storeNumber.syncCheckIntervalSeconds in the configuration answer; a
    // missing value gives 0 s.
    return std::chrono::seconds(seconds && seconds->is_number() ? seconds->to_number<int64_t>() : 0);
}

std::string ClusterTest::unique(const std::string& name) const {
    // The first 8 characters of a uuid made once per process; "Smith" in test 5 becomes "Smith
    // <those 8>-5".
    static const std::string run = testsupport::newUuid().str().substr(0, 8);
    return name + " " + run + "-" + std::to_string(testNumber);
}

}  // namespace clustertest
