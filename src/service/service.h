#pragma once
// The wrapper between the program and the host's service manager (systemd):
// run with signal handling, interactive detection, a logger, and the
// operations that register, start, stop and query the system service.
#include <memory>
#include <string>

#include "types/error.h"

namespace duvaza::service {

struct Config {
    std::string name;
    std::string displayName;
    std::string description;
};

// What the wrapper drives.
class Interface {
public:
    virtual ~Interface() = default;
    virtual Error Start() = 0;
    virtual Error Stop() = 0;
};

// Interactive: standard error with "E: ", "W: ", "I: " and the time of day;
// as a service: the system log under the service name.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void Error(const std::string& line) = 0;
    virtual void Warning(const std::string& line) = 0;
    virtual void Info(const std::string& line) = 0;
};

enum class Status { unknown, running, stopped };

class Service {
public:
    static Res<std::unique_ptr<Service>> Create(Config config, Interface* program);

    Res<Logger*> GetLogger();
    // Calls Start, waits for SIGINT or SIGTERM, calls Stop, returns.
    duvaza::Error Run();

    // The system service. Each fails where systemd does not run, and all but
    // Install fail while the service is not installed.
    //
    // Install writes the unit file (the executable without arguments, run
    // from its folder, restarted on failure) and enables it.
    duvaza::Error Install();
    // Disables the service and removes its unit file.
    duvaza::Error Uninstall();
    duvaza::Error StartInstalled();
    // Asks the service manager to stop the installed service and waits for it.
    duvaza::Error StopInstalled();
    Res<Status> GetStatus();

    // The way out of a service run: asks the service manager to stop this
    // process's service without waiting; its terminate signal then ends Run.
    // When the manager does not run this process, the terminate signal is
    // raised here, so Run still returns.
    duvaza::Error RequestStop();

    const Config& config() const { return config_; }

private:
    Service(Config config, Interface* program) : config_(std::move(config)), program_(program) {}
    std::string unitName() const { return config_.name + ".service"; }
    std::string unitPath() const;
    duvaza::Error requireInstalled() const;

    Config config_;
    Interface* program_;
    std::unique_ptr<Logger> logger_;
};

// True when systemd manages this host (/run/systemd/system exists).
bool SystemdRunning();

// True unless the service manager started this process: its parent is not
// the init process, or there is no service manager at all.
bool Interactive();

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so that Run can wait for them.
void BlockStopSignals();

// The unit file text for an executable; empty when the path cannot be
// written into a unit file (it holds a line break).
std::string UnitFileText(const Config& config, const std::string& executable);

}  // namespace duvaza::service
