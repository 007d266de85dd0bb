// File transfer benchmark against a running server (see bench/transfer.sh).
//
// 1. Writes a source file of the given size (default 1 GiB) with a pattern
//    that is not sparse and not all one value.
// 2. Rounds of two measurements, so that both meet the same load of the
//    machine: the floor, copying the file into the files folder and hashing
//    the copy (cp + openssl dgst -sha256, which uses the CPU's SHA
//    instructions), the least any upload has to do; and an upload of the
//    file as a new version of one object over HTTPS, streamed from disk,
//    while the server's resident memory is sampled. The medians count.
// 3. Rounds of downloads of the stored version from the server and, when an
//    nginx port is given, of the same file from nginx serving the files
//    folder with the same certificate; medians. One hashed download from
//    each checks the bytes first.
// 4. Small answers: from the request's last byte to the end of the answer's
//    header, on an open connection: a "/download" refused with 401, the
//    "100 Continue" of an upload that asks for it, the header of a
//    download and the answer of "/healthz" (a load balancer's check);
//    nginx's 404 and download header beside them.
// Goals: upload at least the floor's speed and download at least nginx's
// (medians), resident memory growing by less than 16 MiB, every small
// answer within 1 ms (median).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "client/client.h"
#include "db/db.h"
#include "person/person.h"
#include "support/protocol_client.h"
#include "support/tls_client.h"
#include "support/transfer_client.h"

namespace {

namespace bj = boost::json;
using duvaza::Error;
using duvaza::Uuid;
using testsupport::FormPart;
using testsupport::ProtocolClient;
using Clock = std::chrono::steady_clock;
using bench::check;
using bench::cpuSeconds;
using bench::die;
using bench::newUuid;

struct Options {
    std::string dbHost = "127.0.0.1";
    uint64_t dbPort = 3306;
    std::string dbName = "duvaza";
    std::string dbUser = "root";
    std::string dbPass;
    uint16_t port = 0;
    int serverPid = 0;
    std::string work;    // a folder for the source file
    std::string files;   // the server's files folder
    uint64_t size = 1ull << 30;
    uint16_t nginxPort = 0;
    int uploadRounds = 3;
    int downloadRounds = 5;
    int smallRounds = 50;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A request whose answer's header is timed: from the request's last byte
// written to the blank line that ends the header (or the interim answer),
// on a connection opened beforehand.
struct SmallAnswer {
    std::string name;
    uint16_t port;
    std::string request;
    std::string status;  // the status code the answer must have
};

double firstHeaderMs(const SmallAnswer& a, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        testsupport::TlsConn conn;
        std::string err;
        if (!conn.open(a.port, std::chrono::seconds(10), err)) die(a.name + ": " + err);
        const auto start = Clock::now();
        if (!conn.write(a.request, err)) die(a.name + ": " + err);
        while (conn.buf.find("\r\n\r\n") == std::string::npos)
            if (!conn.fill(err)) die(a.name + ": no answer " + err);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (conn.buf.compare(9, a.status.size(), a.status) != 0) die(a.name + ": answered " + conn.buf.substr(0, 40));
    }
    return median(ms);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpuOf(int who) {
    struct rusage ru;
    getrusage(who, &ru);
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Samples a process's resident memory while it lives.
class RssWatch {
public:
    explicit RssWatch(int pid) : pid_(pid) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max<uint64_t>(peak_, bench::procStatusKiB(pid_, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~RssWatch() { finish(); }
    uint64_t finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    int pid_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> peak_{0};
    std::thread thread_;
};

double run(const std::string& command) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) die("failed: " + command);
    return secondsSince(start);
}

std::string mib(double bytes, double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f MiB/s", bytes / 1048576.0 / seconds);
    return buf;
}

class Bench {
public:
    explicit Bench(Options o) : opt_(std::move(o)) {}
    int run();

private:
    bj::object call(const std::string& ressource, const std::string& action, bj::value payload,
                    const std::string& expect);
    void login();
    Uuid createObject();
    void writeSource();
    testsupport::FetchResult uploadVersion(const Uuid& object, const Uuid& event, const Uuid& base);

    Options opt_;
    std::unique_ptr<ProtocolClient> admin_;
    uint64_t adminId_ = 0;
    Uuid ruleUuid_;
    Uuid base_;  // the newest file event of the object
    std::string source_, sourceHash_;
};

bj::object Bench::call(const std::string& ressource, const std::string& action, bj::value payload,
                       const std::string& expect) {
    auto [res, err] = admin_->request(ressource, action, std::move(payload));
    check(err, ressource + " " + action);
    if (res["result"] != expect.c_str()) die(ressource + " " + action + ": " + bj::serialize(res));
    return res;
}

void Bench::login() {
    // The first administrator, as the setup assistant makes it.
    auto [tx, err] = duvaza::db::Con()->begin();
    check(err, "begin");
    auto [id, perr] = duvaza::person::Create_tx(*tx, "Bench", "Admin", 1, 1);
    check(perr, "administrator");
    auto [deviceId, cerr] = duvaza::client::Create_tx(*tx, id, "bench admin", 1);
    check(cerr, "administrator device");
    auto [row, rerr] = tx->queryRow("SELECT uuid, token FROM client WHERE id = ?", {deviceId});
    check(rerr, "administrator device");
    check(tx->commit(), "commit");
    adminId_ = id;
    testsupport::ClientOptions o;
    o.port = opt_.port;
    o.timeout = std::chrono::seconds(120);
    admin_ = std::make_unique<ProtocolClient>(o);
    check(admin_->connect(), "connect");
    check(admin_->registerAndLogin(row[0].uuid(), row[1].str()), "administrator login");

    auto res = call("rule", "CREATE",
                    bj::object{{"name", "transfer bench " + newUuid().str()}, {"peopleRights", bj::object{{std::to_string(adminId_), 7}}}},
                    "CREATE_OK");
    uint64_t ruleId = res["payload"].at("id").to_number<uint64_t>();
    auto [ruleRow, uerr] = duvaza::db::Con()->queryRow("SELECT uuid FROM rule WHERE id = ?", {ruleId});
    check(uerr, "rule uuid");
    ruleUuid_ = ruleRow[0].uuid();
}

Uuid Bench::createObject() {
    Uuid u = newUuid();
    call("ruleObject", "UPDATE",
         bj::object{{"ruleUuids", bj::array{ruleUuid_.str()}},
                    {"objects", bj::array{bj::object{{"uuid", u.str()}, {"type", "file"}}}},
                    {"state", true}},
         "UPDATE_OK");
    return u;
}

void Bench::writeSource() {
    source_ = opt_.work + "/source.bin";
    int fd = ::open(source_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + source_);
    std::vector<char> buf(1 << 20);
    for (uint64_t off = 0; off < opt_.size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), opt_.size - off));
        testsupport::patternBytes(off, buf.data(), n);
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + source_);
        off += n;
    }
    ::close(fd);
    sourceHash_ = testsupport::sha256OfFile(source_);
}

