/*
 * require hands each failed check to failureHandler, a replaceable pointer that by default prints
 * the message to stderr and aborts.
 */
#include <cstdio>
#include <cstdlib>

#include "targets.h"

namespace duvaza::fuzz {

namespace {
void printAndAbort(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
}  // namespace

void (*failureHandler)(const char* what) = printAndAbort;

void require(bool condition, const char* what) {
    if (!condition) failureHandler(what);
}

}  // namespace duvaza::fuzz
