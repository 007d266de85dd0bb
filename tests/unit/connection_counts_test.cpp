// Open connections counted in all and per address group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/address.h"
#include "web/http.h"

namespace duvaza::web {
namespace {

// An IPv4 address forms a group of its own. An IPv6 address is grouped by its first 64 bits,
// written in compressed form, so ::1 falls into ::/64. Text that does not parse is returned
// unchanged as its own group.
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

TEST(AddressListTest, PeersCompareAsAddresses) {
    const std::vector<std::string> loopback = {"127.0.0.1", "::1"};
    struct Case {
        std::vector<std::string> list;
        const char* peer;
        bool listed;
    };
    const std::vector<Case> cases = {
        {loopback, "127.0.0.1", true},
        {loopback, "::1", true},
        {loopback, "0:0:0:0:0:0:0:1", true},     // another spelling of ::1
        {loopback, "::ffff:127.0.0.1", true},    // IPv4 mapped into IPv6
        {loopback, "127.0.0.2", false},
        {loopback, "::2", false},
        {loopback, "", false},
        {loopback, "localhost", false},          // names are no addresses
        {{"2001:DB8::1"}, "2001:db8:0::1", true},
        {{"10.0.0.5"}, "10.0.0.50", false},
        {{}, "127.0.0.1", false},
        {{"not an address", "127.0.0.1"}, "not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AddressListed(c.list, c.peer), c.listed) << c.peer;
}

TEST(ConnectionCountsTest, BoundsInAllAndPerGroup) {
    // The first argument bounds the total and the second bounds each group. Traced: a,a fill group
    // a; b and c bring the total to 4, so d is refused even though its group is empty.
    ConnectionCounts counts(4, 2);
    EXPECT_TRUE(counts.take("a"));
    EXPECT_TRUE(counts.take("a"));
    EXPECT_FALSE(counts.take("a"));  // the group is full
    EXPECT_TRUE(counts.take("b"));
    EXPECT_TRUE(counts.take("c"));
    EXPECT_FALSE(counts.take("d"));  // all are full
    EXPECT_EQ(counts.total(), 4u);
    // Returning one slot of a lets a take again, and the total is back at the bound of 4, so b is
    // refused once more.
    counts.give("a");
    EXPECT_EQ(counts.total(), 3u);
    EXPECT_TRUE(counts.take("a"));
    EXPECT_FALSE(counts.take("b"));  // all are full again
    counts.give("unknown");  // never taken: changes nothing
    EXPECT_EQ(counts.total(), 4u);
}

}  // namespace
}  // namespace duvaza::web
