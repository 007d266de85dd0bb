// Serving one file: Content-Length, Last-Modified and ETag, single byte
// ranges and the conditional requests of HTTP.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "tools/syserr.h"
#include "tools/tools.h"
#include "web/http.h"
#include "web/mime.h"

namespace duvaza::web {

namespace {

// Owns one descriptor and closes it when destroyed, so every co_return in sendFile releases the
// file, including the early error returns and those after a co_await; -1 means nothing is open.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Opens and fstats the file, then judges the preconditions, which may end the answer with 304 or
// 412 before the content type is worked out. After that it picks the byte range and writes the
// header, then the body with pread in pieces. Failed writes mark the connection for closing.
asio::awaitable<Error> Exchange::sendFile(const std::string& path, std::string_view givenType) {
    std::string contentType(givenType);
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) co_return tools::sysError("open", path, errno);
    struct stat st;
    // fstat on the open descriptor rather than stat on the path, so the size, times and identity
    // describe the very file that is later read, even if the path is replaced meanwhile.
    if (::fstat(f.fd, &st) != 0) co_return tools::sysError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) co_return Error("read " + path + ": is a directory");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec);

    // For example, tv_sec 1000 and tv_nsec 5 give 1000000000005; two writes within the same second
    // differ in tv_nsec and so yield different entity tags.
    const int64_t modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const Validators validators{strongEtag(st.st_dev, st.st_ino, size, modifiedNs), modified};

    // An empty_body response: only its header is serialised, and the file content follows as raw
    // writes on the stream.
    http::response<http::empty_body> res{http::status::ok, request().version()};
    res.set(http::field::date, httpDate(tools::GetTimeUnix()));
    res.set(http::field::last_modified, httpDate(modified));
    res.set(http::field::etag, validators.etag);
    res.set(http::field::accept_ranges, "bytes");
    res.keep_alive(keepAlive());

    const auto& req = request();
    // The views point into the request's own header storage and stay valid while the request does,
    // which covers this whole call.
    auto header = [&req](http::field f) -> std::optional<std::string_view> {
        auto it = req.find(f);
        if (it == req.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    };
    const Preconditions conditions{header(http::field::if_match), header(http::field::if_none_match),
                                   header(http::field::if_modified_since), header(http::field::if_unmodified_since),
                                   header(http::field::if_range)};
    const bool getOrHead = method() == http::verb::get || method() == http::verb::head;
    switch (evaluate(conditions, validators, getOrHead)) {
        case Outcome::notModified: {
            // A 304 goes out as a header only. If that write fails, the connection is only marked
            // for closing and the method still returns no error.
            res.result(http::status::not_modified);
            res.erase(http::field::accept_ranges);
            http::response_serializer<http::empty_body> sr{res};
            auto [ec, n] = co_await http::async_write_header(stream_, sr, asio::as_tuple(asio::use_awaitable));
            if (ec) setClose();
            co_return Error();
        }
        case Outcome::preconditionFailed: {
            // A separate response carries only the ETag and the text; the Last-Modified and
            // Accept-Ranges set on res do not go with it.
            http::response<http::string_body> failed{http::status::precondition_failed, req.version()};
            failed.set(http::field::etag, validators.etag);
            failed.set(http::field::content_type, "text/plain; charset=utf-8");
            failed.body() = "precondition failed\n";
            Error err = co_await send(failed);
            co_return err;
        }
        case Outcome::proceed:
            break;
    }

    // Worked out only on the proceed path; typeOfFile may read the file's head.
    if (contentType.empty()) contentType = typeOfFile(path, f.fd);
    res.set(http::field::content_type, contentType);

    // A Range whose If-Range names another version is answered with the
    // whole file: the client's head and this tail would not belong together.
    ByteRange range{0, size};
    // range starts as the whole file; the Range header is only looked at when If-Range allows it.
    if (auto r = req.find(http::field::range); r != req.end() && rangeAllowed(conditions, validators)) {
        switch (parseRange(std::string_view(r->value().data(), r->value().size()), size, range)) {
            case RangeResult::one:
                res.result(http::status::partial_content);
                // The end is inclusive: start 100 and length 50 of a 1000-byte file give "bytes
                // 100-149/1000".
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
                // An invalid header or a list of ranges falls back to the whole file with status
                // 200.
                range = {0, size};
                break;
        }
    }
    // Also sent for HEAD, which returns right after the header, so it states what a GET would
    // carry.
    res.set(http::field::content_length, std::to_string(range.length));

    http::response_serializer<http::empty_body> sr{res};
    auto [hErr, hN] = co_await http::async_write_header(stream_, sr, asio::as_tuple(asio::use_awaitable));
    if (hErr) {
        setClose();
        co_return Error(hErr.message());
    }
    if (method() == http::verb::head) co_return Error();

    // One 256 KiB buffer per call. pread reads at an explicit offset, so no file position is kept
    // between pieces.
    std::vector<char> chunk(256 * 1024);
    uint64_t offset = range.start, left = range.length;
    while (left > 0) {
        // With 300 KiB left, the first read asks for 256 KiB and the next for 44 KiB.
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        ssize_t got = ::pread(f.fd, chunk.data(), want, static_cast<off_t>(offset));
        // The header has already promised range.length bytes, so a short file cannot be answered
        // correctly and the connection is closed instead.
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
        // Counts only bytes that were written successfully, and keeps adding across calls on this
        // Exchange.
        fileBytesSent_ += static_cast<uint64_t>(got);
    }
    co_return Error();
}

}  // namespace duvaza::web
