/*
 * Implements the HTTP conditional request and byte range rules for serving files. evaluate judges
 * If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since against an entity tag and a
 * modification time in seconds. rangeAllowed judges If-Range, and parseRange reads a Range header
 * against the file size. Entity tag lists are read by forEachTag, and dates are written and read
 * by httpDate and parseHttpDate.
 */
#include "web/conditional.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace duvaza::web {

std::string httpDate(int64_t unixSeconds) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

int64_t parseHttpDate(std::string_view text) {
    std::string s(text);
    // Tries the three HTTP date forms in turn. A form counts only when it consumes the whole text,
    // and -1 means no form fitted.
    for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
        struct tm tm {};
        const char* end = strptime(s.c_str(), fmt, &tm);
        if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
    }
    return -1;
}

namespace {

bool parseNum(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    // from_chars for an unsigned type takes digits only, so a sign, trailing text or overflow
    // fails.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One entity tag at the start of text: W/ and the quoted value.
struct EntityTag {
    bool weak = false;
    std::string_view opaque;  // with its quotes
};

// Reads the list "*" or `tag, W/"tag", ...`. The callback gets each tag;
// false for a malformed list. star tells whether the list was "*".
template <typename F>
bool forEachTag(std::string_view list, bool& star, F&& each) {
    list = trim(list);
    star = list == "*";
    if (star) return true;
    bool any = false;
    while (!list.empty()) {
        EntityTag tag;
        if (list.substr(0, 2) == "W/") {
            tag.weak = true;
            list.remove_prefix(2);
        }
        // Each opaque value keeps its quotes, so it compares directly with the output of
        // strongEtag. Tags passed to each before a later malformed part are not taken back, so
        // callers combine them with ok.
        if (list.empty() || list.front() != '"') return false;
        size_t close = list.find('"', 1);
        if (close == std::string_view::npos) return false;
        tag.opaque = list.substr(0, close + 1);
        each(tag);
        any = true;
        list = trim(list.substr(close + 1));
        if (list.empty()) break;
        if (list.front() != ',') return false;
        // Empty list elements (", ,") are allowed.
        while (!list.empty() && (list.front() == ',' || list.front() == ' ' || list.front() == '\t'))
            list.remove_prefix(1);
    }
    return any;
}

// Strong comparison (If-Match, If-Range): both strong and equal.
bool matchesStrong(std::string_view list, const std::string& etag) {
    bool star = false, found = false;
    bool ok = forEachTag(list, star, [&](const EntityTag& t) { found = found || (!t.weak && t.opaque == etag); });
    return ok && (star || found);
}

// Weak comparison (If-None-Match): equal values, weak or not.
bool matchesWeak(std::string_view list, const std::string& etag) {
    bool star = false, found = false;
    bool ok = forEachTag(list, star, [&](const EntityTag& t) { found = found || t.opaque == etag; });
    return ok && (star || found);
}

}  // namespace

RangeResult parseRange(std::string_view header, uint64_t size, ByteRange& out) {
    header = trim(header);
    if (header.empty()) return RangeResult::none;
    if (header.substr(0, 6) != "bytes=") return RangeResult::invalid;
    std::string_view ranges = header.substr(6);
    // More than one range returns none, the same as no Range header.
    if (ranges.find(',') != std::string_view::npos) return RangeResult::none;
    ranges = trim(ranges);
    auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return RangeResult::invalid;
    std::string_view a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
    // Suffix form: "bytes=-500" on 1000 bytes gives start 500 and 500 bytes, and on a 300-byte
    // file it is clamped to all 300. An empty file cannot satisfy any suffix.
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
    // This is checked before the end is parsed, so "bytes=2000-1" on 1000 bytes is unsatisfiable
    // rather than invalid.
    if (first >= size) return RangeResult::unsatisfiable;
    uint64_t last = size - 1;
    if (!b.empty()) {
        if (!parseNum(b, last) || last < first) return RangeResult::invalid;
        // An end past the file is clamped: "bytes=100-5000" on 1000 bytes gives start 100 and 900
        // bytes.
        if (last >= size) last = size - 1;
    }
    out = {first, last - first + 1};
    return RangeResult::one;
}

std::string strongEtag(uint64_t device, uint64_t inode, uint64_t size, int64_t modifiedNs) {
    char buf[96];
    // Quoted lower-case hex of the four numbers joined by dashes: device 1, inode 42, size 10 and
    // time 0 give "1-2a-a-0" in quotes.
    std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx-%llx\"", static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(modifiedNs));
    return buf;
}

Outcome evaluate(const Preconditions& p, const Validators& v, bool getOrHead) {
    // If-Unmodified-Since counts only without If-Match. If-Modified-Since counts only without
    // If-None-Match, and only for GET or HEAD.
    if (p.ifMatch) {
        if (!matchesStrong(*p.ifMatch, v.etag)) return Outcome::preconditionFailed;
    } else if (p.ifUnmodifiedSince) {
        // A date that cannot be read is ignored.
        int64_t date = parseHttpDate(trim(*p.ifUnmodifiedSince));
        if (date >= 0 && v.modified > date) return Outcome::preconditionFailed;
    }
    if (p.ifNoneMatch) {
        // A match on other methods fails the precondition instead of answering not modified.
        if (matchesWeak(*p.ifNoneMatch, v.etag)) return getOrHead ? Outcome::notModified : Outcome::preconditionFailed;
    } else if (p.ifModifiedSince && getOrHead) {
        int64_t date = parseHttpDate(trim(*p.ifModifiedSince));
        if (date >= 0 && v.modified <= date) return Outcome::notModified;
    }
    return Outcome::proceed;
}

bool rangeAllowed(const Preconditions& p, const Validators& v) {
    if (!p.ifRange) return true;
    std::string_view value = trim(*p.ifRange);
    if (!value.empty() && (value.front() == '"' || value.substr(0, 2) == "W/")) {
        // Exactly one strong tag, no list.
        bool star = false, found = false;
        int count = 0;
        // found is overwritten for each tag, and count rejects lists, so only a single strong tag
        // equal to the etag allows the range.
        bool ok = forEachTag(value, star, [&](const EntityTag& t) {
            found = !t.weak && t.opaque == v.etag;
            ++count;
        });
        return ok && count == 1 && found;
    }
    // A date allows the range only when it equals the modification time exactly. An unreadable
    // date gives -1 and refuses the range.
    int64_t date = parseHttpDate(value);
    return date >= 0 && date == v.modified;
}

}  // namespace duvaza::web
