// Synchronisation benchmark against a running server (see bench/sync.sh).
//
// 1. Fills the database through the server's own requests: an
//    administrator creates people, their client devices and 100 rules; a
//    writer creates objects in one rule and sends their events, until the
//    event table holds the small size.
// 2. Measures the latency of a sync that finds nothing new.
// 3. Adds objects, assignments and events in bulk by SQL up to the large
//    size, spread evenly over the other 99 rules and interleaved in time.
// 4. Measures the nothing-new latency again, and the first sync of readers
//    paging through 100,000 events over the real WebSocket.
//
// The first administrator and its device are written straight into the
// database, as the setup assistant does.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/common.h"
#include "client/client.h"
#include "db/db.h"
#include "person/person.h"
#include "support/protocol_client.h"
#include "tools/tools.h"

namespace {

namespace bj = boost::json;
using duvaza::Error;
using duvaza::Uuid;
using testsupport::ProtocolClient;
using Clock = std::chrono::steady_clock;
using bench::check;
using bench::cpuSeconds;
using bench::die;
using bench::newUuid;

// Settings for one run, filled by parse from the command line; only port has no usable default,
// and parse refuses to go on while it is 0.
struct Options {
    std::string dbHost = "127.0.0.1";
    uint64_t dbPort = 3306;
    std::string dbName = "duvaza";
    std::string dbUser = "root";
    std::string dbPass;
    uint16_t port = 0;
    // The table size reached by fillByRequests, at 20 events per object: 10000 gives 500 objects.
    uint64_t smallEvents = 10000;
    // The table size fillBySql aims for; objects are added in whole groups of 50 events, so
    // 1000000 minus 10000 already present gives 19800 objects, and any remainder under 50 is
    // dropped.
    uint64_t largeEvents = 1000000;
    // Measured rounds per latency figure; nothingNew and floor run 20 more before them as warm-up.
    int rounds = 300;
    // Measures the large size again on a database that a previous run
    // filled (kept with BENCH_KEEP=1), with new devices of its readers.
    bool measureOnly = false;
    // Processes whose CPU time is reported beside the wall time: the
    // server and the database server (0: not reported).
    int serverPid = 0;
    int dbPid = 0;
    int repeat = 3;  // first syncs per reader; the median and the best are reported
    // Event limit for the first sync of the reader of all rules; parse has no flag for it.
    uint64_t readerEvents = 100000;
};

// Anything but a JSON string gives the empty string, so a missing or odd result field fails the
// comparisons against expected results and leads to die instead of a JSON exception.
std::string text(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

// CPU time per process in milliseconds, as sampled by Bench::cpu; self is this benchmark process.
struct Cpu {
    double server = 0, db = 0, self = 0;
};

// Wall time on the steady clock in fractional milliseconds, unaffected by changes to the system
// clock.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the whole benchmark in the order set by run: loginAdmin must come first because member and
// device create people and devices through admin_, and createRules needs the three person ids that
// member fills in.
class Bench {
public:
    explicit Bench(Options o) : opt_(std::move(o)) {}
    int run();

private:
    // Opens one WebSocket client to the server on the configured port with a 120 second timeout;
    // any failure ends the program.
    std::unique_ptr<ProtocolClient> connectClient();
    // Sends one request and returns the whole response object; a transport error or a result other
    // than expect ends the program with the serialised response.
    bj::object call(ProtocolClient& c, const std::string& ressource, const std::string& action, bj::value payload,
                    const std::string& expect);
    // A person with a device, made by the administrator; logged in.
    std::unique_ptr<ProtocolClient> member(const std::string& forename, uint64_t& personId);
    // A new device of an existing person, registered and logged in.
    std::unique_ptr<ProtocolClient> device(uint64_t personId);
    // Finds a person made by member in an earlier run by forename and the fixed surname Bench;
    // used where the ids in the fields are not set.
    uint64_t personByName(const std::string& forename);
    void loginAdmin();
    void measureLarge();
    // The measurements at the large size and the goals.
    void measureLargeSize();
    void createRules();
    void fillByRequests();
    void fillBySql();
    uint64_t eventCount();

    // Quantiles of the measured rounds, in milliseconds.
    struct Latency {
        double median, p90, p99;
    };
    Latency nothingNew(ProtocolClient& c, int rounds);
    // The database's own floor for the same question: the person's rule
    // rights and the one-row probe for events since the date, asked
    // directly over one connection.
    Latency floor(uint64_t personId, int rounds);
    void firstSync(ProtocolClient& c, const std::string& who, uint64_t limit);
    void report(const std::string& label, const Latency& l);
    Cpu cpu() const;
    std::string cpuText(const Cpu& before, double per, const char* unit) const;

    Options opt_;
    // Logged-in clients; admin_ is used for all administrative requests, the other three act as
    // the people of the same names.
    std::unique_ptr<ProtocolClient> admin_, writer_, readerAll_, readerTenth_;
    // Set only by member; in a measure-only run they stay 0 and the code looks people up with
    // personByName instead.
    uint64_t writerId_ = 0, readerAllId_ = 0, readerTenthId_ = 0;
    std::vector<uint64_t> ruleIds_;  // [0] gets the objects made by requests, [1..] the bulk
    std::vector<Uuid> ruleUuids_;
    // Used as both syncDate and syncDateNew by nothingNew and as the probe date by floor; set one
    // second ahead and waited for, so every earlier write is dated before it.
    int64_t quietSince_ = 0;  // a sync date after which nothing changes
    // Median per report label; later reports with the same label overwrite earlier ones, and the
    // goals read the first-sync entries.
    std::map<std::string, double> results_;
    // CPU line appended by report; nothingNew sets it and floor clears it.
    std::string cpuNote_;
};

std::unique_ptr<ProtocolClient> Bench::connectClient() {
    testsupport::ClientOptions o;
    o.port = opt_.port;
    // Long enough for the slow pages of a first sync over a large table.
    o.timeout = std::chrono::seconds(120);
    auto c = std::make_unique<ProtocolClient>(o);
    check(c->connect(), "connect");
    return c;
}

bj::object Bench::call(ProtocolClient& c, const std::string& ressource, const std::string& action, bj::value payload,
                       const std::string& expect) {
    auto [res, err] = c.request(ressource, action, std::move(payload));
    check(err, ressource + " " + action);
    // The result is compared as text, such as CREATE_OK, against what the caller expects.
    if (text(res["result"]) != expect) die(ressource + " " + action + ": " + bj::serialize(res));
    return res;
}

std::unique_ptr<ProtocolClient> Bench::member(const std::string& forename, uint64_t& personId) {
    // The surname Bench is what personByName later searches for.
    auto created = call(*admin_, "person", "CREATE", bj::object{{"forename", forename}, {"surname", "Bench"}},
                        "CREATE_OK");
    // The new person's id comes from the CREATE response payload.
    personId = created["payload"].at("id").to_number<uint64_t>();
    return device(personId);
}

std::unique_ptr<ProtocolClient> Bench::device(uint64_t personId) {
    // A random name makes the new device recognisable in the person's device list, which is the
    // only place its uuid and token are read from.
    const std::string name = "bench " + duvaza::tools::RandStringRunes(8);
    call(*admin_, "client", "CREATE", bj::object{{"personId", personId}, {"name", name}, {"validFor", 1}},
         "CREATE_OK");
    auto list = call(*admin_, "client", "RETRIEVE", bj::object{{"personId", personId}}, "RETRIEVE_OK");
    for (const auto& d : list["payload"].at("clients").as_array()) {
        // Other devices of the same person, such as those made in earlier runs, are skipped by
        // name.
        if (text(d.at("name")) != name) continue;
        auto [uuid, uerr] = Uuid::parse(text(d.at("uuid")));
        check(uerr, "device uuid");
        auto c = connectClient();
        // Registers the device with its uuid and token and logs in, so the returned client acts
        // for that person.
        check(c->registerAndLogin(uuid, text(d.at("token"))), "login of person " + std::to_string(personId));
        return c;
    }
    die("the new device is not listed");
}

uint64_t Bench::personByName(const std::string& forename) {
    // The forename is bound as a parameter; only the first matching row is used.
    auto [row, err] = duvaza::db::Con()->queryRow("SELECT id FROM person WHERE forename = ? AND surname = 'Bench'",
                                                  {forename});
    check(err, "person " + forename);
    return row[0].u64();
}

void Bench::createRules() {
    // Rule 0 holds the objects made by requests; rules 1..99 the bulk. The
    // writer manages all, one reader reads all, the other reads rules 1..10.
    for (int i = 0; i < 100; ++i) {
        // Person ids are written as strings because they are keys of the JSON object.
        bj::object people{{std::to_string(writerId_), 7}, {std::to_string(readerAllId_), 1}};
        if (i >= 1 && i <= 10) people[std::to_string(readerTenthId_)] = 1;
        char name[32];
        // Zero-padded names, e.g. bench rule 07, so the 100 rules sort in creation order.
        std::snprintf(name, sizeof name, "bench rule %02d", i);
        auto res = call(*admin_, "rule", "CREATE", bj::object{{"name", name}, {"peopleRights", people}}, "CREATE_OK");
        ruleIds_.push_back(res["payload"].at("id").to_number<uint64_t>());
    }
    // Uuids are read from the rule table and matched to the created ids; rules from other runs are
    // read too but never looked up.
    auto rows = duvaza::db::Con()->query("SELECT id, uuid FROM rule");
    check(rows.second, "rule uuids");
    std::map<uint64_t, Uuid> uuids;
    for (const auto& r : rows.first) uuids[r[0].u64()] = r[1].uuid();
    for (uint64_t id : ruleIds_) ruleUuids_.push_back(uuids[id]);
}

// Counts the whole event table, including events from earlier runs and from people and rule
// changes.
uint64_t Bench::eventCount() {
    auto [row, err] = duvaza::db::Con()->queryRow("SELECT COUNT(*) FROM object_event");
    check(err, "count");
    return row[0].u64();
}

// 20 events per object: the creation event, the "rule" "ADDED" event and
// 18 of the writer's events of several kinds.
void Bench::fillByRequests() {
    const auto start = Clock::now();
    // Each object gets 20 events, so e.g. 10000 events give 500 objects.
    const uint64_t objects = opt_.smallEvents / 20;
    // The 18 extra events cycle through these six kinds, so each kind appears three times per
    // object.
    static const char* const kinds[][2] = {{"name", "CHANGED"}, {"extension", "CHANGED"}, {"tags", "ADDED"},
                                           {"url", "CHANGED"},  {"tags", "REMOVED"},      {"object", "CHANGED"}};
    uint64_t made = 0;
    while (made < objects) {
        // At most 50 objects per request pair: 500 objects make 10 batches, 520 make ten of 50 and
        // one of 20.
        const uint64_t batch = std::min<uint64_t>(50, objects - made);
        std::vector<Uuid> uuids;
        bj::array list;
        for (uint64_t i = 0; i < batch; ++i) {
            uuids.push_back(newUuid());
            list.push_back(bj::object{{"uuid", uuids.back().str()}, {"type", "url"}});
        }
        // Puts the whole batch into rule 0 in one request before its events are sent.
        call(*writer_, "ruleObject", "UPDATE",
             bj::object{{"ruleUuids", bj::array{ruleUuids_[0].str()}}, {"objects", list}, {"state", true}}, "UPDATE_OK");
        bj::object events;
        for (uint64_t i = 0; i < batch; ++i) {
            bj::array evs;
            // The creation event is sent first in each object's list, then the 18 writer events.
            evs.push_back(bj::object{{"uuid", newUuid().str()}, {"type", "object"}, {"event", "CREATED"}});
            for (int k = 0; k < 18; ++k) {
                const auto& kind = kinds[k % 6];
                evs.push_back(bj::object{{"uuid", newUuid().str()},
                                         {"type", kind[0]},
                                         {"event", kind[1]},
                                         {"size", k},
                                         {"metaValue", "value " + std::to_string(made + i) + "/" + std::to_string(k)}});
            }
            // Events are grouped under the uuid of their object.
            events[uuids[i].str()] = std::move(evs);
        }
        // One sync request carries the events of the whole batch, dated at the current time.
        call(*writer_, "sync", "EXEC", bj::object{{"syncDate", duvaza::tools::GetTimeUnix()}, {"objectEvents", events}},
             "EXEC_OK");
        made += batch;
    }
    std::printf("fill by requests: %llu objects, %llu events in the table, %.1f s\n",
                static_cast<unsigned long long>(objects), static_cast<unsigned long long>(eventCount()),
                msSince(start) / 1000);
}

// The bulk: objects spread over rules 1..99 round robin, 50 events each,
// interleaved over all objects in id order and dated in the past.
void Bench::fillBySql() {
    const auto start = Clock::now();
    const uint64_t have = eventCount();
    // A table that already holds the large size, e.g. from an earlier run, is left as it is.
    if (have >= opt_.largeEvents) return;
    const uint64_t perObject = 50;
    // E.g. a 1000000 target with 10000 events already present gives (1000000 - 10000) / 50 = 19800
    // objects.
    const uint64_t objects = (opt_.largeEvents - have) / perObject;
    auto pool = duvaza::db::Con();
    auto [tx, berr] = pool->begin();
    check(berr, "begin");
    // Runs a statement in the one transaction and ends the program on error, naming the first 60
    // characters of the SQL.
    auto exec = [&](const std::string& sql, const duvaza::db::Params& params = {}) {
        auto [r, err] = tx->exec(sql, params);
        check(err, sql.substr(0, 60));
        return r;
    };
    // Rule ids by position, for the round robin.
    exec("CREATE TEMPORARY TABLE bench_rule (pos INT UNSIGNED NOT NULL PRIMARY KEY, ruleId BIGINT UNSIGNED NOT NULL)");
    for (size_t i = 1; i < ruleIds_.size(); ++i)
        exec("INSERT INTO bench_rule (pos, ruleId) VALUES (?,?)", {static_cast<uint64_t>(i - 1), ruleIds_[i]});
    // 99 with the 100 rules of createRules.
    const uint64_t rules = ruleIds_.size() - 1;

    auto [maxRow, merr] = tx->queryRow("SELECT IFNULL(MAX(id),0) FROM object");
    check(merr, "max object id");
    // New objects take consecutive ids starting after the current maximum, which the later
    // statements rely on.
    const uint64_t firstId = maxRow[0].u64() + 1;
    // The seq_1_to_N table of the MariaDB sequence engine yields the numbers 1..N, so one
    // statement inserts all objects, each with a random uuid.
    exec("INSERT INTO object (id, uuid, status, type) SELECT ? + seq - 1, UNHEX(REPLACE(UUID(),'-','')), 'active', "
         "'url' FROM seq_1_to_" + std::to_string(objects),
         {firstId});
    // The rule is at position (id - firstId) mod rules: the object at firstId + 100 with 99 rules
    // gets position 1, i.e. ruleIds_[2].
    exec("INSERT INTO object_rule (objectId, ruleId) SELECT o.id, br.ruleId FROM object AS o "
         "JOIN bench_rule AS br ON br.pos = (o.id - ?) MOD ? WHERE o.id >= ?",
         {firstId, rules, firstId});
    // Event 1 is the creation, event 2 the assignment, then names, tags and
    // links; about 100 events a second, ending a day ago.
    const int64_t end = duvaza::tools::GetTimeUnix() - 86400;
    // Seconds covered at 100 events a second: 19800 objects times 50 events give 9900 seconds.
    const int64_t span = static_cast<int64_t>(objects * perObject / 100);
    // By seq, the kind is object for 1, rule for 2, then name, tags, url and extension cycling
    // with seq mod 4 from seq 4 on (seq 3 is also name); tags events are ADDED, the other later
    // ones CHANGED; every seventh event has a size. The date is start + ((seq - 1) * objects +
    // object index) DIV 100, so seq 1 of the first object falls on end - span and seq 50 of the
    // last object falls just before end; ORDER BY seq, id inserts the events in that same
    // interleaved order.
    exec("INSERT INTO object_event (uuid, objectId, personId, clientId, ruleId, type, event, size, version, "
         "metaValue, date) "
         "SELECT UNHEX(REPLACE(UUID(),'-','')), o.id, ?, NULL, IF(s.seq = 2, orl.ruleId, NULL), "
         "ELT(LEAST(s.seq, 3 + s.seq MOD 4), 'object', 'rule', 'name', 'tags', 'url', 'extension'), "
         "IF(s.seq <= 2, IF(s.seq = 1, 'CREATED', 'ADDED'), IF(s.seq MOD 4 = 1, 'ADDED', 'CHANGED')), "
         "IF(s.seq MOD 7 = 0, s.seq, NULL), NULL, "
         "IF(s.seq <= 2, NULL, CONCAT('bulk value ', o.id, '/', s.seq)), "
         "? + ((s.seq - 1) * ? + (o.id - ?)) DIV 100 "
         "FROM seq_1_to_" + std::to_string(perObject) + " AS s JOIN object AS o ON o.id >= ? "
         "JOIN object_rule AS orl ON orl.objectId = o.id ORDER BY s.seq, o.id",
         {writerId_, end - span, objects, firstId, firstId});
    // All bulk rows become visible together at this commit.
    check(tx->commit(), "commit");
    std::printf("fill by SQL: %llu objects over %llu rules, %llu events in the table, %.1f s\n",
                static_cast<unsigned long long>(objects), static_cast<unsigned long long>(rules),
                static_cast<unsigned long long>(eventCount()), msSince(start) / 1000);
    // Refreshes the table statistics after the bulk insert, outside the transaction, so the query
    // planner sees the new row counts.
    check(pool->execText("ANALYZE TABLE object, object_rule, object_event"), "analyze");
}

Cpu Bench::cpu() const {
    // cpuSeconds returns seconds, turned into milliseconds here.
    return {cpuSeconds(opt_.serverPid) * 1000, cpuSeconds(opt_.dbPid) * 1000, cpuSeconds(getpid()) * 1000};
}

// CPU milliseconds since before, divided by per.
std::string Bench::cpuText(const Cpu& before, double per, const char* unit) const {
    // Without either process id no CPU line is printed.
    if (opt_.serverPid <= 0 && opt_.dbPid <= 0) return "";
    const Cpu now = cpu();
    char out[200];
    // The leading newline and 48 spaces set the CPU figures on their own line below the label
    // column of report.
    std::snprintf(out, sizeof out, "\n%48sCPU per %s: server %.2f ms, database %.2f ms, client %.2f ms", "", unit,
                  (now.server - before.server) / per, (now.db - before.db) / per, (now.self - before.self) / per);
    return out;
}

Bench::Latency Bench::nothingNew(ProtocolClient& c, int rounds) {
    std::vector<double> ms;
    Cpu before;
    // The first 20 rounds warm up; CPU is sampled at round 20 so only the measured rounds count in
    // the CPU note.
    for (int i = 0; i < rounds + 20; ++i) {
        if (i == 20) before = cpu();
        const auto start = Clock::now();
        // Asking from quietSince_ to quietSince_ is a sync whose answer must be empty.
        auto [res, err] = c.request("sync", "EXEC", bj::object{{"syncDate", quietSince_}, {"syncDateNew", quietSince_}});
        const double t = msSince(start);
        check(err, "sync");
        if (text(res["result"]) != "EXEC_OK") die("sync: " + bj::serialize(res));
        const auto& p = res["payload"].as_object();
        // Anything in the answer means the database changed after quietSince_, and the figures
        // would no longer be for a nothing-new sync.
        if (!p.at("objectEvents").as_object().empty() || !p.at("rules").as_array().empty() ||
            !p.at("deletions").as_array().empty() || !p.at("people").as_array().empty())
            die("the quiet sync found something: " + bj::serialize(p).substr(0, 300));
        if (i >= 20) ms.push_back(t);  // the first ones warm up
    }
    cpuNote_ = cpuText(before, rounds, "sync");
    std::sort(ms.begin(), ms.end());
    // Index q times the count, capped at the last element: with 300 rounds the 0.99 quantile is
    // element 297.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.9), at(0.99)};
}

// Same warm-up and quantiles as nothingNew, timing both queries together from start to after the
// probe.
Bench::Latency Bench::floor(uint64_t personId, int rounds) {
    auto pool = duvaza::db::Con();
    std::vector<double> ms;
    for (int i = 0; i < rounds + 20; ++i) {
        const auto start = Clock::now();
        auto [rights, rerr] = pool->query(
            "SELECT r.id, r.uuid, r.name, re.rights FROM rule_effect AS re INNER JOIN rule AS r ON r.id = re.ruleId "
            "WHERE re.personId = ?",
            {personId});
        check(rerr, "floor: rights");
        auto [probe, perr] = pool->query("SELECT id FROM object_event WHERE date >= ? LIMIT 1", {quietSince_});
        check(perr, "floor: probe");
        const double t = msSince(start);
        // A person without rule rights or an event after quietSince_ would make this floor a
        // different question from the sync it is compared with.
        if (rights.empty() || !probe.empty()) die("floor: unexpected rows");
        if (i >= 20) ms.push_back(t);
    }
    // No CPU is sampled here, so an earlier note must not be printed with this report.
    cpuNote_.clear();
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.9), at(0.99)};
}