testsupport::FetchResult Bench::uploadVersion(const Uuid& object, const Uuid& event, const Uuid& base) {
    std::vector<FormPart> parts = {FormPart::field("clientUuid", admin_->clientUuid.str()),
                                   FormPart::field("sessionKey", admin_->sessionKey),
                                   FormPart::field("objectUuid", object.str()),
                                   FormPart::field("eventUuid", event.str()),
                                   FormPart::field("eventUuidFileBase", base.str()),
                                   FormPart::field("hash", sourceHash_),
                                   FormPart::fromFile("file", source_)};
    auto r = testsupport::upload(opt_.port, parts);
    if (r.status != 200) die("upload answered " + std::to_string(r.status) + " " + r.error + " " + r.body);
    auto v = bj::parse(r.body);
    if (v.at("eventUuid").as_string() != event.str().c_str())
        die("upload not stored: " + r.body + " (see the server's log table)");
    return r;
}

int Bench::run() {
    check(duvaza::db::Open(opt_.dbHost, opt_.dbPort, opt_.dbName, opt_.dbUser, opt_.dbPass), "database");
    login();
    const double size = static_cast<double>(opt_.size);
    std::printf("file size: %.0f MiB\n", size / 1048576.0);

    writeSource();

    // A small upload first, so that what the server sets up once is not
    // counted as growth.
    Uuid object = createObject();
    {
        Uuid warm = newUuid();
        std::vector<FormPart> parts = {FormPart::field("clientUuid", admin_->clientUuid.str()),
                                       FormPart::field("sessionKey", admin_->sessionKey),
                                       FormPart::field("objectUuid", object.str()),
                                       FormPart::field("eventUuid", warm.str()),
                                       FormPart::field("eventUuidFileBase", Uuid::nil().str()),
                                       FormPart::field("hash", testsupport::sha256Hex("warm")),
                                       FormPart::content("file", "warm")};
        auto r = testsupport::upload(opt_.port, parts);
        if (r.status != 200) die("warm-up upload failed");
        base_ = warm;
    }
    const uint64_t before = bench::procStatusKiB(opt_.serverPid, "VmRSS");
    std::vector<double> floors, uploads;
    uint64_t peak = 0;
    Uuid stored;
    for (int i = 0; i < opt_.uploadRounds; ++i) {
        const std::string copy = opt_.files + "/floor.bin";
        const std::string copyCommand = "cp '" + source_ + "' '" + copy + "'";
        // Memory the machine has not used for a while costs far more to take
        // than pages freed a moment ago: on this virtual machine about 3 s of
        // system time per GiB, first met by whichever copy comes first. The
        // upload writes into the pages the floor's copy has just freed, so
        // the floor copies into those of an untimed copy made before it:
        // both are timed on the same footing.
        ::run(copyCommand);
        ::unlink(copy.c_str());
        // Each measurement starts with nothing of the one before left to
        // write back, which would otherwise land on either of them.
        ::run("sync");
        const double childCpu = cpuOf(RUSAGE_CHILDREN);
        double f = ::run(copyCommand + " && openssl dgst -sha256 '" + copy + "' >/dev/null");
        const double floorCpu = cpuOf(RUSAGE_CHILDREN) - childCpu;
        ::unlink(copy.c_str());
        floors.push_back(f);

        Uuid event = newUuid();
        ::run("sync");
        RssWatch watch(opt_.serverPid);
        const double serverCpu = cpuSeconds(opt_.serverPid), ownCpu = cpuOf(RUSAGE_SELF);
        auto start = Clock::now();
        uploadVersion(object, event, base_);
        double t = secondsSince(start);
        const double uploadServerCpu = cpuSeconds(opt_.serverPid) - serverCpu;
        const double uploadClientCpu = cpuOf(RUSAGE_SELF) - ownCpu;
        peak = std::max(peak, watch.finish());
        uploads.push_back(t);
        base_ = event;
        stored = event;
        std::printf("round %d: floor (cp + dgst) %6.2f s  %s (cpu %.2f s)   upload %6.2f s  %s (cpu server %.2f s, "
                    "client %.2f s)\n",
                    i + 1, f, mib(size, f).c_str(), floorCpu, t, mib(size, t).c_str(), uploadServerCpu,
                    uploadClientCpu);
    }
    const double floor = median(floors), best = median(uploads);
    const double uploadRatio = floor / best;
    const double growthMiB = (static_cast<double>(peak) - static_cast<double>(before)) / 1024.0;
    std::printf("floor median:             %7.2f s  %s\n", floor, mib(size, floor).c_str());
    std::printf("upload median:            %7.2f s  %s\n", best, mib(size, best).c_str());
    std::printf("server resident memory:   %.1f MiB before, %.1f MiB peak, growth %.1f MiB\n", before / 1024.0,
                peak / 1024.0, growthMiB);

    // Downloads: the server, and nginx serving the same file.
    const std::string query = testsupport::queryString(
        {{"clientUuid", admin_->clientUuid.str()}, {"sessionKey", admin_->sessionKey}, {"eventUuid", stored.str()}});
    const std::string serverTarget = "/download?" + query;
    auto check1 = testsupport::fetch(opt_.port, "GET", serverTarget, {}, 0);
    if (check1.status != 200 || check1.sha256 != sourceHash_) die("download does not give the stored bytes");
    std::string nginxTarget;
    if (opt_.nginxPort) {
        auto [row, err] = duvaza::db::Con()->queryRow(
            "SELECT o.id, oe.version FROM object_event AS oe JOIN object AS o ON o.id = oe.objectId WHERE oe.uuid = ?",
            {stored});
        check(err, "stored version");
        const uint64_t id = row[0].u64();
        nginxTarget = "/" + std::to_string(id / 1000) + "/" + std::to_string(id) + "_" + std::to_string(row[1].i64());
        auto check2 = testsupport::fetch(opt_.nginxPort, "GET", nginxTarget, {}, 0);
        if (check2.status != 200 || check2.sha256 != sourceHash_) die("nginx does not serve the stored bytes");
    }
    auto timedFetch = [&](uint16_t port, const std::string& target) {
        auto r = testsupport::fetch(port, "GET", target, {}, 0, std::chrono::seconds(120), false);
        if (r.status != 200 || r.bodyBytes != opt_.size) die("download failed: " + r.error);
        return r.seconds;
    };
    if (opt_.nginxPort == 0) std::printf("(no nginx port given: the server alone)\n");
    std::vector<double> serverRuns, nginxRuns;
    for (int i = 0; i < opt_.downloadRounds; ++i) {
        double s = timedFetch(opt_.port, serverTarget);
        serverRuns.push_back(s);
        std::printf("round %d: download server %6.2f s  %s", i + 1, s, mib(size, s).c_str());
        if (opt_.nginxPort) {
            double n = timedFetch(opt_.nginxPort, nginxTarget);
            nginxRuns.push_back(n);
            std::printf("   nginx %6.2f s  %s", n, mib(size, n).c_str());
        }
        std::printf("\n");
    }
    const double serverMedian = median(serverRuns);
    std::printf("download (server) median: %7.2f s  %s\n", serverMedian, mib(size, serverMedian).c_str());
    double nginxMedian = 0;
    if (opt_.nginxPort) {
        nginxMedian = median(nginxRuns);
        std::printf("download (nginx) median:  %7.2f s  %s\n", nginxMedian, mib(size, nginxMedian).c_str());
    }

    // Small answers on open connections.
    const std::string refused = "/download?" + testsupport::queryString({{"clientUuid", newUuid().str()},
                                                                         {"sessionKey", "none"},
                                                                         {"eventUuid", stored.str()}});
    const std::string expect = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                               "boundary=b\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
    const std::vector<SmallAnswer> small = {
        {"401 of /download", opt_.port, get(refused), "401"},
        {"100 Continue of /upload", opt_.port, expect, "100"},
        {"download header", opt_.port, get(serverTarget), "200"},
        {"/healthz", opt_.port, get("/healthz"), "200"},
        {"nginx 404", opt_.nginxPort, get("/missing"), "404"},
        {"nginx download header", opt_.nginxPort, get(nginxTarget), "200"},
    };
    std::map<std::string, double> smallMs;
    for (const auto& a : small) {
        if (a.port == 0) continue;
        smallMs[a.name] = firstHeaderMs(a, opt_.smallRounds);
        std::printf("%-25s median %.3f ms (%d rounds)\n", (a.name + ":").c_str(), smallMs[a.name], opt_.smallRounds);
    }

    std::printf("\ngoals\n");
    std::printf("  upload >= 1.0 x the floor (cp + openssl dgst):  %.2f  %s\n", uploadRatio,
                uploadRatio >= 1.0 ? "met" : "MISSED");
    std::printf("  upload memory growth < 16 MiB:                  %.1f MiB  %s\n", growthMiB,
                growthMiB < 16 ? "met" : "MISSED");
    if (opt_.nginxPort) {
        const double ratio = nginxMedian / serverMedian;
        std::printf("  download >= 1.0 x nginx:                        %.2f  %s\n", ratio, ratio >= 1.0 ? "met" : "MISSED");
    }
    for (const auto& a : small) {
        if (a.port == 0 || a.name.rfind("nginx", 0) == 0) continue;
        const double ms = smallMs[a.name];
        std::printf("  %-46s %.3f ms, ratio %.2f  %s\n", (a.name + " within 1 ms:").c_str(), ms, ms / 1.0,
                    ms <= 1.0 ? "met" : "MISSED");
    }
    ::unlink(source_.c_str());
    return 0;
}

