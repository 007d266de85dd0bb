// The entry point: service wrapper, command line, start-up and stop.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assistent/assistent.h"
#include "certificate/certificate.h"
#include "cleanUp/cleanUp.h"
#include "client/session.h"
#include "config/config.h"
#include "db/db.h"
#include "db/upgrade/upgrade.h"
#include "handlers/routes.h"
#include "handlers/websocket.h"
#include "log/log.h"
#include "service/service.h"
#include "tools/files.h"
#include "tools/tools.h"
#include "web/http.h"
#include "web/static.h"

namespace duvaza {

namespace {

// Handed to config::SetAppVersion in main and printed in the interactive banner.
constexpr const char* appVersion = "0.10.0.473";
constexpr const char* syncApiVersion = "1";

// The arguments after the program name. main fills them before the service starts; execute parses
// them later on the worker thread.
std::vector<std::string> commandLine;

// The parsed flags. The default "config.json" is relative, so it resolves against the executable's
// folder that main makes the working directory.
struct Options {
    std::string config = "config.json";
    bool run = false;
};

// Prints the optional problem, then the help text, to stderr and ends the process with status 2.
// Callers rely on it never returning, so a bad flag needs no further handling.
void usage(const char* problem) {
    if (problem) std::fprintf(stderr, "%s\n", problem);
    std::fprintf(stderr,
                 "Usage of durida_rodede:\n"
                 "  -config string\n"
                 "        Overwrite default path for configuration file. (default \"config.json\")\n"
                 "  -run\n"
                 "        Run server inside shell, skip assistent.\n");
    // _exit does not flush stdio buffers, so stderr is flushed here first.
    std::fflush(stderr);
    _exit(2);
}

// Options start with one or two dashes; "-config path" and "-config=path",
// "-run" and "-run=false". Parsing stops at the first argument that is not
// an option or after "--".
Options parseOptions(const std::vector<std::string>& args) {
    // Example: {"--config=/x.json", "-run", "extra"} sets config to "/x.json" and run to true,
    // then stops at "extra". {"-run", "false"} gives run true and stops at "false", because only
    // the "=value" form gives -run a value.
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-", or any argument without a leading dash, ends parsing and leaves the rest
        // unread.
        if (a.size() < 2 || a[0] != '-') break;
        if (a == "--") break;
        // One or two dashes are equivalent, so "--run" and "-run" both give the name "run".
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        // A name left starting with '-' ("---x") or '=' ("-=x") is refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') usage(("bad flag syntax: " + a).c_str());
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits, so "-config=a=b" gives the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") usage(nullptr);
        if (name == "config") {
            if (!hasValue) {
                // Without "=", the next argument is taken as the path even when it starts with a
                // dash. A trailing "-config" with nothing after it is refused.
                if (i + 1 >= args.size()) usage("flag needs an argument: -config");
                value = args[++i];
            }
            o.config = value;
        } else if (name == "run") {
            if (!hasValue || value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                value == "True")
                o.run = true;
            else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                     value == "False")
                o.run = false;
            else
                usage(("invalid boolean value \"" + value + "\" for -run").c_str());
        } else {
            usage(("flag provided but not defined: -" + name).c_str());
        }
    }
    return o;
}

// Used only to pace the lines of the interactive banner.
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The service's callback object. Start puts the work on a detached thread and returns at once.
// Stop shuts down the cleaner, the web server and the database. attach must run before the service
// calls either one.
class Program : public service::Interface {
public:
    void attach(service::Service* svc, service::Logger* logger) {
        svc_ = svc;
        logger_ = logger;
    }

    Error Start() override {
        if (!interactive_) logger_->Info("Starting service");
        // When execute returns, because the server closed or a start-up step failed, exitPath
        // takes the process down.
        std::thread([this] {
            execute();
            exitPath();
        }).detach();
        return Error();
    }

    // The order is cleaner, then the web server with a one-second grace, then the database. In a
    // shell, Stop ends the process itself with status 0 and does not return.
    Error Stop() override {
        if (!interactive_) logger_->Info("Stopping service");
        cleanUp::Stop();
        web::Server* server = nullptr;
        {
            // The lock only covers reading the pointer, so webMx_ is not held during the shutdown,
            // which may take up to a second.
            std::lock_guard lock(webMx_);
            server = webServer_.get();
        }
        // Null when Stop comes before execute has created the server, for instance after an early
        // start-up failure.
        if (server) {
            log::Info(0, log::srcWww, "stopping");
            if (Error err = server->Shutdown(std::chrono::seconds(1))) logger_->Error(err.message());
        }
        if (db::Con()) {
            log::Info(0, log::srcDb, "closing");
            if (Error err = config::CloseDb()) logger_->Error(err.message());
        }
        if (interactive_) {
            std::fflush(nullptr);
            _exit(0);
        }
        return Error();
    }

private:
    // In a shell, Stop is called directly and ends the process. Under the service manager, a stop
    // is asked of svc_ instead.
    void exitPath() {
        if (interactive_) {
            if (Error err = Stop()) logger_->Error(err.message());
        } else if (Error err = svc_->RequestStop()) {
            logger_->Error(err.message());
        }
    }