void Bench::report(const std::string& label, const Latency& l) {
    std::printf("%-46s median %.3f ms, p90 %.3f ms, p99 %.3f ms (%d rounds)%s\n", label.c_str(), l.median, l.p90,
                l.p99, opt_.rounds, cpuNote_.c_str());
    // The small-size and large-size nothing-new reports share labels, so the large ones replace
    // the small ones.
    results_[label] = l.median;
}

// A first sync (sync date 0) paging until the offset is nil, or until
// limit events have come; repeated, since the server keeps nothing of it.
void Bench::firstSync(ProtocolClient& c, const std::string& who, uint64_t limit) {
    std::vector<double> rates;
    std::string detail;
    // Runs at least once even with --repeat 0 or negative.
    for (int run = 0; run < std::max(1, opt_.repeat); ++run) {
        const Cpu before = cpu();
        const auto start = Clock::now();
        // The nil uuid as offset asks for the first page.
        std::string offset = Uuid{}.str();
        uint64_t events = 0, pages = 0, bytes = 0;
        double worst = 0;
        // One syncDateNew for all pages of a run keeps every page in the same time window.
        const int64_t dateNew = duvaza::tools::GetTimeUnix();
        while (events < limit) {
            const auto pageStart = Clock::now();
            // The envelope is built by hand and sent as text with the client's session key and
            // next transaction number, so each raw answer can be read and its size counted.
            bj::object req{
                {"sessionKey", c.sessionKey},
                {"transactionNr", c.nextTransactionNr++},
                {"requests",
                 bj::array{bj::object{{"ressource", "sync"},
                                      {"action", "EXEC"},
                                      {"payload", bj::object{{"syncDate", 0},
                                                             {"syncDateNew", dateNew},
                                                             {"objectEventUuidOffset", offset}}}}}}};
            check(c.sendText(bj::serialize(req)), "send");
            auto [answer, rerr] = c.readMessage();
            check(rerr, "read");
            bytes += answer.size();
            bj::value v = bj::parse(answer);
            const auto& r = v.at("responses").at(0);
            if (text(r.at("result")) != "EXEC_OK") die("page: " + answer.substr(0, 300));
            const auto& p = r.at("payload");
            // Events arrive grouped by object; the count adds up the lengths of all groups.
            for (const auto& kv : p.at("objectEvents").as_object()) events += kv.value().as_array().size();
            offset = text(p.at("objectEventUuidOffset"));
            ++pages;
            worst = std::max(worst, msSince(pageStart));
            // A nil offset in the answer means the last page; the limit is only checked before
            // each request, so the last page can go past it.
            if (offset == Uuid{}.str()) break;
        }
        const double s = msSince(start) / 1000;
        // Events per second of wall time over the whole run, all pages included.
        rates.push_back(events / s);
        char line[300];
        std::snprintf(line, sizeof line, "%llu events in %llu pages, %.2f s, %.1f MB, slowest page %.0f ms",
                      static_cast<unsigned long long>(events), static_cast<unsigned long long>(pages), s, bytes / 1e6,
                      worst);
        // Only the last run's detail is printed.
        detail = line + cpuText(before, static_cast<double>(pages), "page");
    }
    std::sort(rates.begin(), rates.end());
    // Index count / 2 of the sorted rates: the middle one of 3 runs, the upper middle one of 4.
    const double median = rates[rates.size() / 2], best = rates.back();
    std::printf("%-46s median %.0f events/s, best %.0f events/s (%zu runs; last: %s)\n", ("first sync, " + who).c_str(),
                median, best, rates.size(), detail.c_str());
    results_["first sync, " + who] = median;
}

