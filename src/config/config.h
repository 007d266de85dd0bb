#pragma once
// The configuration file (File), the run-time settings of the config table
// kept in two stores, and the values the process sets itself.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/db.h"
#include "types/error.h"

namespace duvaza::config {

// The database: one server by "host" and "port", or several (the nodes of
// a cluster) by "hosts", a list of {"host": ..., "port": ...} objects tried
// in their order; a file gives one way or the other.
struct DatabaseConfig {
    std::string Host;
    uint64_t Port = 0;
    std::vector<db::Endpoint> Hosts;  // empty: Host and Port
    std::string Name;
    std::string User;
    std::string Pass;

    db::Options options() const;
};

struct PathsConfig {
    std::string Files;
    std::string Temp;
    std::string Thumbnails;
};

struct WebServerConfig {
    std::string Cert;
    std::string Hostname;
    std::string Key;
    uint64_t Port = 0;
    bool SelfSigned = false;
    // The peers that may read /metrics ("metricsAllow"): IP addresses.
    std::vector<std::string> MetricsAllow = {"127.0.0.1", "::1"};
    // The load balancers that may put a PROXY protocol header (version 2)
    // before a connection's bytes to name the client ("proxyFrom"): IP
    // addresses; none by default.
    std::vector<std::string> ProxyFrom;
    // The name this process goes by among the processes that share the
    // database ("processName"); empty: see ProcessName().
    std::string ProcessName;
};

// The name of this process among those sharing the database, the same
// after a restart: the file's "processName", else the host's name and the
// port ("host:8443"). At most 255 characters (checked by DecodeFile).
std::string ProcessName();

// Bounds on what peers may make the server hold; 0 (or absent) in the file
// takes the default.
struct LimitsConfig {
    uint64_t MaxConnections = 0;            // default: the open-files limit less 64
    uint64_t MaxConnectionsPerAddress = 0;  // default 1,000 (an IPv6 /64 counts as one address)
    uint64_t MaxMessageBytes = 0;           // default 64 MiB, a WebSocket message after login
    uint64_t MaxTransactionRequests = 0;    // default 10,000 requests in one transaction after login
    uint64_t LoginTimeoutSeconds = 0;       // default 30: a WebSocket connection without login is closed then
};

struct ConfigFile {
    DatabaseConfig Database;
    PathsConfig Paths;
    WebServerConfig WebServer;
    LimitsConfig Limits;
};

// The limits with their defaults filled in.
LimitsConfig EffectiveLimits();

// Filled by ReadFromFile during start-up, read without a lock afterwards.
extern ConfigFile File;

void SetFilePath(const std::string& path);
std::string GetFilePath();
void SetAppVersion(const std::string& version);
void SetSyncVersion(const std::string& version);
void SetRunningTime();

std::string GetAppVersion();
std::string GetAppVersionCut();
std::string GetSyncVersion();
int64_t GetRunningSince();
std::string GetFingerprint();

// "syncCheckIntervalSeconds", at least 1 (a request may store 0).
uint64_t SyncCheckIntervalSeconds();

// Unknown names give "" or 0 and an error entry in the log.
std::string GetString(const std::string& name);
uint64_t GetUint64(const std::string& name);
std::map<std::string, std::string> GetStoreString();
std::map<std::string, uint64_t> GetStoreUint64();
// "string", "uint64" or the error "unknown configuration value name".
Res<std::string> GetStoreType(const std::string& name);

// Write the setting's row in tx and change the in-memory value at once,
// whether or not tx commits: for start-up work such as the upgrade, where a
// failed commit ends the start.
Error SetString_tx(db::Tx& tx, const std::string& name, const std::string& value);
Error SetUint64_tx(db::Tx& tx, const std::string& name, uint64_t value);
// Write the setting's row in tx; the in-memory value changes only when tx
// commits (a request's change).
Error SetStringOnCommit_tx(db::Tx& tx, const std::string& name, const std::string& value);
Error SetUint64OnCommit_tx(db::Tx& tx, const std::string& name, uint64_t value);

Error ReadFromFile();
// Parses configuration file content (BOM already removed or not) into out.
Error DecodeFile(std::string_view content, ConfigFile& out);
Error OpenDb();
// Writes every log entry made so far (log::Stop), then closes the pool
// (db::Close).
Error CloseDb();
// (schema ready, error); opens and closes the database itself.
Res<bool> TestDb();
Error ReadFromDb();
void ResetLogLevels();
Error ProcessCertificate();

// SHA-256 of the DER of the first PEM block of a certificate file.
Res<std::string> CertificateFingerprint(const std::string& certFile);

}  // namespace duvaza::config
