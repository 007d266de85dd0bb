#pragma once
// The conditional and range requests of HTTP for one stored file: byte
// ranges, entity tags, dates, and the order in which the preconditions are
// judged. Plain text in, decisions out: no sockets, no files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duvaza::web {

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDate(int64_t unixSeconds);
// -1 when the text is not a date in one of the three HTTP formats.
int64_t parseHttpDate(std::string_view text);

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

enum class RangeResult { none, one, unsatisfiable, invalid };

// Understands "bytes=a-b", "bytes=a-" and "bytes=-n". A list of several
// ranges is answered with the whole file (none).
RangeResult parseRange(std::string_view header, uint64_t size, ByteRange& out);

// What identifies one version of a file: a strong entity tag (with its
// quotes) and the modification time in whole seconds.
struct Validators {
    std::string etag;
    int64_t modified = 0;
};

// A strong entity tag from the file's identity (device, inode), size and
// modification time in nanoseconds: a replaced or rewritten file gets a new
// one, also within the same second.
std::string strongEtag(uint64_t device, uint64_t inode, uint64_t size, int64_t modifiedNs);

// The values of the request's conditional headers; nullopt when absent.
struct Preconditions {
    std::optional<std::string_view> ifMatch;
    std::optional<std::string_view> ifNoneMatch;
    std::optional<std::string_view> ifModifiedSince;
    std::optional<std::string_view> ifUnmodifiedSince;
    std::optional<std::string_view> ifRange;
};

enum class Outcome { proceed, notModified, preconditionFailed };

// The preconditions in the order HTTP judges them: If-Match, else
// If-Unmodified-Since; then If-None-Match, else If-Modified-Since (the
// latter only for GET and HEAD).
Outcome evaluate(const Preconditions& p, const Validators& v, bool getOrHead);

// Whether a Range may be served: true without If-Range, otherwise only when
// If-Range names this version exactly (a strong entity tag, or the date of
// Last-Modified).
bool rangeAllowed(const Preconditions& p, const Validators& v);

}  // namespace duvaza::web
