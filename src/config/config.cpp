/*
 * Holds the configuration of the process. File holds the decoded config file. Under access_mx sit
 * the version strings, the start time, the certificate fingerprint and two typed stores of
 * settings from the config table. ReadFromFile decodes the JSON into File, and OpenDb, CloseDb and
 * TestDb use File.Database. ReadFromDb gives every known setting its default, then loads the
 * table's values and applies the log levels. The _tx setters update a config row and the store,
 * either at once or after the commit. Getters return copies taken under the lock.
 */
#include "config/config.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "log/log.h"
#include "tools/syserr.h"
#include "tools/tools.h"
#include "types/json.h"
#include "web/address.h"

namespace duvaza::config {

ConfigFile File;

namespace {

std::mutex access_mx;

std::string filePath = "config.json";
std::string appVersion;
std::string appVersionCut;
std::string syncVersion;
int64_t runningSince = 0;
std::string fingerprint;
std::map<std::string, std::string> storeString;
std::map<std::string, uint64_t> storeUint64;

// Only these names exist in the stores; ReadFromDb ignores rows with other names, and the setters
// reject them.
const char* const stringNames[] = {"appVersion", "serverTitle"};
const char* const uint64Names[] = {"cleanLogDays",         "cleanObjectsDeletedDays", "cleanObjectsVersionCount",
                                   "logLevelApp",          "logLevelAuth",            "logLevelDb",
                                   "logLevelSync",         "logLevelWww",             "syncCheckIntervalSeconds",
                                   "wwwUploadLimitMb"};

// Applies the five level values; the caller holds access_mx.
void resetLogLevelsLocked() {
    // A level missing from the store counts as 0.
    auto level = [](const char* name) {
        auto it = storeUint64.find(name);
        return it == storeUint64.end() ? uint64_t{0} : it->second;
    };
    log::SetLevel(log::srcApp, level("logLevelApp"));
    log::SetLevel(log::srcAuth, level("logLevelAuth"));
    log::SetLevel(log::srcDb, level("logLevelDb"));
    log::SetLevel(log::srcSync, level("logLevelSync"));
    log::SetLevel(log::srcWww, level("logLevelWww"));
}

// Accepts only decimal digits that fill the whole text. Example: "12" gives 12; "", "12x", " 12"
// and "-1" are invalid syntax; "99999999999999999999" is out of range.
Error parseUint(const std::string& text, uint64_t& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc::result_out_of_range) return Error("parsing \"" + text + "\": value out of range");
    if (ec != std::errc() || p != text.data() + text.size() || text.empty())
        return Error("parsing \"" + text + "\": invalid syntax");
    return Error();
}

}  // namespace

void SetFilePath(const std::string& path) {
    std::lock_guard lock(access_mx);
    filePath = path;
}

std::string GetFilePath() {
    std::lock_guard lock(access_mx);
    return filePath;
}

void SetAppVersion(const std::string& version) {
    static const std::regex trailing(R"(\.\d+\.\d+$)");
    std::lock_guard lock(access_mx);
    appVersion = version;
    appVersionCut = std::regex_replace(version, trailing, "");
}

void SetSyncVersion(const std::string& version) {
    std::lock_guard lock(access_mx);
    syncVersion = version;
}

void SetRunningTime() {
    std::lock_guard lock(access_mx);
    runningSince = tools::GetTimeUnix();
}

std::string GetAppVersion() {
    std::lock_guard lock(access_mx);
    return appVersion;
}

std::string GetAppVersionCut() {
    std::lock_guard lock(access_mx);
    return appVersionCut;
}

std::string GetSyncVersion() {
    std::lock_guard lock(access_mx);
    return syncVersion;
}

int64_t GetRunningSince() {
    std::lock_guard lock(access_mx);
    return runningSince;
}

std::string GetFingerprint() {
    std::lock_guard lock(access_mx);
    return fingerprint;
}

// An unknown name is logged and gives "", the same as a known setting whose value is empty.
std::string GetString(const std::string& name) {
    std::lock_guard lock(access_mx);
    auto it = storeString.find(name);
    if (it != storeString.end()) return it->second;
    log::Error(0, log::srcApp, "configuration store get error", Error("string value '" + name + "' does not exist"));
    return "";
}

