// Range headers, HTTP dates and the preconditions of a file request. The
// input is five lines: Range, If-Modified-Since, If-None-Match, If-Match,
// If-Range; the file size comes from the input's length.
#include <string>
#include <string_view>
#include <vector>

#include "targets.h"
#include "web/conditional.h"

namespace duvaza::fuzz {

int conditional(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    while (lines.size() < 5) {
        size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(nl + 1);
        }
    }
    const uint64_t fileSize = size * 37;
    web::ByteRange range;
    if (web::parseRange(lines[0], fileSize, range) == web::RangeResult::one) {
        require(range.length > 0, "empty range");
        require(range.start < fileSize && range.length <= fileSize - range.start, "range beyond the file");
    }
    const int64_t date = web::parseHttpDate(lines[1]);
    if (date >= 0 && date < 253402300800) {  // before the year 10000
        require(web::parseHttpDate(web::httpDate(date)) == date, "date does not read back");
    }
    const web::Validators v{web::strongEtag(1, 2, fileSize, date), date < 0 ? 0 : date};
    const web::Preconditions p{lines[3], lines[2], lines[1], lines[1], lines[4]};
    const web::Outcome o = web::evaluate(p, v, true);
    if (lines[3] == v.etag) require(o != web::Outcome::preconditionFailed, "own tag refused");
    if (lines[4] == v.etag) require(web::rangeAllowed(p, v), "own tag not taken for If-Range");
    return 0;
}

}  // namespace duvaza::fuzz
