// The streaming multipart reader over bodies that arrive in pieces of every
// size: part contents must come out byte for byte whatever the split, look-
// alikes of the boundary inside contents are content, and broken or
// oversized bodies are errors of their own kind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/memory_source.h"
#include "web/multipart.h"

namespace duvaza::web {
namespace {

namespace asio = boost::asio;

using testsupport::MemorySource;
using testsupport::runToEnd;

// One part as `readAll` collected it: its parsed header and its content joined from every piece.
struct ReadPart {
    PartHeader header;
    std::string content;
};

// `error` is empty on success, and `limit` records whether the failure was a bound. `largestPiece`
// is the longest view from `read`; `largestRead` is the source's largest read.
struct Outcome {
    std::vector<ReadPart> parts;
    bool end = false;
    std::string error;
    bool limit = false;
    size_t largestPiece = 0;
    size_t largestRead = 0;
};

// Feeds the body through a source cut into the given piece sizes; `failAt` = npos injects no
// failure. It calls `next` for each part, then `read` until an empty piece, and stops at the end
// or the first error.
Outcome readAll(const std::string& body, const std::string& boundary, std::vector<size_t> pieces,
                MultipartReader::Limits limits = {}, size_t failAt = std::string::npos) {
    MemorySource source(body, std::move(pieces), failAt);
    MultipartReader reader(source, boundary, limits);
    Outcome out;
    auto run = [&]() -> asio::awaitable<void> {
        for (;;) {
            ReadPart part;
            bool end = false;
            Error err = co_await reader.next(part.header, end);
            // A clean end; every part before it is complete.
            if (!err && end) {
                out.end = true;
                co_return;
            }
            while (!err) {
                std::string_view piece;
                err = co_await reader.read(piece);
                // An empty piece without an error ends the part's content.
                if (err || piece.empty()) break;
                out.largestPiece = std::max(out.largestPiece, piece.size());
                part.content.append(piece);
            }
            // The part in progress is not kept, so `parts` counts only parts that were read whole
            // before the error.
            if (err) {
                out.error = err.message();
                out.limit = reader.limitExceeded();
                co_return;
            }
            out.parts.push_back(std::move(part));
        }
    };
    runToEnd(run);
    out.largestRead = source.maxRead;
    return out;
}

// Piece-size patterns, from single bytes up to a 1 MiB piece larger than any body these tests
// split.
const std::vector<std::vector<size_t>> splits = {{1}, {2, 5}, {3, 1, 7}, {64}, {1000, 1}, {1 << 20}};

// For example, `partText("q", "a", "x")` is "--q\r\nContent-Disposition: form-data;
// name=\"a\"\r\n\r\nx\r\n"; the trailing line end belongs to the next delimiter, not to the
// content.
std::string partText(const std::string& boundary, const std::string& name, const std::string& content,
                     const std::string& nl = "\r\n") {
    return "--" + boundary + nl + "Content-Disposition: form-data; name=\"" + name + "\"" + nl + nl + content + nl;
}

TEST(MultipartReader, ContentsSurviveEverySplitAndLookalikesStayContent) {
    const std::string b = "XyZ42boundary";
    // Contents that hold pieces of the delimiter, a delimiter followed by
    // other text, and line ends of every kind.
    const std::string tricky = "a\r\n--XyZ42boundar\r\n--XyZ42boundaryX\r\n-\r\r\n\n--XyZ42\r\n--XyZ42boundary-x\r";
    // 7 and 256 share no factor, so the first 256 values of i*7 already cover every byte value,
    // NUL, CR and LF included.
    std::string binary;
    for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>(i * 7));
    // Text before the first delimiter and after the closing one must be skipped.
    const std::string body = "preamble to be ignored\r\n" + partText(b, "clientUuid", "c0ffee") +
                             partText(b, "empty", "") + partText(b, "file", tricky) + partText(b, "bin", binary) +
                             "--" + b + "--\r\nepilogue to be ignored";
    for (const auto& split : splits) {
        SCOPED_TRACE("first piece " + std::to_string(split[0]));
        Outcome o = readAll(body, b, split);
        ASSERT_EQ(o.error, "");
        EXPECT_TRUE(o.end);
        ASSERT_EQ(o.parts.size(), 4u);
        EXPECT_EQ(o.parts[0].header.name, "clientUuid");
        EXPECT_EQ(o.parts[0].content, "c0ffee");
        EXPECT_EQ(o.parts[1].header.name, "empty");
        EXPECT_EQ(o.parts[1].content, "");
        EXPECT_EQ(o.parts[2].content, tricky);
        EXPECT_EQ(o.parts[3].content, binary);
    }
}

TEST(MultipartReader, RandomBodiesRoundTrip) {
    // Contents drawn from a small alphabet that makes delimiter fragments
    // frequent; the boundary itself never occurs after a line end.
    std::mt19937 rng(20240611);
    const std::string b = "ab";
    const std::string alphabet = "\r\n-ab";
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> contents;
        std::string body;
        // From 0 to 3 parts; with none, the body is only the closing delimiter.
        int parts = static_cast<int>(rng() % 4);
        for (int p = 0; p < parts; ++p) {
            std::string c;
            size_t len = rng() % 200;
            while (c.size() < len) {
                c.push_back(alphabet[rng() % alphabet.size()]);
                // "\r\n--ab" must not appear; drop the last byte if it completed one.
                if (c.size() >= 6 && c.compare(c.size() - 6, 6, "\r\n--ab") == 0) c.pop_back();
            }
            // The delimiter has no border with itself, so no ending of a
            // content can join the delimiter that follows it.
            contents.push_back(c);
            body += partText(b, "p" + std::to_string(p), c);
        }
        body += "--" + b + "--\r\n";
        // A first piece of 1 to 9 bytes, then pieces of 1 to 40.
        std::vector<size_t> split = {1 + rng() % 9, 1 + rng() % 40};
        Outcome o = readAll(body, b, split);
        ASSERT_EQ(o.error, "") << "round " << round;
        ASSERT_EQ(o.parts.size(), contents.size()) << "round " << round;
        for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(o.parts[i].content, contents[i]) << "round " << round;
    }
}

