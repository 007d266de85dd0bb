// The PROXY protocol's binary header: the client's address from headers of
// both families, the balancer's own connections, and every way a header
// can be broken or too long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/proxy.h"

namespace duvaza::web::proxy {
namespace {

const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A header: version and command, family, then the rest as given, with the
// rest's length (or the length given) in the fixed part.
std::string header(uint8_t versionCommand, uint8_t family, const std::string& rest, int announced = -1) {
    const size_t n = announced < 0 ? rest.size() : static_cast<size_t>(announced);
    std::string h = signature;
    h += static_cast<char>(versionCommand);
    h += static_cast<char>(family);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xFF);
    return h + rest;
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

const std::string v4 = bytes({10, 1, 2, 3, 127, 0, 0, 1, 0x30, 0x39, 0x20, 0xFB});
const std::string v6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // source
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,              // destination
                              0x30, 0x39, 0x20, 0xFB});

TEST(ProxyHeaderTest, NamesTheClientOrNobody) {
    struct Case {
        const char* name;
        std::string header;
        std::string source;  // "" with no error: the balancer's own connection
    };
    const std::vector<Case> cases = {
        {"IPv4", header(0x21, 0x11, v4), "10.1.2.3"},
        {"IPv6", header(0x21, 0x21, v6), "2001:db8::1"},
        {"IPv4 with a TLV after the addresses", header(0x21, 0x11, v4 + bytes({0x04, 0x00, 0x01, 0x00})), "10.1.2.3"},
        {"LOCAL, a health check", header(0x20, 0x00, ""), ""},
        {"LOCAL whatever its addresses", header(0x20, 0x11, v4), ""},
        {"unspecified family", header(0x21, 0x00, ""), ""},
        {"a unix socket", header(0x21, 0x31, std::string(216, 'u')), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(MayStart(static_cast<uint8_t>(c.header[0])));
        auto [rest, lerr] = RestLength(std::string_view(c.header).substr(0, fixedBytes));
        ASSERT_FALSE(lerr) << lerr.message();
        EXPECT_EQ(rest + fixedBytes, c.header.size());
        auto [source, err] = SourceAddress(c.header);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(source, c.source);
    }
}

TEST(ProxyHeaderTest, BrokenHeadersAreRefused) {
    std::string badSignature = header(0x21, 0x11, v4);
    badSignature[6] = 'X';
    struct Case {
        const char* name;
        std::string header;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no signature", badSignature, "proxy header: no signature"},
        {"version 1", header(0x11, 0x11, v4), "proxy header: version is not 2"},
        {"too long", header(0x21, 0x11, std::string(maxRestBytes + 1, 'x')),
         "proxy header: " + std::to_string(maxRestBytes + 1) + " bytes are too many"},
        {"unknown command", header(0x22, 0x11, v4), "proxy header: unknown command 2"},
        {"IPv4 addresses cut short", header(0x21, 0x11, v4.substr(0, 11)), "proxy header: addresses cut short"},
        {"IPv6 addresses cut short", header(0x21, 0x21, v4), "proxy header: addresses cut short"},
        {"rest shorter than announced", header(0x21, 0x11, v4, 20), "proxy header: length does not match"},
        {"fixed part cut short", header(0x21, 0x11, v4).substr(0, 15), "proxy header: no signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [source, err] = SourceAddress(c.header);
        ASSERT_TRUE(err) << source;
        EXPECT_EQ(err.message(), c.error);
    }
    // A TLS record, the other way a connection starts, cannot be one.
    EXPECT_FALSE(MayStart(0x16));
}

}  // namespace
}  // namespace duvaza::web::proxy