Options parse(int argc, char** argv) {
    Options o;
    if (const char* pass = std::getenv("BENCH_DB_PASS")) o.dbPass = pass;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--db-host") o.dbHost = value();
        else if (a == "--db-port") o.dbPort = std::stoull(value());
        else if (a == "--db-name") o.dbName = value();
        else if (a == "--db-user") o.dbUser = value();
        else if (a == "--port") o.port = static_cast<uint16_t>(std::stoul(value()));
        else if (a == "--server-pid") o.serverPid = std::stoi(value());
        else if (a == "--work") o.work = value();
        else if (a == "--files") o.files = value();
        else if (a == "--size-mib") o.size = std::stoull(value()) << 20;
        else if (a == "--nginx-port") o.nginxPort = static_cast<uint16_t>(std::stoul(value()));
        else if (a == "--upload-rounds") o.uploadRounds = std::max(1, std::stoi(value()));
        else if (a == "--download-rounds") o.downloadRounds = std::max(1, std::stoi(value()));
        else if (a == "--small-rounds") o.smallRounds = std::max(1, std::stoi(value()));
        else die("unknown argument " + a);
    }
    if (!o.port || !o.serverPid || o.work.empty() || o.files.empty())
        die("usage: transfer_bench --port P --server-pid PID --work DIR --files DIR [--nginx-port P] [--size-mib N] "
            "[--upload-rounds N] [--download-rounds N] "
            "--db-host H --db-port P --db-name N --db-user U (password in BENCH_DB_PASS)");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    duvaza::db::LibraryInit();
    Bench bench(parse(argc, argv));
    return bench.run();
}
