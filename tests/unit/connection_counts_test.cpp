// Open connections counted in all and per address group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/address.h"
#include "web/http.h"

namespace duvaza::web {
namespace {

TEST(AddressGroupTest, IPv6CountsByItsSlash64) {
    struct Case {
        const char* address;
        const char* group;
    };
    const std::vector<Case> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(AddressGroup(c.address), c.group) << c.address;
}

TEST(ConnectionCountsTest, BoundsInAllAndPerGroup) {
    ConnectionCounts counts(4, 2);
    EXPECT_TRUE(counts.take("a"));
    EXPECT_TRUE(counts.take("a"));
    EXPECT_FALSE(counts.take("a"));  // the group is full
    EXPECT_TRUE(counts.take("b"));
    EXPECT_TRUE(counts.take("c"));
    EXPECT_FALSE(counts.take("d"));  // all are full
    EXPECT_EQ(counts.total(), 4u);
    counts.give("a");
    EXPECT_EQ(counts.total(), 3u);
    EXPECT_TRUE(counts.take("a"));
    EXPECT_FALSE(counts.take("b"));  // all are full again
    counts.give("unknown");  // never taken: changes nothing
    EXPECT_EQ(counts.total(), 4u);
}

}  // namespace
}  // namespace duvaza::web
