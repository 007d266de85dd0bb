// The libFuzzer entry of one target, chosen by DURIDA_FUZZ_NAME at build time.
#include <cstdlib>
#include <string_view>

#include "targets/targets.h"

namespace {
duvaza::fuzz::Target chosen() {
    for (const auto& t : duvaza::fuzz::all)
        if (t.name == DURIDA_FUZZ_NAME) return t.run;
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const duvaza::fuzz::Target run = chosen();
    return run(data, size);
}