// An unknown name is logged and gives 0, the same as a known setting whose value is 0.
uint64_t GetUint64(const std::string& name) {
    std::lock_guard lock(access_mx);
    auto it = storeUint64.find(name);
    if (it != storeUint64.end()) return it->second;
    log::Error(0, log::srcApp, "configuration store get error", Error("uint64 value '" + name + "' does not exist"));
    return 0;
}

std::map<std::string, std::string> GetStoreString() {
    std::lock_guard lock(access_mx);
    return storeString;
}

std::map<std::string, uint64_t> GetStoreUint64() {
    std::lock_guard lock(access_mx);
    return storeUint64;
}

// The string store is checked first; the two name lists share no names.
Res<std::string> GetStoreType(const std::string& name) {
    std::lock_guard lock(access_mx);
    if (storeString.count(name)) return {"string", Error()};
    if (storeUint64.count(name)) return {"uint64", Error()};
    return {"", Error("unknown configuration value name")};
}

namespace {

// now changes the store as soon as the row is updated, so readers see the value before the commit;
// onCommit changes it only in a callback that runs once the transaction commits.
enum class Apply { now, onCommit };

// Writes the row of a setting of the store; kind names the store in the error.
template <class T>
Error set_tx(db::Tx& tx, std::map<std::string, T>& store, const char* kind, const std::string& name, T value,
             const std::string& text, Apply when) {
    {
        std::lock_guard lock(access_mx);
        if (!store.count(name))
            return Error("configuration " + std::string(kind) + " value '" + name + "' does not exist");
    }
    // Without the lock: the statement may wait for the row (up to the lock
    // wait timeout), and every reader of a setting would wait with it.
    if (auto [r, err] = tx.exec("UPDATE config SET value = ? WHERE name = ?", {text, name}); err) return err;
    if (when == Apply::now) {
        std::lock_guard lock(access_mx);
        store[name] = std::move(value);
    } else {
        // Captures the store by reference and the name and value by copy, because the callback
        // runs after this call has returned.
        tx.onCommit([&store, name, value] {
            std::lock_guard commitLock(access_mx);
            store[name] = value;
        });
    }
    return Error();
}

}  // namespace

Error SetString_tx(db::Tx& tx, const std::string& name, const std::string& value) {
    return set_tx(tx, storeString, "string", name, value, value, Apply::now);
}

Error SetUint64_tx(db::Tx& tx, const std::string& name, uint64_t value) {
    return set_tx(tx, storeUint64, "uint64", name, value, std::to_string(value), Apply::now);
}

Error SetStringOnCommit_tx(db::Tx& tx, const std::string& name, const std::string& value) {
    return set_tx(tx, storeString, "string", name, value, value, Apply::onCommit);
}

Error SetUint64OnCommit_tx(db::Tx& tx, const std::string& name, uint64_t value) {
    return set_tx(tx, storeUint64, "uint64", name, value, std::to_string(value), Apply::onCommit);
}

namespace {

namespace bj = boost::json;

// The "hosts" list of the Database section, when it is there: objects of
// a "host" and an optional "port", in the order the servers are tried.
Error readHosts(types::Reader& section, std::vector<db::Endpoint>& out) {
    // A missing or null "hosts" leaves out unchanged, and the single host and port are used
    // instead.
    const bj::value* list = section.find("hosts");
    if (!list || list->is_null()) return Error();
    if (section.has("host") || section.has("port"))
        return Error("database: give either \"host\" and \"port\" or \"hosts\", not both");
    if (!list->is_array() || list->as_array().empty())
        return Error("database: \"hosts\" must be a list of one or more {\"host\", \"port\"} objects");
    for (const bj::value& item : list->as_array()) {
        // Entries are numbered from 1 in messages, counted from those already accepted.
        const std::string which = "database: entry " + std::to_string(out.size() + 1) + " of \"hosts\"";
        if (!item.is_object()) return Error(which + " is not an object");
        auto [r, err] = types::Reader::of(&item);
        if (err) return wrap(which, err);
        db::Endpoint e{r.str("host"), r.u64("port")};
        if (r.error()) return wrap(which, r.error());
        if (e.host.empty()) return Error(which + " has no host");
        // Only ports above 65535 are rejected here.
        if (e.port > 65535) return Error(which + " has port " + std::to_string(e.port) + ", beyond 65535");
        out.push_back(std::move(e));
    }
    return Error();
}

// A list of IP addresses of the WebServer section, when it is there.
Error readAddresses(types::Reader& section, const char* key, std::vector<std::string>& out) {
    const bj::value* list = section.find(key);
    if (!list || list->is_null()) return Error();
    // The list replaces out only when every address is accepted.
    std::vector<std::string> addresses = section.strList(key);
    if (section.error()) return section.error();
    for (const auto& a : addresses)
        if (!web::CanonicalAddress(a))
            return Error("webServer: \"" + a + "\" of \"" + std::string(key) + "\" is no IP address");
    out = std::move(addresses);
    return Error();
}

}  // namespace