    // Returns an empty Error when the path exists. A missing path without an error of its own gets
    // a message naming the directory's role. Every failure is logged here, so callers just return.
    Error checkDir(const std::string& path, const std::string& name) {
        auto [exists, err] = tools::Exists(path);
        if (exists) return Error();
        if (!err) err = Error(name + " directory '" + path + "' is not accessible");
        logger_->Error(err.message());
        return err;
    }

    // The order matters. The config path is set before the file is read, and the file is read
    // before the database opens. The database config comes before the version check and any
    // upgrade, and all of these come before forgetting old sessions, starting the cleaner and
    // serving. Any failure is logged and returns, which leads to exitPath.
    void execute() {
        Options opts = parseOptions(commandLine);
        config::SetFilePath(opts.config);

        if (interactive_) {
            std::printf("\n");
            std::fflush(stdout);
            sleepMs(100);
            std::printf("Duvaza Server v%s (sync API v%s)\n", appVersion, syncApiVersion);
            std::fflush(stdout);
            sleepMs(100);
            std::printf("Team file management, synchronised.\n");
            std::fflush(stdout);
            sleepMs(100);
            std::printf("%s\n\n", std::string(46, '#').c_str());
            std::fflush(stdout);
            sleepMs(200);
            // Without -run, the interactive assistant runs first. If it returns false, start-up
            // ends here.
            if (!opts.run && !assistent::Start(svc_)) return;
            std::printf(" -> Server is now running...\n");
            std::fflush(stdout);
        }

        // Each failure is wrapped with what was being done, logged through the service logger, and
        // ends start-up.
        if (Error err = config::ReadFromFile()) return logger_->Error(wrap("failed to read configuration file", err).message());
        if (Error err = config::OpenDb()) return logger_->Error(wrap("could not open database connection", err).message());
        if (Error err = config::ReadFromDb())
            return logger_->Error(wrap("failed to read configuration from database", err).message());
        // A certificate is checked or created only when the configuration asks for a self-signed
        // one.
        if (config::File.WebServer.SelfSigned) {
            if (Error err = certificate::CheckCreate())
                return logger_->Error(wrap("failed to to check/create server certificate", err).message());
        }
        if (checkDir(config::File.Paths.Files, "file")) return;
        if (checkDir(config::File.Paths.Thumbnails, "thumbnail")) return;
        if (checkDir(config::File.Paths.Temp, "temporary")) return;
        if (Error err = config::ProcessCertificate()) return logger_->Error(err.message());

        // The database keeps its schema version under "appVersion". When it differs from the
        // application's shortened version, upgrade::Start steps it forward, and a failed upgrade
        // stops start-up.
        std::string cut = config::GetAppVersionCut(), dbVersion = config::GetString("appVersion");
        if (cut != dbVersion) {
            log::Info(0, log::srcApp,
                      "version discrepancy found (app: " + cut + ", DB: " + dbVersion + "), attempting upgrade");
            if (Error err = upgrade::Start()) return logger_->Error(err.message());
        }
        // Sessions of an earlier run of this process ended with it.
        if (Error err = client::ForgetOwnSessions()) return logger_->Error(err.message());

        // The cleaner runs on its own thread beside the web server; Stop calls cleanUp::Stop to
        // end it.
        std::thread([] { cleanUp::Start(); }).detach();

        // Used only for the log line; a port of 443 gives ":443".
        std::string address = ":" + std::to_string(config::File.WebServer.Port);
        log::Info(0, log::srcWww, "started listenting on '" + address + "'");

        handlers::StartWebsocketHub();

        // The request paths and their handlers; the server also gets the static files of the "www"
        // folder below the working directory.
        std::map<std::string, web::Handler> routes = {{"/ws", handlers::Websocket},
                                                      {"/download", handlers::Download},
                                                      {"/thumbs", handlers::DownloadThumb},
                                                      {"/upload", handlers::Upload},
                                                      {"/healthz", handlers::Healthz},
                                                      {"/metrics", handlers::Metrics}};
        web::ServerOptions options;
        options.port = static_cast<uint16_t>(config::File.WebServer.Port);
        const config::LimitsConfig limits = config::EffectiveLimits();
        options.maxConnections = limits.MaxConnections;
        options.maxConnectionsPerAddress = limits.MaxConnectionsPerAddress;
        options.proxyFrom = config::File.WebServer.ProxyFrom;
        options.warn = [](const std::string& message) { log::Warning(0, log::srcWww, message); };
        {
            // The server is created under webMx_, so Stop on another thread sees either no server
            // or a complete one.
            std::lock_guard lock(webMx_);
            webServer_ = std::make_unique<web::Server>(options, std::move(routes), web::staticFiles("www"));
        }
        // Blocks while the server runs. A result with the message "server closed" is not logged as
        // an error.
        Error err = webServer_->ListenAndServeTLS(config::File.WebServer.Cert, config::File.WebServer.Key);
        if (err && err.message() != "server closed") logger_->Error(err.message());
    }

