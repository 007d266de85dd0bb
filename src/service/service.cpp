/*
 * Runs the program as a systemd service and manages its unit file, which it installs, uninstalls,
 * starts, stops and queries through systemctl. systemctl is spawned without a shell, and its
 * output is collected. Run blocks SIGINT and SIGTERM, starts the program, waits for one of those
 * signals and then stops the program. RequestStop asks systemd to stop the unit when this process
 * runs as it; otherwise, or when that request fails, it sends SIGTERM to itself to end that wait.
 * Each command on an installed unit first checks that systemd runs and that the unit file exists
 * under /etc/systemd/system.
 */
#include "service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tools/syserr.h"

// Passed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace duvaza::service {

namespace {

constexpr const char* unitFolder = "/etc/systemd/system";

// Each line goes to standard error as prefix, local time and text, e.g. "W: 14:03:07 disk low";
// the mutex keeps lines from different threads apart.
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
        // "HH:MM:SS" with its terminator takes 9 bytes.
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
    // LOG_PID adds the process id to each message; the text goes in as the "%s" argument, so a '%'
    // in it is printed rather than read as a format.
    explicit SyslogLogger(const std::string& name) : ident_(name) { openlog(ident_.c_str(), LOG_PID, LOG_DAEMON); }
    void Error(const std::string& line) override { syslog(LOG_ERR, "%s", line.c_str()); }
    void Warning(const std::string& line) override { syslog(LOG_WARNING, "%s", line.c_str()); }
    void Info(const std::string& line) override { syslog(LOG_INFO, "%s", line.c_str()); }

private:
    std::string ident_;  // openlog keeps the pointer
};

struct CommandResult {
    int code = -1;       // exit code, 128 + signal when a signal ended it
    std::string output;  // standard output and standard error together
};

// Runs a program found through PATH with the given arguments (no shell)
// and collects what it prints.
Res<CommandResult> runCommand(const std::vector<std::string>& args) {
    // The read end is close-on-exec and so never reaches the child; the child's descriptors 1 and
    // 2 are dup2 copies of the write end, which do not carry the flag.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {{}, tools::sysError("pipe", "for " + args[0], errno)};

    std::vector<char*> argv;
    // argv needs non-const char pointers, so they point into this copy, which must outlive the
    // posix_spawnp call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a program that reads input gets end of file at once
    // instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The stop signals are blocked in this process; the child gets them back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    // Without these flags the mask and the defaults set above would not be applied to the child.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end must be closed before reading, or read would never see end of file.
    close(fds[1]);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) {
        close(fds[0]);
        return {{}, tools::sysError("run", args[0], rc)};
    }

    CommandResult res;
    char buf[4096];
    // Reads to end of file and retries on EINTR; any other read error ends the loop, keeping what
    // was read so far.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) res.output.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);

    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return {{}, tools::sysError("wait for", args[0], errno)};
    if (WIFEXITED(status)) res.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.code = 128 + WTERMSIG(status);
    return {res, Error()};
}

// Strips trailing newline, CR, space and tab, then leading space, tab and newline; e.g. "active\n"
// becomes "active".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t' || s[start] == '\n')) ++start;
    return s.substr(start);
}

// systemctl with arguments; a non-zero exit is an error that carries what
// systemctl said.
Res<CommandResult> systemctl(const std::vector<std::string>& args) {
    // Without a terminal to ask on, a missing permission fails at once.
    std::vector<std::string> full = {"systemctl", "--no-ask-password"};
    full.insert(full.end(), args.begin(), args.end());
    // A failure to run carries no exit code; a non-zero exit yields e.g. "systemctl enable x
    // failed with exit code 1: " followed by systemctl's trimmed output.
    auto [res, err] = runCommand(full);
    if (err) return {res, err};
    if (res.code != 0) {
        std::string what = "systemctl";
        for (const auto& a : args) what += " " + a;
        std::string said = trimmed(res.output);
        return {res, Error(what + " failed with exit code " + std::to_string(res.code) +
                           (said.empty() ? "" : ": " + said))};
    }
    return {res, Error()};
}

