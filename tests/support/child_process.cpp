/*
 * Starts child processes for the tests with posix_spawnp and, in runChild, waits for them.
 * spawnChild turns the options into argv and an environment, wires descriptors 0 to 2 with file
 * actions, and resets the signal mask and dispositions. runChild goes through spawnChild, polls
 * waitpid every 20 ms, sends SIGKILL once the timeout has passed, and after the child is reaped
 * reads its standard output file back to build the result.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// The text before the first '=', e.g. "PATH=/bin" gives "PATH"; an entry without '=' is its own
// name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

::testing::AssertionResult spawnChild(const ChildOptions& child, pid_t& pid) {
    // A copy, because posix_spawnp wants char* and the options are const; argv points into it, so
    // it has to outlive the spawn call.
    std::vector<std::string> args = child.args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    // An inherited entry is kept only when setEnv does not replace its name and unsetEnv does not
    // list it, so "HOME=/x" in setEnv drops the test's own HOME.
    for (char** e = environ; *e; ++e) {
        const std::string_view name = nameOf(*e);
        auto named = [&](std::string_view other) { return nameOf(other) == name; };
        if (std::none_of(child.setEnv.begin(), child.setEnv.end(), named) &&
            std::none_of(child.unsetEnv.begin(), child.unsetEnv.end(), named))
            env.emplace_back(*e);
    }
    env.insert(env.end(), child.setEnv.begin(), child.setEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The caller's stdinFd stays open in the test; only the child's 0 is a copy of it.
    if (child.stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, child.stdinFd, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in order, so descriptor 1 is already the stdout file when it is copied to
    // 2, and both streams share one file in write order.
    if (child.stderrPath.empty()) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, child.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This runs after the opens above, so a relative stdoutPath or stderrPath is taken from the
    // test's directory, not from cwd.
    if (!child.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, child.cwd.c_str());
    // Database sockets and other descriptors of the test stay with the test.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // No blocked signals and every signal at its default, so ignored or blocked signals of the
    // test runner do not carry over into the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (child.ownProcessGroup) {
        // Group 0 makes the child leader of a new group whose id is its pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) {
        pid = -1;
        return ::testing::AssertionFailure() << "cannot start " << child.args[0] << ": " << std::strerror(rc);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult runChild(const ChildOptions& child, std::chrono::seconds timeout, std::string& output) {
    pid_t pid = -1;
    if (auto started = spawnChild(child, pid); !started) return started;
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool killed = false;
    // The child is killed only once, but the loop goes on until it is reaped, so it does not stay
    // a zombie.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (!killed && std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read after the child has ended, so its writes are complete; a file that cannot be opened
    // gives empty output.
    std::ifstream in(child.stdoutPath, std::ios::binary);
    output.assign(std::istreambuf_iterator<char>(in), {});
    if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << child.args[0];
    if (killed) failure << " did not end within " << timeout.count() << " s";
    else if (WIFEXITED(status)) failure << " exited with " << WEXITSTATUS(status);
    else failure << " ended by signal " << WTERMSIG(status);
    return failure << "; its output:\n" << output;
}

}  // namespace testsupport
