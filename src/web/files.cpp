// Serving one file: Content-Length, Last-Modified, single byte ranges and
// If-Modified-Since.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <vector>

#include "tools/syserr.h"
#include "tools/tools.h"
#include "web/http.h"
#include "web/mime.h"

namespace duvaza::web {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

bool parseNum(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

enum class RangeResult { none, one, unsatisfiable, invalid };

// Understands "bytes=a-b", "bytes=a-" and "bytes=-n". A list of several
// ranges is answered with the whole file.
RangeResult parseRange(std::string_view header, uint64_t size, ByteRange& out) {
    header = trim(header);
    if (header.empty()) return RangeResult::none;
    if (header.substr(0, 6) != "bytes=") return RangeResult::invalid;
    std::string_view ranges = header.substr(6);
    if (ranges.find(',') != std::string_view::npos) return RangeResult::none;
    ranges = trim(ranges);
    auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return RangeResult::invalid;
    std::string_view a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
    if (a.empty()) {
        uint64_t n = 0;
        if (!parseNum(b, n)) return RangeResult::invalid;
        if (n == 0) return RangeResult::unsatisfiable;
        if (n > size) n = size;
        out = {size - n, n};
        return size == 0 ? RangeResult::unsatisfiable : RangeResult::one;
    }
    uint64_t first = 0;
    if (!parseNum(a, first)) return RangeResult::invalid;
    if (first >= size) return RangeResult::unsatisfiable;
    uint64_t last = size - 1;
    if (!b.empty()) {
        if (!parseNum(b, last) || last < first) return RangeResult::invalid;
        if (last >= size) last = size - 1;
    }
    out = {first, last - first + 1};
    return RangeResult::one;
}

}  // namespace

asio::awaitable<Error> Exchange::sendFile(const std::string& path, std::string_view givenType) {
    std::string contentType(givenType);
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) co_return tools::sysError("open", path, errno);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) co_return tools::sysError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) co_return Error("read " + path + ": is a directory");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec);

    http::response<http::empty_body> res{http::status::ok, request().version()};
    res.set(http::field::date, httpDate(tools::GetTimeUnix()));
    res.set(http::field::last_modified, httpDate(modified));
    res.set(http::field::accept_ranges, "bytes");
    res.keep_alive(keepAlive());

    const auto& req = request();
    if (auto ims = req.find(http::field::if_modified_since);
        ims != req.end() && req.find(http::field::if_none_match) == req.end() &&
        (method() == http::verb::get || method() == http::verb::head)) {
        int64_t since = parseHttpDate(std::string_view(ims->value().data(), ims->value().size()));
        if (since >= 0 && modified <= since) {
            res.result(http::status::not_modified);
            res.erase(http::field::accept_ranges);
            http::response_serializer<http::empty_body> sr{res};
            auto [ec, n] = co_await http::async_write_header(stream_, sr, asio::as_tuple(asio::use_awaitable));
            if (ec) setClose();
            co_return Error();
        }
    }

    if (contentType.empty()) contentType = typeByExtension(path);
    if (contentType.empty()) {
        char head[512];
        ssize_t n = ::pread(f.fd, head, sizeof head, 0);
        contentType = typeByContent(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    res.set(http::field::content_type, contentType);

    ByteRange range{0, size};
    if (auto r = req.find(http::field::range); r != req.end()) {
        switch (parseRange(std::string_view(r->value().data(), r->value().size()), size, range)) {
            case RangeResult::one:
                res.result(http::status::partial_content);
                res.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                                        std::to_string(range.start + range.length - 1) + "/" +
                                                        std::to_string(size));
                break;
            case RangeResult::unsatisfiable: {
                http::response<http::string_body> bad{http::status::range_not_satisfiable, req.version()};
                bad.set(http::field::content_range, "bytes */" + std::to_string(size));
                bad.set(http::field::content_type, "text/plain; charset=utf-8");
                bad.body() = "invalid range: failed to overlap\n";
                Error err = co_await send(bad);
                co_return err;
            }
            case RangeResult::invalid:
            case RangeResult::none:
                range = {0, size};
                break;
        }
    }
    res.set(http::field::content_length, std::to_string(range.length));

    http::response_serializer<http::empty_body> sr{res};
    auto [hErr, hN] = co_await http::async_write_header(stream_, sr, asio::as_tuple(asio::use_awaitable));
    if (hErr) {
        setClose();
        co_return Error(hErr.message());
    }
    if (method() == http::verb::head) co_return Error();

    std::vector<char> chunk(256 * 1024);
    uint64_t offset = range.start, left = range.length;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        ssize_t got = ::pread(f.fd, chunk.data(), want, static_cast<off_t>(offset));
        if (got <= 0) {
            // The file shrank or vanished under us: the answer cannot be completed.
            setClose();
            co_return got < 0 ? tools::sysError("read", path, errno) : Error("read " + path + ": unexpected end of file");
        }
        auto [wErr, wN] = co_await asio::async_write(stream_, asio::buffer(chunk.data(), static_cast<size_t>(got)),
                                                     asio::as_tuple(asio::use_awaitable));
        if (wErr) {
            setClose();
            co_return Error(wErr.message());
        }
        offset += static_cast<uint64_t>(got);
        left -= static_cast<uint64_t>(got);
    }
    co_return Error();
}

}  // namespace duvaza::web