db::Options DatabaseConfig::options() const { return db::Options{Host, Port, Name, User, Pass, Hosts}; }

Error DecodeFile(std::string_view content, ConfigFile& out) {
    auto [doc, perr] = types::parseJson(content);
    if (perr) return perr;
    auto [root, rerr] = types::Reader::of(&doc);
    if (rerr) return rerr;
    ConfigFile c;
    // The field reads below don't return early; each section's Reader error is checked after all
    // sections are read.
    types::Reader d = root.object("Database");
    c.Database.Host = d.str("host");
    c.Database.Port = d.u64("port");
    c.Database.Name = d.str("name");
    c.Database.User = d.str("user");
    c.Database.Pass = d.str("pass");
    if (Error err = readHosts(d, c.Database.Hosts)) return err;
    types::Reader p = root.object("Paths");
    c.Paths.Files = p.str("files");
    c.Paths.Temp = p.str("temp");
    c.Paths.Thumbnails = p.str("thumbnails");
    types::Reader w = root.object("WebServer");
    c.WebServer.Cert = w.str("cert");
    c.WebServer.Hostname = w.str("hostname");
    c.WebServer.Key = w.str("key");
    c.WebServer.Port = w.u64("port");
    c.WebServer.SelfSigned = w.boolean("selfSigned");
    if (Error err = readAddresses(w, "metricsAllow", c.WebServer.MetricsAllow)) return err;
    if (Error err = readAddresses(w, "proxyFrom", c.WebServer.ProxyFrom)) return err;
    c.WebServer.ProcessName = w.str("processName");
    if (c.WebServer.ProcessName.size() > 255) return Error("webServer: \"processName\" is longer than 255 characters");
    types::Reader l = root.object("Limits");
    c.Limits.MaxConnections = l.u64("maxConnections");
    c.Limits.MaxConnectionsPerAddress = l.u64("maxConnectionsPerAddress");
    c.Limits.MaxMessageBytes = l.u64("maxMessageBytes");
    c.Limits.MaxTransactionRequests = l.u64("maxTransactionRequests");
    c.Limits.LoginTimeoutSeconds = l.u64("loginTimeoutSeconds");
    for (const types::Reader* r : {&root, &d, &p, &w, &l})
        if (r->error()) return r->error();
    // out is replaced only after the whole file decoded, so a failed decode leaves the earlier
    // configuration in place.
    out = std::move(c);
    return Error();
}

// At least 1, so AliveSeconds is never below 5.
uint64_t SyncCheckIntervalSeconds() { return std::max<uint64_t>(GetUint64("syncCheckIntervalSeconds"), 1); }

std::string ProcessName() {
    // The configured name wins; otherwise the name is the host name, a colon and the web port, for
    // example "name:443".
    if (!File.WebServer.ProcessName.empty()) return File.WebServer.ProcessName;
    // Asked once: every login records the name.
    static const std::string host = [] {
        char name[256] = {};
        // Passing one byte less than the buffer keeps the zeroed last byte as a terminator, even
        // when the name is cut.
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string("localhost");
        return std::string(name);
    }();
    return host + ":" + std::to_string(File.WebServer.Port);
}

