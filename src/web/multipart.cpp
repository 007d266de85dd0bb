/*
 * Reads a multipart request body as a stream without holding it whole. RequestBody pulls body
 * bytes from the connection's body parser into the caller's buffers, while a watcher coroutine
 * closes the socket when the body stalls. MultipartReader keeps a window begin_..end_ over that
 * source and steps through the states preamble, headers, body, then headers again or epilogue, and
 * finally done; failed sticks once reached. next() drains whatever remains of the current part and
 * returns the next part's headers; read() then yields body pieces until an empty piece ends the
 * part. The line ending taken from the first boundary line is used for every later delimiter.
 */
#include "web/multipart.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstring>

#include "web/http.h"

namespace duvaza::web {

namespace {

using asio::as_tuple;
using asio::use_awaitable;

// A peer that sends nothing of its body for this long has gone away.
constexpr std::chrono::seconds bodyInactivity{120};
// With 120 s split into 4 ticks, the timer fires every 30 s and closes after 4 ticks in a row
// without progress. The socket therefore closes between 120 and 150 s after the last body byte,
// depending on where that byte fell between ticks.
constexpr int inactivityTicks = 4;
// Spaces and tabs allowed between a boundary and its line end.
constexpr size_t maxPadding = 1024;
// multipartBoundary rejects longer boundary values.
constexpr size_t maxBoundary = 200;

// Only space and tab: CR and LF end the padding scans after a boundary.
bool isSpace(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lowerAscii(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The length check comes first, so a needle longer than the haystack gives nullptr without calling
// memmem.
const char* find(const char* hay, size_t n, std::string_view needle) {
    if (n < needle.size()) return nullptr;
    return static_cast<const char*>(::memmem(hay, n, needle.data(), needle.size()));
}

// Closes the connection when the body makes no progress for a while. A
// timer per read would cost a timer operation for every TLS record; this
// one wakes a few times per period instead.
struct InactivityWatch {
    explicit InactivityWatch(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    uint64_t progress = 0;  // bytes of body read so far
    bool done = false;      // the body source is gone
};

// Holds a shared_ptr, so the watch state outlives the RequestBody that set done. Closing the
// lowest layer makes the pending socket wait fail, and RequestBody::read reports that as a
// timeout.
asio::awaitable<void> watchInactivity(std::shared_ptr<InactivityWatch> w, Stream* lowest) {
    uint64_t seen = w->progress;
    int idleTicks = 0;
    for (;;) {
        w->timer.expires_after(bodyInactivity / inactivityTicks);
        auto [ec] = co_await w->timer.async_wait(as_tuple(use_awaitable));
        (void)ec;  // cancelled or expired: the flags below tell which
        // done is checked before anything else, so a body that has finished or been destroyed
        // never has its connection closed by the watcher.
        if (w->done) co_return;
        // Any progress since the last tick restarts the count of idle ticks.
        if (w->progress != seen) {
            seen = w->progress;
            idleTicks = 0;
            continue;
        }
        if (++idleTicks < inactivityTicks) continue;
        // The pending read ends with an error; so does the request.
        lowest->close();
        co_return;
    }
}

class RequestBody : public ByteSource {
public:
    explicit RequestBody(Exchange& ex) : ex_(ex) {}
    // Setting done and cancelling wakes the watcher at once, so it ends now instead of on its next
    // tick.
    ~RequestBody() override {
        if (watch_) {
            watch_->done = true;
            watch_->timer.cancel();
        }
    }

    // What has arrived is read at once, in one go through as many TLS
    // records as are there; only when nothing is there does the read wait
    // for the socket through the scheduler. A round through the scheduler
    // for every record of 16 KiB costs more than the record's decryption.
    // Should TLS have to answer something while it reads (a key update the
    // peer asks for), it writes to a socket with room: nothing else is sent
    // on the connection while the body is read.
    asio::awaitable<Res<size_t>> read(char* dst, size_t len) override {
        // The first call turns the header parser into the body parser; later calls return the same
        // one.
        BodyParser& p = ex_.bodyParser();
        auto& lowest = beast::get_lowest_layer(ex_.stream());
        // Only on the first read: the watcher starts, and an "Expect: 100-continue" from an
        // HTTP/1.1 client is answered. The answer is sent only while body bytes remain, because a
        // body already complete needs no invitation.
        if (!watch_) {
            watch_ = std::make_shared<InactivityWatch>(ex_.stream().get_executor());
            asio::co_spawn(ex_.stream().get_executor(), watchInactivity(watch_, &lowest), asio::detached);
            // A client that asked to be told before it sends the body.
            auto expect = p.get().find(http::field::expect);
            if (expect != p.get().end() && !p.is_done() && p.get().version() >= 11 &&
                iequals(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) {
                static const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(ex_.stream(), asio::buffer(cont.data(), cont.size()),
                                                          as_tuple(use_awaitable));
                if (ec) co_return Res<size_t>{0, Error("cannot answer 100-continue: " + ec.message())};
            }
        }
        size_t got = 0;
        // Fills dst until it is full or the body ends, so one call can take in several TLS records
        // that have already arrived.
        while (got < len && !p.is_done()) {
            // The parser writes into dst from got onwards and lowers body().size by what it wrote.
            // With len 1000, got 0 and 400 left in size afterwards, now is 600.
            p.get().body().data = dst + got;
            p.get().body().size = len - got;
            p.get().body().more = true;
            boost::system::error_code ec;
            http::read_some(ex_.stream(), ex_.buffer(), p, ec);
            size_t now = len - got - p.get().body().size;
            // The parser is pointed away from dst again, so it keeps no pointer into the caller's
            // buffer past this call.
            p.get().body().data = nullptr;
            p.get().body().size = 0;
            got += now;
            watch_->progress += now;
            // The buffer is full: the normal end of a piece.
            if (ec == http::error::need_buffer) continue;
            // With room in dst, what stays in the connection's buffer is
            // framing the parser waits to see whole: a chunk-size line or
            // the trailer section. Neither may grow without end.
            if ((!ec || ec == asio::error::would_block || ec == asio::error::try_again || ec == http::error::need_more) &&
                !p.is_done() && got < len && ex_.buffer().size() > maxChunkFraming) {
                ex_.setBadFraming();
                co_return Res<size_t>{0, Error("cannot read request body: chunk framing is too long")};
            }
            // The connection buffer reached its bound; this is also treated as the client's bad
            // framing.
            if (ec == http::error::buffer_overflow) {
                ex_.setBadFraming();
                co_return Res<size_t>{0, Error("cannot read request body: " + ec.message())};
            }
            // would_block or try_again means nothing more has arrived. Bytes already gathered are
            // returned at once; only with none does the coroutine wait until the socket is
            // readable and then try again.
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                if (got > 0) break;
                auto [wec] = co_await lowest.socket().async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
                if (wec) ec = wec;
                else continue;
            }
            if (ec) {
                // A socket closed under the read is the watcher's doing, so the error is reported
                // as a timeout.
                if (!lowest.socket().is_open()) ec = beast::error::timeout;
                co_return Res<size_t>{0, Error("cannot read request body: " + ec.message())};
            }
        }
        // got is 0 only when the body was already done on entry (or len was 0), and a ByteSource
        // reader takes that as the end.
        co_return Res<size_t>{got, Error()};
    }

private:
    Exchange& ex_;
    std::shared_ptr<InactivityWatch> watch_;
};

}  // namespace

std::unique_ptr<ByteSource> requestBody(Exchange& ex) { return std::make_unique<RequestBody>(ex); }

// Splits a header value such as `form-data; name="a\"b"; filename=x.txt` into a lowercased type
// ("form-data") and parameters in order (name = a"b, filename = x.txt). Keys are lowercased, and
// values are either tokens or quoted strings with backslash escapes. It returns false on an empty
// type, an empty key, a missing "=", an unclosed quote, an empty unquoted value or a repeated key.
// A trailing ";" is accepted.
bool parseHeaderParams(std::string_view s, std::string& type,
                       std::vector<std::pair<std::string, std::string>>& params) {
    params.clear();
    size_t i = 0;
    const size_t n = s.size();
    auto skipSpace = [&] {
        while (i < n && isSpace(s[i])) ++i;
    };
    size_t semi = s.find(';');
    type = lower(trim(s.substr(0, semi)));
    if (type.empty()) return false;
    if (semi == std::string_view::npos) return true;
    i = semi;
    while (i < n) {
        // After each value and its spaces the next byte must be ";": `a=b c=d` fails at "c".
        if (s[i] != ';') return false;
        ++i;
        skipSpace();
        if (i == n) break;  // a trailing ";"
        size_t k = i;
        while (i < n && s[i] != '=' && s[i] != ';' && !isSpace(s[i]) && s[i] != '"') ++i;
        std::string key = lower(s.substr(k, i - k));
        if (key.empty()) return false;
        skipSpace();
        if (i == n || s[i] != '=') return false;
        ++i;
        skipSpace();
        std::string value;
        if (i < n && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next byte literally; `a=""` is an accepted empty value,
                // unlike an empty unquoted one.
                if (c == '\\' && i < n) c = s[i++];
                value.push_back(c);
            }
            if (!closed) return false;
        } else {
            size_t v = i;
            while (i < n && s[i] != ';' && !isSpace(s[i]) && s[i] != '"') ++i;
            value = std::string(s.substr(v, i - v));
            if (value.empty()) return false;
        }
        skipSpace();
        for (const auto& [existing, _] : params)
            if (existing == key) return false;
        params.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

// Only multipart/form-data and multipart/mixed are accepted. A repeated boundary parameter cannot
// occur, since parseHeaderParams rejects repeated keys. An empty boundary value ends the search
// and gives the "no multipart boundary" error.
Res<std::string> multipartBoundary(std::string_view contentType) {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    if (!parseHeaderParams(contentType, type, params) || (type != "multipart/form-data" && type != "multipart/mixed"))
        return {"", Error("request content type is not multipart/form-data")};
    for (const auto& [key, value] : params) {
        if (key != "boundary") continue;
        if (value.empty()) break;
        if (value.size() > maxBoundary) return {"", Error("multipart boundary is too long")};
        return {value, Error()};
    }
    return {"", Error("no multipart boundary param in content type")};
}

// ---- MultipartReader ----

MultipartReader::MultipartReader(ByteSource& source, std::string_view boundary)
    : MultipartReader(source, boundary, Limits{}) {}

// For a boundary "xyz" the pattern is "--xyz" (5 bytes), and the buffer starts at limits_.header +
// 5 + 1024 + 64 bytes. limits_.buffer is raised to at least that, so reserve never shrinks below
// the starting size. delimiter_ is set again once preambleStep learns the line ending.
MultipartReader::MultipartReader(ByteSource& source, std::string_view boundary, Limits limits)
    : source_(source), dashBoundary_("--" + std::string(boundary)), limits_(limits) {
    // Room for a whole header block, a delimiter and its padding: the
    // buffer starts with that much and may grow to limits_.buffer.
    capacity_ = limits_.header + dashBoundary_.size() + maxPadding + 64;
    limits_.buffer = std::max(limits_.buffer, capacity_);
    buf_ = std::make_unique<char[]>(capacity_);
    delimiter_ = nl_ + dashBoundary_;
}

MultipartReader::~MultipartReader() = default;

// Clamped to limits_.buffer. The live bytes move to the front of the new buffer, and begin_ and
// end_ are shifted so they index the same data.
void MultipartReader::reserve(size_t size) {
    size = std::min(size, limits_.buffer);
    if (size <= capacity_) return;
    auto grown = std::make_unique<char[]>(size);
    std::memcpy(grown.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(grown);
    capacity_ = size;
}

// The first failure wins: later calls keep its message and limit flag and return the stored error.
Error MultipartReader::fail(std::string message, bool limit) {
    if (state_ != State::failed) {
        state_ = State::failed;
        error_ = Error(std::move(message));
        limitExceeded_ = limit;
    }
    return error_;
}

// Compacts before reading. An empty window restarts at 0, and otherwise data is moved down only
// when less than a quarter of the space is free past end_: with capacity 4000, end_ 3500 and
// begin_ above 0, 500 < 1000, so it moves. A read of 0 bytes sets eof_, and later calls then
// return at once.
asio::awaitable<Error> MultipartReader::fill() {
    if (state_ == State::failed) co_return error_;
    if (eof_) co_return Error();
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0 && capacity_ - end_ < capacity_ / 4) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) co_return fail("multipart: buffer full");
    Res<size_t> got = co_await source_.read(buf_.get() + end_, capacity_ - end_);
    if (got.second) co_return fail("multipart: " + got.second.message());
    if (got.first == 0) eof_ = true;
    end_ += got.first;
    co_return Error();
}

// Looks for "--boundary" at the start of a line. At the front of the window, "start of line" means
// either nothing has been dropped yet or the last byte dropped was a LF, which is what atStart_
// and discardedLf_ record. The match must be followed by "--" (no parts) or by padding and a line
// end.
MultipartReader::Step MultipartReader::preambleStep() {
    const char* d = buf_.get() + begin_;
    const size_t n = end_ - begin_;
    // Drops what comes before pos, remembering whether it ended a line.
    auto discard = [&](size_t count) {
        if (count == 0) return;
        discardedLf_ = d[count - 1] == '\n';
        atStart_ = false;
        begin_ += count;
    };
    size_t from = 0;
    for (;;) {
        const char* hit = find(d + from, n - from, dashBoundary_);
        if (!hit) {
            // The tail may still be the start of a boundary line.
            discard(n - std::min(n, dashBoundary_.size()));
            return Step::needMore;
        }
        const size_t p = static_cast<size_t>(hit - d);
        const bool lineStart = p == 0 ? (atStart_ || discardedLf_) : d[p - 1] == '\n';
        if (lineStart) {
            const char* a = hit + dashBoundary_.size();
            const size_t an = n - p - dashBoundary_.size();
            size_t i = 0;
            while (i < an && isSpace(a[i]) && i <= maxPadding) ++i;
            if (i == 0 && an >= 1 && a[0] == '-') {
                if (an < 2) {
                    discard(p);
                    return Step::needMore;
                }
                if (a[1] == '-') {  // a body without parts
                    begin_ += p + dashBoundary_.size() + 2;
                    state_ = State::epilogue;
                    return Step::progress;
                }
            } else if (i <= maxPadding) {
                // The line end has not arrived yet. Bytes before the match are dropped and the
                // match stays at the front for the next try.
                if (i == an || (a[i] == '\r' && i + 1 == an)) {
                    discard(p);
                    return Step::needMore;
                }
                size_t lineEnd = 0;
                // Whichever ending the first boundary line has, LF or CRLF, becomes nl_ for every
                // delimiter and header line after it. Anything else after the padding means this
                // was not a boundary line.
                if (a[i] == '\n') {
                    nl_ = "\n";
                    lineEnd = i + 1;
                } else if (a[i] == '\r' && a[i + 1] == '\n') {
                    nl_ = "\r\n";
                    lineEnd = i + 2;
                }
                if (lineEnd > 0) {
                    delimiter_ = nl_ + dashBoundary_;
                    begin_ += p + dashBoundary_.size() + lineEnd;
                    state_ = State::headers;
                    return Step::progress;
                }
            }
        }
        // Resumes the search one byte past the false match.
        from = p + 1;  // not a boundary line
    }
}

// The header block runs up to a blank line (nl_ twice) and is searched for only within
// limits_.header plus that terminator. For example, with a limit of 1000 and CRLF, 1004 bytes
// without "\r\n\r\n" give Step::limit, while fewer wait for more data. A line end at the front
// means a part without header lines.
MultipartReader::Step MultipartReader::headerStep(PartHeader& part) {
    const char* d = buf_.get() + begin_;
    const size_t n = end_ - begin_;
    part = {};
    std::string_view block;
    if (n >= nl_.size() && std::memcmp(d, nl_.data(), nl_.size()) == 0) {
        begin_ += nl_.size();  // a part without header lines
    } else {
        const std::string term = nl_ + nl_;
        const char* hit = find(d, std::min(n, limits_.header + term.size()), term);
        if (!hit) return n >= limits_.header + term.size() ? Step::limit : Step::needMore;
        const size_t p = static_cast<size_t>(hit - d);
        if (p + nl_.size() > limits_.header) return Step::limit;
        // The block keeps its last line's nl_, so every line, the last included, is found by the
        // same search below.
        block = std::string_view(d, p + nl_.size());
        begin_ += p + term.size();
    }

    // Header lines, with folded continuation lines joined to their header.
    std::vector<std::pair<std::string, std::string>> fields;
    while (!block.empty()) {
        size_t e = block.find(nl_);
        std::string_view line = block.substr(0, e);
        block.remove_prefix(e == std::string_view::npos ? block.size() : e + nl_.size());
        // A line starting with space or tab continues the previous field and is joined to it with
        // one space; as the first line it is malformed.
        if (!line.empty() && isSpace(line[0])) {
            if (fields.empty()) return Step::malformed;
            fields.back().second += " ";
            fields.back().second += trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return Step::malformed;
        fields.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // A later field of the same name overrides an earlier one. name and filename are taken only
    // from a well-formed form-data disposition; any other disposition is ignored rather than
    // failing.
    for (const auto& [name, value] : fields) {
        if (name == "content-type") {
            part.contentType = value;
        } else if (name == "content-disposition") {
            std::string type;
            std::vector<std::pair<std::string, std::string>> params;
            if (!parseHeaderParams(value, type, params) || type != "form-data") continue;
            for (const auto& [key, v] : params) {
                if (key == "name") part.name = v;
                else if (key == "filename") part.fileName = v;
            }
        }
    }
    state_ = State::body;
    return Step::progress;
}

// Content ends just before delimiter_ (nl_ + "--boundary"), so the line end before a boundary is
// not part of the content. A piece is returned as a view into the buffer, which is valid until the
// next fill.
MultipartReader::Step MultipartReader::bodyStep(std::string_view& piece) {
    const char* d = buf_.get() + begin_;
    const size_t n = end_ - begin_;
    size_t from = 0;
    for (;;) {
        const char* hit = find(d + from, n - from, delimiter_);
        if (!hit) {
            // The tail may be the start of a delimiter.
            size_t safe = n - std::min(n, delimiter_.size() - 1);
            if (safe == 0) return Step::needMore;
            piece = std::string_view(d, safe);
            begin_ += safe;
            return Step::piece;
        }
        const size_t p = static_cast<size_t>(hit - d);
        if (p > 0) {
            piece = std::string_view(d, p);
            begin_ += p;
            return Step::piece;
        }
        // A delimiter at the front: what follows it decides.
        const char* a = d + delimiter_.size();
        const size_t an = n - delimiter_.size();
        size_t i = 0;
        while (i < an && isSpace(a[i]) && i <= maxPadding) ++i;
        if (i == 0 && an >= 1 && a[0] == '-') {
            if (an < 2) return Step::needMore;
            if (a[1] == '-') {
                begin_ += delimiter_.size() + 2;
                state_ = State::epilogue;
                return Step::partEnd;
            }
        } else if (i <= maxPadding) {
            if (i == an) return Step::needMore;
            size_t have = an - i;
            // A partly arrived nl_, such as "\r" alone of "\r\n", waits for more rather than
            // deciding.
            size_t cmp = std::min(have, nl_.size());
            if (std::memcmp(a + i, nl_.data(), cmp) == 0) {
                if (have < nl_.size()) return Step::needMore;
                begin_ += delimiter_.size() + i + nl_.size();
                state_ = State::headers;
                return Step::partEnd;
            }
        }
        // Searching again from the second byte makes the next match lie past the front, so its
        // first byte goes out as content.
        from = 1;  // not a delimiter: its first byte is content
    }
}

// An empty piece with no error means the part has ended or no part is open. When the closing
// delimiter ends a part, the epilogue is read to its end here before that empty piece is returned.
asio::awaitable<Error> MultipartReader::read(std::string_view& piece) {
    piece = {};
    for (;;) {
        switch (state_) {
            case State::failed:
                co_return error_;
            case State::preamble:
            case State::headers:
            case State::done:
                co_return Error();  // no part is open
            case State::epilogue: {
                // Whatever follows the closing boundary is read and dropped.
                begin_ = end_ = 0;
                if (eof_) {
                    state_ = State::done;
                    co_return Error();
                }
                Error err = co_await fill();
                if (err) co_return err;
                continue;
            }
            case State::body:
                break;
        }
        // Gather a good piece before scanning, so that the file is written
        // in large pieces.
        if (!eof_ && end_ - begin_ < capacity_ / 4) {
            Error err = co_await fill();
            if (err) co_return err;
            continue;
        }
        // On partEnd the state has moved on, and the loop's switch then decides what to return.
        Step step = bodyStep(piece);
        if (step == Step::piece) co_return Error();
        if (step == Step::needMore) {
            if (eof_) co_return fail("multipart: unexpected end of body");
            Error err = co_await fill();
            if (err) co_return err;
        }
    }
}

// Whatever remains of the current part is read and dropped first. The preamble and header steps
// then run, with refills in between, until a part's headers are parsed; end becomes true only once
// the state reaches done.
asio::awaitable<Error> MultipartReader::next(PartHeader& part, bool& end) {
    end = false;
    for (;;) {
        Step step = Step::progress;
        switch (state_) {
            case State::failed:
                co_return error_;
            case State::done:
                end = true;
                co_return Error();
            case State::body:
            case State::epilogue: {
                std::string_view piece;
                Error err = co_await read(piece);
                if (err) co_return err;
                continue;
            }
            case State::preamble:
                step = preambleStep();
                break;
            case State::headers:
                step = headerStep(part);
                // The part's headers are filled in and the state is now body, ready for read().
                if (step == Step::progress) co_return Error();
                break;
        }
        switch (step) {
            case Step::needMore: {
                if (eof_) co_return fail("multipart: unexpected end of body");
                Error err = co_await fill();
                if (err) co_return err;
                break;
            }
            case Step::limit:
                co_return fail("multipart: part header too large", true);
            case Step::malformed:
                co_return fail("multipart: malformed part header");
            // Step::progress loops back to the state switch. piece and partEnd come only from
            // bodyStep, which this loop never calls.
            default:
                break;
        }
    }
}

asio::awaitable<Error> MultipartReader::readAll(std::string& out, size_t limit) {
    out.clear();
    for (;;) {
        std::string_view piece;
        Error err = co_await read(piece);
        if (err) co_return err;
        if (piece.empty()) co_return Error();
        // Written as a subtraction so that the sum cannot wrap; out never exceeds limit, so limit
        // - out.size() cannot underflow. With limit 10, out 8 and a piece of 3, 3 > 2 fails.
        if (piece.size() > limit - out.size())
            co_return fail("multipart: part larger than " + std::to_string(limit) + " bytes", true);
        out.append(piece);
    }
}

// Reads the rest of the part and drops it; the empty piece marks its end.
asio::awaitable<Error> MultipartReader::skip() {
    for (;;) {
        std::string_view piece;
        Error err = co_await read(piece);
        if (err) co_return err;
        if (piece.empty()) co_return Error();
    }
}

// rest_ is a view into the reader's buffer, so the reader is asked again only once rest_ is used
// up; the refill that follows may move the buffer's bytes. Whatever does not fit in dst stays in
// rest_ for the next call.
asio::awaitable<Res<size_t>> PartSource::read(char* dst, size_t len) {
    if (rest_.empty()) {
        Error err = co_await reader_.read(rest_);
        if (err) co_return Res<size_t>{0, err};
    }
    // The end of the part is an empty piece, possibly without any storage.
    if (rest_.empty()) co_return Res<size_t>{0, Error()};
    const size_t n = std::min(len, rest_.size());
    std::memcpy(dst, rest_.data(), n);
    rest_.remove_prefix(n);
    co_return Res<size_t>{n, Error()};
}

}  // namespace duvaza::web
