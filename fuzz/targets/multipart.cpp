// The multipart reader over any body, fed in pieces of varying size and
// with small bounds, so that every boundary and limit is reached.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "targets.h"
#include "web/multipart.h"

namespace duvaza::fuzz {

namespace {

namespace asio = boost::asio;

// Hands the body out in pieces whose sizes come from pattern. With bit 0x10 set, each read gets as
// much as asked. Otherwise the size is 1 + ((pattern + calls) & 0x0f), so pattern 3 gives 4, 5, 6
// … bytes and wraps to 1 after 16.
class PieceSource : public web::ByteSource {
public:
    PieceSource(std::string_view body, uint8_t pattern) : body_(body), pattern_(pattern) {}
    asio::awaitable<Res<size_t>> read(char* dst, size_t len) override {
        // Piece sizes from 1 to 16 bytes, or as much as asked.
        size_t piece = pattern_ & 0x10 ? len : 1 + ((pattern_ + calls_++) & 0x0f);
        // Once the body is used up n is 0, a successful empty read that marks the end of input.
        size_t n = std::min({len, piece, body_.size() - pos_});
        std::memcpy(dst, body_.data() + pos_, n);
        pos_ += n;
        co_return Res<size_t>{n, Error()};
    }
    size_t consumed() const { return pos_; }

private:
    std::string_view body_;
    uint8_t pattern_;
    size_t pos_ = 0;
    unsigned calls_ = 0;
};

asio::awaitable<void> walk(std::string_view body, uint8_t pattern) {
    PieceSource source(body, pattern);
    // Any reader error ends the walk quietly, so only a failed require counts as a finding. At
    // most 1000 parts are taken.
    web::MultipartReader reader(source, "b0undary", web::MultipartReader::Limits{64, 96});
    uint64_t content = 0;
    for (int part = 0; part < 1000; ++part) {
        web::PartHeader header;
        bool end = false;
        if (co_await reader.next(header, end)) co_return;
        if (end) {
            require(source.consumed() <= body.size(), "read past the body");
            co_return;
        }
        // Bits 5 to 7 pick one way to consume every part: values 0, 3 and 6 use readAll, 1, 4 and
        // 7 use read, and 2 and 5 use skip. For example, 0xE0 gives 7 % 3 = 1.
        switch ((pattern >> 5) % 3) {
            case 0: {
                std::string value;
                if (co_await reader.readAll(value, 32)) co_return;
                require(value.size() <= 32, "readAll exceeded its limit");
                content += value.size();
                break;
            }
            case 1:
                for (;;) {
                    std::string_view piece;
                    if (co_await reader.read(piece)) co_return;
                    if (piece.empty()) break;
                    content += piece.size();
                }
                break;
            default:
                if (co_await reader.skip()) co_return;
        }
        require(content <= body.size(), "more content than body");
    }
}

}  // namespace

int multipart(const uint8_t* data, size_t size) {
    // The first byte is the pattern and the rest is the body, so an empty input has nothing to
    // run. run returns when the walk ends.
    if (size == 0) return 0;
    const uint8_t pattern = data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    asio::io_context ctx;
    asio::co_spawn(ctx, walk(body, pattern), asio::detached);
    ctx.run();
    return 0;
}

}  // namespace duvaza::fuzz