// An administrator with its device, written as the setup assistant does.
void Bench::loginAdmin() {
    auto [tx, err] = duvaza::db::Con()->begin();
    check(err, "begin");
    // The person and its device are created in one transaction.
    auto [id, perr] = duvaza::person::Create_tx(*tx, "Bench", "Admin " + duvaza::tools::RandStringRunes(6), 1, 1);
    check(perr, "administrator");
    auto [deviceId, cerr] = duvaza::client::Create_tx(*tx, id, "bench admin", 1);
    check(cerr, "administrator device");
    // The new device's uuid and token are read inside the same transaction, before the commit.
    auto [row, rerr] = tx->queryRow("SELECT uuid, token FROM client WHERE id = ?", {deviceId});
    check(rerr, "administrator device");
    // Committed before connecting, so the server finds the device at login.
    check(tx->commit(), "commit");
    admin_ = connectClient();
    check(admin_->registerAndLogin(row[0].uuid(), row[1].str()), "administrator login");
}

// Measure-only path: a new administrator and new devices for the readers of a previous run; the
// writer is not needed since nothing is written.
void Bench::measureLarge() {
    loginAdmin();
    readerAll_ = device(personByName("ReaderAll"));
    readerTenth_ = device(personByName("ReaderTenth"));
    // E.g. at 12.7 s quietSince_ becomes 13 and the loop waits about 0.3 s, so the new devices are
    // dated before it.
    quietSince_ = duvaza::tools::GetTimeUnix() + 1;
    while (duvaza::tools::GetTimeUnix() < quietSince_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("--- %llu events ---\n", static_cast<unsigned long long>(eventCount()));
    measureLargeSize();
}

void Bench::measureLargeSize() {
    const Latency floorAll = floor(personByName("ReaderAll"), opt_.rounds);
    report("database floor, reader of all rules", floorAll);
    const Latency all = nothingNew(*readerAll_, opt_.rounds);
    report("nothing-new sync, reader of all rules", all);
    const Latency floorTenth = floor(personByName("ReaderTenth"), opt_.rounds);
    report("database floor, reader of 10 rules", floorTenth);
    const Latency tenth = nothingNew(*readerTenth_, opt_.rounds);
    report("nothing-new sync, reader of 10 rules", tenth);
    // No limit: this reader pages until the nil offset.
    firstSync(*readerTenth_, "reader of 10 rules (all its events)", UINT64_MAX);
    firstSync(*readerAll_, "reader of all rules (first 100,000)", opt_.readerEvents);

    std::printf("\ngoals\n");
    const struct {
        const char* who;
        double goal;
    } rates[] = {{"reader of all rules (first 100,000)", 100000}, {"reader of 10 rules (all its events)", 80000}};
    for (const auto& r : rates) {
        // The key must match the label firstSync built from the who strings passed above.
        const double rate = results_[std::string("first sync, ") + r.who];
        std::printf("  first sync >= %.0f events/s, %s: median %.0f events/s, ratio %.2f  %s\n", r.goal, r.who, rate,
                    rate / r.goal, rate >= r.goal ? "met" : "MISSED");
    }
    const struct {
        const char* who;
        Latency sync, floor;
    } quiet[] = {{"reader of all rules", all, floorAll}, {"reader of 10 rules", tenth, floorTenth}};
    for (const auto& q : quiet) {
        // Each nothing-new median is compared with the floor median of the same reader.
        const double ratio = q.sync.median / q.floor.median;
        std::printf("  nothing-new sync <= 2x database floor, %s: %.3f ms / %.3f ms = %.2f  %s\n", q.who,
                    q.sync.median, q.floor.median, ratio, ratio <= 2 ? "met" : "MISSED");
    }
}

int Bench::run() {
    // Opens the pool that duvaza::db::Con returns everywhere below.
    check(duvaza::db::Open(opt_.dbHost, opt_.dbPort, opt_.dbName, opt_.dbUser, opt_.dbPass), "database");
    if (opt_.measureOnly) {
        measureLarge();
        duvaza::db::Close();
        return 0;
    }
    loginAdmin();
    // The writer is made first so its id is available to createRules and fillBySql.
    writer_ = member("Writer", writerId_);
    readerAll_ = member("ReaderAll", readerAllId_);
    readerTenth_ = member("ReaderTenth", readerTenthId_);
    createRules();
    fillByRequests();

    // Nothing changes after this second.
    quietSince_ = duvaza::tools::GetTimeUnix() + 1;
    while (duvaza::tools::GetTimeUnix() < quietSince_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("\n--- %llu events ---\n", static_cast<unsigned long long>(eventCount()));
    // Measured with the small table, before fillBySql adds the bulk.
    const auto smallAll = nothingNew(*readerAll_, opt_.rounds);
    report("nothing-new sync, reader of all rules", smallAll);
    report("nothing-new sync, reader of 10 rules", nothingNew(*readerTenth_, opt_.rounds));
    // At the small size the table can hold fewer events than the limit, and then this sync ends at
    // the nil offset.
    firstSync(*readerAll_, "reader of all rules", opt_.readerEvents);

    std::printf("\n");
    fillBySql();
    std::printf("\n--- %llu events ---\n", static_cast<unsigned long long>(eventCount()));
    measureLargeSize();
    duvaza::db::Close();
    return 0;
}

// Each flag takes the following argument as its value; unknown flags and a missing value end the
// program.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value, so the loop does not read the value as a flag.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--db-host") o.dbHost = next();
        else if (a == "--db-port") o.dbPort = std::stoull(next());
        else if (a == "--db-name") o.dbName = next();
        else if (a == "--db-user") o.dbUser = next();
        else if (a == "--db-pass") o.dbPass = next();
        else if (a == "--port") o.port = static_cast<uint16_t>(std::stoul(next()));
        else if (a == "--small") o.smallEvents = std::stoull(next());
        else if (a == "--large") o.largeEvents = std::stoull(next());
        else if (a == "--rounds") o.rounds = std::stoi(next());
        else if (a == "--measure-only") o.measureOnly = true;
        else if (a == "--server-pid") o.serverPid = std::stoi(next());
        else if (a == "--db-pid") o.dbPid = std::stoi(next());
        else if (a == "--repeat") o.repeat = std::stoi(next());
        else die("unknown argument " + a);
    }
    // The environment variable replaces any --db-pass value.
    if (const char* pass = std::getenv("BENCH_DB_PASS")) o.dbPass = pass;
    if (o.port == 0) die("--port is required");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs, also into a file
    Bench bench(parse(argc, argv));
    // run returns 0; failures end the program inside check and die.
    return bench.run();
}