TEST(MultipartReader, HeaderForms) {
    const std::string b = "bnd";
    struct Case {
        std::string label;
        std::string headers;  // the part's header lines, each ending in CRLF
        std::string name, fileName, contentType;
    };
    // Header names and parameter names are matched without regard to case. Values may be tokens,
    // or quoted strings with backslash escapes, and a header line may be folded. A disposition
    // other than form-data, a repeated name, or no headers at all leaves every field empty, and
    // none of these is an error.
    const std::vector<Case> cases = {
        {"plain", "Content-Disposition: form-data; name=\"hash\"\r\n", "hash", "", ""},
        {"token value, odd case", "CONTENT-disposition: Form-Data; NAME=eventUuid\r\n", "eventUuid", "", ""},
        {"file with type", "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n",
         "file", "a \"b\".bin", "application/octet-stream"},
        {"folded line", "Content-Disposition: form-data;\r\n name=\"thumbnail\"\r\n", "thumbnail", "", ""},
        {"not form-data", "Content-Disposition: attachment; name=\"file\"\r\n", "", "", ""},
        {"name twice", "Content-Disposition: form-data; name=\"a\"; name=\"b\"\r\n", "", "", ""},
        {"no headers", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case has the same content, "xyz", and a closing delimiter, so only the header
        // block varies.
        std::string body = "--" + b + "\r\n" + c.headers + "\r\nxyz\r\n--" + b + "--\r\n";
        Outcome o = readAll(body, b, {3});
        ASSERT_EQ(o.error, "");
        ASSERT_EQ(o.parts.size(), 1u);
        EXPECT_EQ(o.parts[0].header.name, c.name);
        EXPECT_EQ(o.parts[0].header.fileName, c.fileName);
        EXPECT_EQ(o.parts[0].header.contentType, c.contentType);
        EXPECT_EQ(o.parts[0].content, "xyz");
    }
}

TEST(MultipartReader, LineEndsAndPadding) {
    struct Case {
        std::string label;
        std::string body;
        std::vector<std::string> contents;
    };
    // Bare LF line ends are accepted, and so is padding after a delimiter. "--qq" in the preamble
    // is not the "--q" delimiter, and a closing delimiter may end the body with no line end.
    const std::vector<Case> cases = {
        {"bare line feeds", "--q\nContent-Disposition: form-data; name=\"a\"\n\none\n--q\n\ntwo\n--q--\n", {"one", "two"}},
        {"padding after boundaries", "--q  \r\n\r\none\r\n--q\t \r\n\r\ntwo\r\n--q--  \r\n", {"one", "two"}},
        {"no parts at all", "--q--\r\n", {}},
        {"closing boundary at the very end", "--q\r\n\r\nx\r\n--q--", {"x"}},
        {"boundary-like preamble line", "--qq\r\n--q\r\n\r\nx\r\n--q--\r\n", {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& split : splits) {
            Outcome o = readAll(c.body, "q", split);
            ASSERT_EQ(o.error, "");
            EXPECT_TRUE(o.end);
            ASSERT_EQ(o.parts.size(), c.contents.size());
            for (size_t i = 0; i < c.contents.size(); ++i) EXPECT_EQ(o.parts[i].content, c.contents[i]);
        }
    }
}

TEST(MultipartReader, BrokenBodiesAreErrorsNotEnds) {
    const std::string b = "zz";
    const std::string whole = partText(b, "file", "0123456789") + "--zz--\r\n";
    struct Case {
        std::string label;
        std::string body;
        size_t partsComplete;  // parts read whole before the error
    };
    // Each truncation stops at a different stage: header, content, delimiter, or between parts.
    // Only the last-but-one case completes a part before it fails.
    const std::vector<Case> cases = {
        {"empty body", "", 0},
        {"no boundary at all", "just text\r\n", 0},
        {"ends in a part's header", "--zz\r\nContent-Disposition: form", 0},
        {"ends in the content", whole.substr(0, whole.find("0123") + 4), 0},
        {"ends inside the delimiter", whole.substr(0, whole.find("--zz--") + 3), 0},
        {"ends after the delimiter, before its line end", whole.substr(0, whole.find("--zz--") + 4), 0},
        {"closing boundary missing", partText(b, "file", "0123456789"), 0},
        {"ends before the next part's header", partText(b, "a", "1") + "--zz\r\n", 1},
        {"header line without colon", "--zz\r\nContent-Disposition form-data\r\n\r\nx\r\n--zz--\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& split : splits) {
            Outcome o = readAll(c.body, b, split);
            // Every split must give an error, never an end; `limit` stays false, which sets these
            // apart from bound errors.
            EXPECT_FALSE(o.end);
            EXPECT_NE(o.error, "");
            EXPECT_FALSE(o.limit);
            EXPECT_EQ(o.parts.size(), c.partsComplete);
        }
    }
}

TEST(MultipartReader, SourceErrorEndsTheReading) {
    const std::string body = partText("zz", "file", std::string(5000, 'x')) + "--zz--\r\n";
    // With pieces of 100 bytes, the source fails at byte 2000, inside the 5000-byte content. The
    // error carries the "multipart: " prefix, and no part is complete.
    Outcome o = readAll(body, "zz", {100}, {}, 2000);
    EXPECT_EQ(o.error, "multipart: connection reset by peer");
    EXPECT_FALSE(o.limit);
    EXPECT_TRUE(o.parts.empty());
}

TEST(MultipartReader, BoundsAreErrorsOfTheirOwn) {
    MultipartReader::Limits limits;
    // A 1024-byte header bound, which the 1100-byte X-Pad line alone exceeds.
    limits.header = 1024;
    const std::string b = "zz";
    // A header block over the bound.
    std::string big = "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(1100, 'p') +
                      "\r\n\r\nx\r\n--zz--\r\n";
    Outcome o = readAll(big, b, {64}, limits);
    EXPECT_TRUE(o.limit);
    EXPECT_NE(o.error, "");

    // readAll's own bound: the limit itself passes, one byte more does not.
    for (size_t size : {size_t{65536}, size_t{65537}}) {
        std::string body = partText(b, "sessionKey", std::string(size, 'k')) + "--zz--\r\n";
        MemorySource source(body, {4096});
        // Default limits; the bound under test is the one given to `reader.readAll`, not the local
        // helper.
        MultipartReader reader(source, b);
        Error nextErr, readErr;
        std::string value;
        auto run = [&]() -> asio::awaitable<void> {
            PartHeader h;
            bool end = false;
            nextErr = co_await reader.next(h, end);
            if (!nextErr) readErr = co_await reader.readAll(value, 65536);
        };
        runToEnd(run);
        ASSERT_FALSE(nextErr) << nextErr.message();
        // 65536 bytes equal the bound and pass; 65537 fail, and the reader reports that a limit
        // was exceeded.
        if (size == 65536) {
            EXPECT_FALSE(readErr) << readErr.message();
            EXPECT_EQ(value.size(), size);
        } else {
            EXPECT_TRUE(readErr);
            EXPECT_TRUE(reader.limitExceeded());
        }
    }
}

TEST(MultipartReader, LargeContentPassesThroughTheFixedBuffer) {
    MultipartReader::Limits limits;
    // A 64 KiB buffer against 3 MiB of content, so the content must stream through the buffer
    // rather than be held whole.
    limits.buffer = 64 * 1024;
    std::string content(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
    const std::string body = partText("big", "file", content) + "--big--\r\n";
    Outcome o = readAll(body, "big", {16384, 7000}, limits);
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(o.parts.size(), 1u);
    EXPECT_TRUE(o.parts[0].content == content);
    // Neither the pieces handed out nor the reads from the source may exceed the buffer bound.
    EXPECT_LE(o.largestPiece, limits.buffer);
    EXPECT_LE(o.largestRead, limits.buffer);
}

TEST(MultipartBoundary, ContentTypes) {
    struct Case {
        std::string contentType;
        std::string boundary;  // "" when refused
    };
    // Type and parameter names are matched without regard to case, and a quoted boundary may hold
    // spaces and a colon. multipart/mixed is accepted. A missing, empty or unterminated boundary
    // is refused, as is any non-multipart type or a boundary of 201 characters.
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
        {"multipart/form-data;boundary=x;charset=utf-8", "x"},
        {"multipart/mixed; boundary=m", "m"},
        {"multipart/form-data", ""},
        {"multipart/form-data; boundary=", ""},
        {"multipart/form-data; boundary=\"unterminated", ""},
        {"application/x-www-form-urlencoded", ""},
        {"text/plain; boundary=abc", ""},
        {"", ""},
        {"multipart/form-data; boundary=" + std::string(201, 'b'), ""},
    };
    for (const auto& c : cases) {
        auto [boundary, err] = multipartBoundary(c.contentType);
        EXPECT_EQ(boundary, c.boundary) << c.contentType;
        // An error is returned exactly when no boundary is.
        EXPECT_EQ(static_cast<bool>(err), c.boundary.empty()) << c.contentType;
    }
}

}  // namespace
}  // namespace duvaza::web
