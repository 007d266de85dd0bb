#pragma once
// Fuzz targets: each takes one input and checks what must hold for every
// input, aborting when it does not. Built into libFuzzer programs by
// fuzz/CMakeLists.txt and replayed over the seed corpus by the tests.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace duvaza::fuzz {

using Target = int (*)(const uint8_t* data, size_t size);

int multipart(const uint8_t* data, size_t size);
int transaction(const uint8_t* data, size_t size);
int syncPayload(const uint8_t* data, size_t size);
int conditional(const uint8_t* data, size_t size);
int queryParameters(const uint8_t* data, size_t size);
int mask(const uint8_t* data, size_t size);

struct NamedTarget {
    std::string_view name;  // also the folder of its seeds under fuzz/corpus/
    Target run;
};
inline constexpr NamedTarget all[] = {
    {"multipart", multipart},     {"transaction", transaction},         {"sync_payload", syncPayload},
    {"conditional", conditional}, {"query_parameters", queryParameters}, {"mask", mask},
};

// Calls failureHandler with the message when the condition does not hold.
void require(bool condition, const char* what);
// Prints the message and aborts, so that the fuzzer keeps the input; the
// replay of the corpus in the tests puts in one that throws instead.
extern void (*failureHandler)(const char* what);

}  // namespace duvaza::fuzz
