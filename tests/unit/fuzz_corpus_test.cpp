// Every input of the fuzz targets' seed corpus (and every crash input kept
// there after a fix) runs through its target on each test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "targets/targets.h"

namespace duvaza::fuzz {

// Found by the test framework next to the target's type.
void PrintTo(const NamedTarget& t, std::ostream* os) { *os << t.name; }

namespace {

namespace fs = std::filesystem;

class FuzzCorpusTest : public ::testing::TestWithParam<NamedTarget> {};

TEST_P(FuzzCorpusTest, EveryInputHoldsTheTargetsChecks) {
    failureHandler = [](const char* what) { throw std::runtime_error(what); };
    const fs::path folder = fs::path(DURIDA_SOURCE_DIR) / "fuzz" / "corpus" / std::string(GetParam().name);
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    size_t inputs = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_NO_THROW(GetParam().run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "no seeds in " << folder;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusTest, ::testing::ValuesIn(all),
                         [](const ::testing::TestParamInfo<NamedTarget>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace duvaza::fuzz