    service::Service* svc_ = nullptr;
    service::Logger* logger_ = nullptr;
    // Fixed at construction. It decides whether start and stop are logged, whether the banner and
    // assistant run, and whether Stop ends the process.
    const bool interactive_ = service::Interactive();
    // Guards webServer_ between execute's thread and the thread that calls Stop.
    std::mutex webMx_;
    std::unique_ptr<web::Server> webServer_;
};

// The folder of the running executable becomes the working directory, so
// that every relative path is relative to it.
Error enterExecutableFolder() {
    std::error_code ec;
    // On Linux, /proc/self/exe is a symbolic link to the running executable, so its parent is the
    // executable's folder.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("cannot find the executable's path: " + ec.message());
    std::filesystem::current_path(exe.parent_path(), ec);
    if (ec) return Error("cannot change to the executable's folder: " + ec.message());
    return Error();
}

// Every client holds a connection: allow as many open files as the hard
// limit permits.
void raiseOpenFilesLimit() {
    struct rlimit rl;
    // The soft limit is raised to the hard limit, and only when it is below it.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// A sync answer builds and writes a few MiB at a time. Left to itself, the
// allocator takes such blocks fresh from the system and gives them back at
// once, and every page of them is faulted in again on the next request.
// Blocks up to 32 MiB come from the heap instead and stay for reuse.
void keepLargeBlocks() {
    // 32 << 20 is 32 MiB. Blocks below it come from the heap, and free memory at the heap's top
    // goes back to the system only once it exceeds 64 MiB. In glibc, setting these thresholds
    // explicitly also turns off their automatic adjustment.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace

// The time scale is checked before anything else. Then the versions and start time go into config,
// the database library is set up, and the limits are adjusted. All of this happens before the
// service is created.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) commandLine.emplace_back(argv[i]);
    // Refused like a bad flag: a server that silently ran its waits at
    // another length than asked for would mislead whoever set it.
    if (Error err = tools::InitTimeScale()) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 2;
    }
    // Reported on stderr whenever the time scale differs from 1.
    if (tools::TimeScale() != 1)
        std::fprintf(stderr, "note: %s=%g, the waits of the protocol are shortened\n", tools::timeScaleVariable,
                     tools::TimeScale());
    config::SetAppVersion(appVersion);
    config::SetSyncVersion(syncApiVersion);
    config::SetRunningTime();
    db::LibraryInit();
    raiseOpenFilesLimit();
    keepLargeBlocks();
    service::BlockStopSignals();

    // main ends with _exit rather than returning, so program and svc are never destroyed while
    // detached threads may still use them.
    Program program;
    auto [svc, err] = service::Service::Create(
        {"durida_rodede", "Duvaza Server", "Synchronization service for Duvaza file management system"}, &program);
    // A failure to create the service or its logger is printed to stdout and ends with status 0.
    if (err) {
        std::printf("service could not be created, error: %s\n", err.message().c_str());
        return 0;
    }
    auto [logger, lerr] = svc->GetLogger();
    if (lerr) {
        std::printf("service logger could not be created, error: %s\n", lerr.message().c_str());
        return 0;
    }
    // Start and Stop use the logger, and exitPath uses svc_, so both are attached before Run.
    program.attach(svc.get(), logger);
    // This comes after the logger exists, so its failure can be logged, and before Run, so every
    // relative path resolves against the executable's folder.
    if (Error e = enterExecutableFolder()) {
        logger->Error(e.message());
        return 0;
    }
    // Run blocks until the service ends. Stdio is then flushed by hand, because _exit neither
    // flushes it nor runs static destructors.
    if (Error e = svc->Run()) logger->Error(e.message());
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace duvaza

// The global main only forwards to duvaza::main, since main has to be at global scope.
int main(int argc, char** argv) { return duvaza::main(argc, argv); }
