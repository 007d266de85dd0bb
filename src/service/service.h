#pragma once
// The wrapper between the program and the host's service manager: run with
// signal handling, interactive detection and a logger. Interactive means
// that the parent process is not the init process.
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
    // Asks the service manager to stop the installed service.
    duvaza::Error StopInstalled();

    const Config& config() const { return config_; }

private:
    Service(Config config, Interface* program) : config_(std::move(config)), program_(program) {}
    Config config_;
    Interface* program_;
    std::unique_ptr<Logger> logger_;
};

bool Interactive();

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so that Run can wait for them.
void BlockStopSignals();

}  // namespace duvaza::service
