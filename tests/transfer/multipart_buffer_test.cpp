// The multipart reader's buffer starts with room for a part header block and
// a delimiter only and grows when asked, up to its bound: what the reader
// asks of its source shows how large it is, and contents come out whole
// whether it grew, grew too far or never did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_source.h"
#include "web/multipart.h"

namespace duvaza::web {
namespace {

namespace asio = boost::asio;

using testsupport::MemorySource;
using testsupport::runToEnd;

TEST(MultipartBuffer, GrowsWhenAskedAndNoFurtherThanItsBound) {
    const std::string boundary = "grow";
    std::string content(1 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
    const std::string body = "--grow\r\nContent-Disposition: form-data; name=\"sessionKey\"\r\n\r\nkey\r\n"
                             "--grow\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" +
                             content + "\r\n--grow--\r\n";
    MultipartReader::Limits limits;
    limits.buffer = 128 * 1024;
    // A header block, the delimiter and its padding.
    const size_t small = limits.header + boundary.size() + 2 + 1024 + 64;

    struct Case {
        std::string label;
        size_t reserve;    // 0: never asked to grow
        size_t largest;    // the largest read the content may take
    };
    const Case cases[] = {
        {"never asked", 0, small},
        {"asked for its bound", limits.buffer, limits.buffer},
        {"asked for more than its bound", 4 * limits.buffer, limits.buffer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The source hands out as much as is asked for.
        MemorySource source(body, {1 << 30});
        MultipartReader reader(source, boundary, limits);
        std::string key, file;
        size_t beforeContent = 0;
        Error err;
        auto run = [&]() -> asio::awaitable<void> {
            PartHeader h;
            bool end = false;
            if ((err = co_await reader.next(h, end))) co_return;
            if ((err = co_await reader.readAll(key, 64))) co_return;
            if ((err = co_await reader.next(h, end))) co_return;
            beforeContent = source.maxRead;
            // Unread bytes of the content are in the buffer as it grows.
            if (c.reserve) reader.reserve(c.reserve);
            for (;;) {
                std::string_view piece;
                if ((err = co_await reader.read(piece)) || piece.empty()) break;
                file.append(piece);
            }
            if (!err) err = co_await reader.next(h, end);
            EXPECT_TRUE(end);
        };
        runToEnd(run);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(key, "key");
        EXPECT_TRUE(file == content);
        EXPECT_LE(beforeContent, small);
        EXPECT_LE(source.maxRead, c.largest);
        // Grown reads fill more than the small buffer could hold.
        if (c.reserve) {
            EXPECT_GT(source.maxRead, small);
        }
    }
}

}  // namespace
}  // namespace duvaza::web