// Text for a unit file value in which systemd expands "%" specifiers.
std::string escapePercent(const std::string& s) {
    // E.g. "50%" becomes "50%%", which systemd reads back as "50%".
    std::string out;
    for (char c : s) {
        if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// Any byte below 0x20 or DEL counts; a line break would end the unit file value early.
bool hasControlCharacter(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Whether this process belongs to the named unit (its control group).
bool runsAsUnit(const std::string& unit) {
    // The unit name must be a whole path component: "/x.service" matches a line ending in it or
    // followed by '/', but not "/x.service2". An unreadable file gives false.
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    const std::string part = "/" + unit;
    while (std::getline(in, line)) {
        size_t at = line.find(part);
        if (at != std::string::npos) {
            size_t end = at + part.size();
            if (end == line.size() || line[end] == '/') return true;
        }
    }
    return false;
}

duvaza::Error requireSystemd() {
    if (!SystemdRunning()) return duvaza::Error("systemd is not running on this host");
    return duvaza::Error();
}

}  // namespace

bool SystemdRunning() {
    std::error_code ec;
    // This directory exists when systemd is the init system; an error while checking counts as not
    // running.
    return std::filesystem::is_directory("/run/systemd/system", ec);
}

// Only a process whose parent is process 1 on a systemd host counts as non-interactive.
bool Interactive() { return getppid() != 1 || !SystemdRunning(); }

void BlockStopSignals() {
    // A shell may have started us with these ignored; ignored signals never
    // reach sigwait.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Only the calling thread's mask changes; threads created later inherit it, so this must run
    // before others start for sigwait in Run to take the signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Returns "" when the executable path is empty or relative, or when it, the display name or the
// description holds a control character.
std::string UnitFileText(const Config& config, const std::string& executable) {
    std::filesystem::path exe(executable);
    std::string folder = exe.parent_path().string();
    if (executable.empty() || exe.is_relative() || hasControlCharacter(executable) ||
        hasControlCharacter(config.displayName) || hasControlCharacter(config.description))
        return "";
    // ExecStart takes a quoted word with C-style escapes.
    std::string quoted = "\"";
    // Percent signs are doubled first, then backslash and quote are escaped: /opt/a"b%c becomes
    // "/opt/a\"b%%c".
    for (char c : escapePercent(executable)) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';

    std::ostringstream out;
    out << "# " << config.description << "\n"
        << "[Unit]\n"
        << "Description=" << escapePercent(config.displayName) << "\n"
        << "\n"
        << "[Service]\n"
        << "Type=simple\n"
        << "ExecStart=" << quoted << "\n"
        << "WorkingDirectory=" << escapePercent(folder) << "\n"
        << "Restart=on-failure\n"
        << "RestartSec=10\n"
        // The server needs no new privileges, no shared /tmp and no writes to
        // the system's own folders; what it creates is not for other users.
        << "NoNewPrivileges=yes\n"
        << "PrivateTmp=yes\n"
        << "ProtectSystem=full\n"
        << "UMask=0027\n"
        << "\n"
        << "[Install]\n"
        << "WantedBy=multi-user.target\n";
    return out.str();
}

// An empty name or a null program is refused before anything is built.
Res<std::unique_ptr<Service>> Service::Create(Config config, Interface* program) {
    if (config.name.empty()) return {nullptr, duvaza::Error("no name set for the service")};
    if (!program) return {nullptr, duvaza::Error("no program to run")};
    return {std::unique_ptr<Service>(new Service(std::move(config), program)), duvaza::Error()};
}

// The logger is chosen on the first call and kept; the returned error is always empty.
Res<Logger*> Service::GetLogger() {
    if (!logger_) {
        if (Interactive()) logger_ = std::make_unique<ConsoleLogger>();
        else logger_ = std::make_unique<SyslogLogger>(config_.name);
    }
    return {logger_.get(), duvaza::Error()};
}

// Signals are blocked before Start, so a stop signal that comes during starting stays pending for
// sigwait. When Start fails, Stop is not called.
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

std::string Service::unitPath() const { return std::string(unitFolder) + "/" + unitName(); }

duvaza::Error Service::requireInstalled() const {
    if (duvaza::Error err = requireSystemd()) return err;
    std::error_code ec;
    if (!std::filesystem::exists(unitPath(), ec)) {
        if (ec) return duvaza::Error("stat " + unitPath() + ": " + ec.message());
        return duvaza::Error("the service '" + config_.name + "' is not installed");
    }
    return duvaza::Error();
}

duvaza::Error Service::Install() {
    if (duvaza::Error err = requireSystemd()) return err;
    const std::string path = unitPath();
    std::error_code ec;
    // When the existence check itself fails, exists gives false and the O_EXCL open below decides.
    if (std::filesystem::exists(path, ec)) return duvaza::Error("the service '" + config_.name + "' is installed already");

    // Resolves to the absolute path of the running executable.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return duvaza::Error("cannot find the executable's path: " + ec.message());
    std::string text = UnitFileText(config_, exe.string());
    if (text.empty()) return duvaza::Error("the executable's path '" + exe.string() + "' cannot be used in a unit file");

    // O_EXCL never overwrites a file, even one created since the check.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return tools::sysError("open", path, errno);
    size_t done = 0;
    int writeErr = 0;
    // A short write continues from done; EINTR retries.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeErr = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A failing close counts only when the writes succeeded; either failure removes the partial
    // file.
    if (close(fd) != 0 && writeErr == 0) writeErr = errno;
    if (writeErr != 0) {
        unlink(path.c_str());
        return tools::sysError("write", path, writeErr);
    }

    // The reload makes systemd see the new file before it is enabled.
    duvaza::Error err = systemctl({"daemon-reload"}).second;
    if (!err) err = systemctl({"enable", unitName()}).second;
    if (err) {
        // Half an installation helps nobody: take the unit away again.
        unlink(path.c_str());
        // The result is ignored; the reload lets systemd forget the removed unit.
        systemctl({"daemon-reload"});
    }
    return err;
}

duvaza::Error Service::Uninstall() {
    if (duvaza::Error err = requireInstalled()) return err;
    // When disabling fails, the unit file stays in place.
    if (duvaza::Error err = systemctl({"disable", unitName()}).second) return err;
    if (unlink(unitPath().c_str()) != 0) return tools::sysError("remove", unitPath(), errno);
    return systemctl({"daemon-reload"}).second;
}

duvaza::Error Service::StartInstalled() {
    if (duvaza::Error err = requireInstalled()) return err;
    return systemctl({"start", unitName()}).second;
}

duvaza::Error Service::StopInstalled() {
    if (duvaza::Error err = requireInstalled()) return err;
    return systemctl({"stop", unitName()}).second;
}

Res<Status> Service::GetStatus() {
    if (duvaza::Error err = requireInstalled()) return {Status::unknown, err};
    // is-active ends with a non-zero code for every state but "active".
    auto [res, err] = runCommand({"systemctl", "--no-ask-password", "is-active", unitName()});
    if (err) return {Status::unknown, err};
    std::string state = trimmed(res.output);
    if (state == "active" || state == "reloading") return {Status::running, duvaza::Error()};
    if (state == "inactive" || state == "failed") return {Status::stopped, duvaza::Error()};
    // States such as "activating" or "deactivating" give unknown without an error.
    return {Status::unknown, duvaza::Error()};
}

duvaza::Error Service::RequestStop() {
    duvaza::Error err;
    // Stopping the unit ends this process only when the process belongs to that unit's control
    // group.
    if (SystemdRunning() && runsAsUnit(unitName())) {
        err = systemctl({"stop", "--no-block", unitName()}).second;
        if (!err) return duvaza::Error();
    } else {
        err = duvaza::Error("the service manager does not run this process as '" + config_.name + "'");
    }
    // Nobody else will end the wait in Run.
    kill(getpid(), SIGTERM);
    return err;
}

}  // namespace duvaza::service