LimitsConfig EffectiveLimits() {
    LimitsConfig l = File.Limits;
    if (l.MaxConnections == 0) {
        rlimit files{};
        // Example: a soft limit of 1024 files gives 960 connections. A limit that can't be read or
        // is unlimited counts as 1024, and 128 or less gives 64.
        uint64_t open = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 1024;
        l.MaxConnections = open > 128 ? open - 64 : 64;
    }
    if (l.MaxConnectionsPerAddress == 0) l.MaxConnectionsPerAddress = 1000;
    // 64 MiB.
    if (l.MaxMessageBytes == 0) l.MaxMessageBytes = 64ull << 20;
    if (l.MaxTransactionRequests == 0) l.MaxTransactionRequests = 10000;
    if (l.LoginTimeoutSeconds == 0) l.LoginTimeoutSeconds = 30;
    return l;
}

Error ReadFromFile() {
    std::string path = GetFilePath();
    std::ifstream in(path, std::ios::binary);
    if (!in) return tools::sysError("open", path, errno);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return tools::sysError("read", path, errno);
    // Removes a UTF-8 byte-order mark before decoding.
    return DecodeFile(tools::RemoveUtf8Bom(ss.str()), File);
}

Error OpenDb() {
    const auto& d = File.Database;
    if (Error err = db::Open(d.options())) return err;
    if (Error err = db::Con()->ping()) return err;
    // The server that answered, of several.
    const std::string server = d.Hosts.empty() ? d.Host + ":" + std::to_string(d.Port)
                                               : db::describe(db::Con()->stats().current);
    log::Info(0, log::srcDb, "opened '" + server + "/" + d.Name + "'");
    return Error();
}

Error CloseDb() {
    log::Stop();
    return db::Close();
}

// Reads the file, opens the database, runs a probe query and always closes again. Only a failure
// to read or open is an error, and the result tells whether the object table answered.
Res<bool> TestDb() {
    if (Error err = ReadFromFile()) return {false, err};
    if (Error err = OpenDb()) {
        CloseDb();
        return {false, err};
    }
    auto [row, err] = db::Con()->queryRow("SELECT COUNT(*) FROM object");
    CloseDb();
    return {!err, Error()};
}

Error ReadFromDb() {
    std::lock_guard lock(access_mx);
    storeString.clear();
    storeUint64.clear();
    // Every known name gets its default first, so the getters find it even when the table has no
    // row for it.
    for (const char* n : stringNames) storeString[n] = "";
    for (const char* n : uint64Names) storeUint64[n] = 0;

    auto pool = db::Con();
    if (!pool) return Error("database is not open");
    auto [rows, err] = pool->query("SELECT name, value FROM config");
    if (err) return err;
    for (const auto& row : rows) {
        std::string name = row[0].str();
        std::string value = row[1].str();
        if (auto it = storeString.find(name); it != storeString.end()) {
            it->second = value;
        } else if (auto it2 = storeUint64.find(name); it2 != storeUint64.end()) {
            uint64_t v = 0;
            // A value that isn't a plain number ends the read with an error; values read before it
            // stay in the stores, and the log levels are not applied.
            if (Error perr = parseUint(value, v)) return perr;
            it2->second = v;
        }
    }
    // Lower bounds of 2 versions and 1 second, applied after the table's values.
    if (storeUint64["cleanObjectsVersionCount"] < 2) storeUint64["cleanObjectsVersionCount"] = 2;
    if (storeUint64["syncCheckIntervalSeconds"] == 0) storeUint64["syncCheckIntervalSeconds"] = 1;
    resetLogLevelsLocked();
    return Error();
}

void ResetLogLevels() {
    std::lock_guard lock(access_mx);
    resetLogLevelsLocked();
}

Error ProcessCertificate() {
    // The certificate file is read while access_mx is held, so every getter waits until the
    // fingerprint is computed.
    std::lock_guard lock(access_mx);
    auto [fp, err] = CertificateFingerprint(File.WebServer.Cert);
    if (err) return err;
    fingerprint = fp;
    return Error();
}

}  // namespace duvaza::config
