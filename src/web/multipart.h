#pragma once
// A streaming reader of multipart/form-data bodies. The body passes through
// one buffer of bounded size: part headers are parsed from it, part contents
// are handed out in pieces and never held whole, so memory does not grow
// with the size of what is sent. The buffer starts small and grows only when
// its owner asks (reserve), such as once the sender is known.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/error.h"

namespace duvaza::web {

class Exchange;

// Where the body's bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to len bytes into dst; 0 at the regular end of the body.
    virtual boost::asio::awaitable<Res<size_t>> read(char* dst, size_t len) = 0;
};

// The body of a request. Answers "Expect: 100-continue" before the first
// read; a peer that sends nothing of its body for two minutes loses the
// connection. The Exchange must outlive the source.
std::unique_ptr<ByteSource> requestBody(Exchange& ex);

// The boundary named by a multipart/form-data (or multipart/mixed)
// Content-Type; an error for any other type or a missing boundary.
Res<std::string> multipartBoundary(std::string_view contentType);

// A header value "type; key=value; key="quoted value"" split into the
// lower-case type and its parameters (keys in lower case). False when it
// cannot be read or names a parameter twice.
bool parseHeaderParams(std::string_view value, std::string& type,
                       std::vector<std::pair<std::string, std::string>>& params);

struct PartHeader {
    std::string name;         // the form-data name; "" when there is none
    std::string fileName;     // the form-data filename; "" when there is none
    std::string contentType;  // as sent; "" when absent
};

class MultipartReader {
public:
    struct Limits {
        size_t buffer = 256 * 1024;  // the most the one buffer the body passes through grows to
        size_t header = 16 * 1024;   // the header block of one part
    };

    MultipartReader(ByteSource& source, std::string_view boundary);
    MultipartReader(ByteSource& source, std::string_view boundary, Limits limits);
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // Moves to the next part and reads its header; what is left of the
    // current part is skipped. end is set after the closing boundary, once
    // the body has been read to its end.
    boost::asio::awaitable<Error> next(PartHeader& part, bool& end);
    // The next piece of the current part's content, valid until the next
    // call. An empty piece means the part is complete: its closing boundary
    // and the line after it have been read (after the last part, the whole
    // body).
    boost::asio::awaitable<Error> read(std::string_view& piece);
    // The whole content of the current part; more than limit bytes is an
    // error with limitExceeded().
    boost::asio::awaitable<Error> readAll(std::string& out, size_t limit);
    // Reads the current part to its end and forgets it.
    boost::asio::awaitable<Error> skip();

    // Grows the buffer to size bytes, at most Limits::buffer; it starts with
    // room for a part header block and a delimiter only. The last piece read
    // is invalid afterwards.
    void reserve(size_t size);

    // The last error was a bound being exceeded (a part header, readAll),
    // not a malformed or broken body.
    bool limitExceeded() const { return limitExceeded_; }

private:
    enum class State { preamble, headers, body, epilogue, done, failed };
    enum class Step { progress, piece, partEnd, needMore, limit, malformed };

    Step preambleStep();
    Step headerStep(PartHeader& part);
    Step bodyStep(std::string_view& piece);
    boost::asio::awaitable<Error> fill();
    Error fail(std::string message, bool limit = false);

    ByteSource& source_;
    const std::string dashBoundary_;  // "--" boundary
    std::string nl_ = "\r\n";         // line ends, as the first boundary line has them
    std::string delimiter_;           // nl_ "--" boundary
    Limits limits_;
    std::unique_ptr<char[]> buf_;
    size_t capacity_ = 0;         // of buf_
    size_t begin_ = 0, end_ = 0;  // unread bytes
    bool eof_ = false;
    bool atStart_ = true;        // nothing of the body has been discarded yet
    bool discardedLf_ = false;   // the last byte discarded before begin_ was '\n'
    State state_ = State::preamble;
    Error error_;
    bool limitExceeded_ = false;
};

// The content of a reader's current part as a byte source: 0 once the part
// is complete. The reader must outlive it.
class PartSource : public ByteSource {
public:
    explicit PartSource(MultipartReader& reader) : reader_(reader) {}
    boost::asio::awaitable<Res<size_t>> read(char* dst, size_t len) override;

private:
    MultipartReader& reader_;
    std::string_view rest_;  // of the reader's last piece, valid until its next call
};

}  // namespace duvaza::web
