#pragma once
// Starting a child process for end-to-end tests: default signal
// dispositions and nothing blocked, only descriptors 0 to 2 inherited, the
// test's environment with some variables replaced or removed.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
    std::vector<std::string> args;       // args[0] is looked up in PATH
    std::vector<std::string> setEnv;     // "NAME=value", replacing the test's own NAME
    std::vector<std::string> unsetEnv;   // names left out of the test's environment
    int stdinFd = -1;                    // -1: /dev/null
    std::string stdoutPath;              // created or truncated
    std::string stderrPath;              // empty: into the standard output's file
    std::string cwd;
    bool ownProcessGroup = false;        // so that the child's own children can be killed with it
};

// On success pid holds the child's id.
::testing::AssertionResult spawnChild(const ChildOptions& child, pid_t& pid);

// Runs the child to its end (killed once the timeout has passed): success
// when it exits with 0. Its standard output goes to child.stdoutPath and is
// read into output; a failure tells the exit state and the output.
::testing::AssertionResult runChild(const ChildOptions& child, std::chrono::seconds timeout, std::string& output);

}  // namespace testsupport
