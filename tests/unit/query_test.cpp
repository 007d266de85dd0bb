// Reading one parameter out of a request target's query.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/query.h"

namespace duvaza::web {
namespace {

struct QueryCase {
    const char* query;
    const char* name;
    std::optional<std::string> value;
};

TEST(QueryParameterTest, ReadsValuesAsTheTransferEndpointsNeedThem) {
    const QueryCase cases[] = {
        {"clientUuid=a&sessionKey=k", "sessionKey", "k"},
        {"eventUuid=abc&eventUuid=def", "eventUuid", "abcdef"},  // repeated: joined in order
        {"sessionKey=&clientUuid=a", "sessionKey", ""},           // present without a value
        {"sessionKey", "sessionKey", ""},
        {"name=a+b%20c", "name", "a b c"},
        {"clientUuid=a", "sessionKey", std::nullopt},
        {"", "sessionKey", std::nullopt},
        {"a=%zz", "a", std::nullopt},  // not a query
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.name);
        EXPECT_EQ(QueryParameter(c.query, c.name), c.value);
    }
}

// A query is read within its view only, never up to a NUL behind it: the
// fuzzer found the library's parser measuring its input with strlen. The
// buffers here have no NUL after the query (a sanitizer build reports any
// read past them); the null view crashed outright.
TEST(QueryParameterTest, ReadsNothingBeyondTheView) {
    const std::string_view query = "sessionKey=k";
    auto exact = std::make_unique<char[]>(query.size());
    std::memcpy(exact.get(), query.data(), query.size());
    EXPECT_EQ(QueryParameter(std::string_view(exact.get(), query.size()), "sessionKey"), "k");

    const std::string longer = "sessionKey=k&clientUuid=a";
    EXPECT_EQ(QueryParameter(std::string_view(longer.data(), query.size()), "clientUuid"), std::nullopt);
    EXPECT_EQ(QueryParameter(std::string_view(longer.data(), 0), "sessionKey"), std::nullopt);
    EXPECT_EQ(QueryParameter(std::string_view(), "sessionKey"), std::nullopt);
}

}  // namespace
}  // namespace duvaza::web
