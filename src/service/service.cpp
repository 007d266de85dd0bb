#include "service/service.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace duvaza::service {

namespace {

class ConsoleLogger : public Logger {
public:
    void Error(const std::string& line) override { write("E: ", line); }
    void Warning(const std::string& line) override { write("W: ", line); }
    void Info(const std::string& line) override { write("I: ", line); }

private:
    void write(const char* prefix, const std::string& line) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
        std::lock_guard lock(mx_);
        std::fprintf(stderr, "%s%s %s\n", prefix, stamp, line.c_str());
        std::fflush(stderr);
    }
    std::mutex mx_;
};

class SyslogLogger : public Logger {
public:
    explicit SyslogLogger(const std::string& name) : ident_(name) { openlog(ident_.c_str(), LOG_PID, LOG_DAEMON); }
    void Error(const std::string& line) override { syslog(LOG_ERR, "%s", line.c_str()); }
    void Warning(const std::string& line) override { syslog(LOG_WARNING, "%s", line.c_str()); }
    void Info(const std::string& line) override { syslog(LOG_INFO, "%s", line.c_str()); }

private:
    std::string ident_;  // openlog keeps the pointer
};

}  // namespace

bool Interactive() { return getppid() != 1; }

void BlockStopSignals() {
    // A shell may have started us with these ignored; ignored signals never
    // reach sigwait.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Res<std::unique_ptr<Service>> Service::Create(Config config, Interface* program) {
    if (config.name.empty()) return {nullptr, duvaza::Error("no name set for the service")};
    if (!program) return {nullptr, duvaza::Error("no program to run")};
    return {std::unique_ptr<Service>(new Service(std::move(config), program)), duvaza::Error()};
}

Res<Logger*> Service::GetLogger() {
    if (!logger_) {
        if (Interactive()) logger_ = std::make_unique<ConsoleLogger>();
        else logger_ = std::make_unique<SyslogLogger>(config_.name);
    }
    return {logger_.get(), duvaza::Error()};
}

duvaza::Error Service::Run() {
    BlockStopSignals();
    if (duvaza::Error err = program_->Start()) return err;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    return program_->Stop();
}

duvaza::Error Service::StopInstalled() {
    // Asks systemd to stop the unit; as the unit's own process this simply
    // leads to the terminate signal that Run waits for.
    std::string cmd = "systemctl stop " + config_.name + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
        // No service manager took the request: end the wait in Run ourselves.
        kill(getpid(), SIGTERM);
        return duvaza::Error("failed to stop service '" + config_.name + "'");
    }
    return duvaza::Error();
}

}  // namespace duvaza::service
