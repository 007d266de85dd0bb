// Byte ranges, entity tags and the order of the HTTP preconditions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/conditional.h"

namespace duvaza::web {
namespace {

// With a size of 100, a suffix range counts from the end ("bytes=-5" gives start 95, length 5),
// and a suffix longer than the size is clamped to the whole body ("-500" gives 0 and 100). An end
// past the size is cut to the last byte ("50-5000" gives 50 and 50). A start at or past the size,
// or a zero-length suffix, is unsatisfiable. A list of several ranges yields none, the same result
// as no header.
TEST(ConditionalTest, RangeHeaders) {
    struct Case {
        const char* header;
        RangeResult result;
        uint64_t start, length;
    };
    // All expected starts and lengths below assume this size of 100 bytes.
    const uint64_t size = 100;
    const std::vector<Case> cases = {
        {"", RangeResult::none, 0, 0},
        {"bytes=0-9", RangeResult::one, 0, 10},
        {" bytes=90- ", RangeResult::one, 90, 10},
        {"bytes=-5", RangeResult::one, 95, 5},
        {"bytes=-500", RangeResult::one, 0, 100},
        {"bytes=50-5000", RangeResult::one, 50, 50},
        {"bytes=100-", RangeResult::unsatisfiable, 0, 0},
        {"bytes=-0", RangeResult::unsatisfiable, 0, 0},
        {"bytes=0-1,5-6", RangeResult::none, 0, 0},
        {"items=0-1", RangeResult::invalid, 0, 0},
        {"bytes=5-1", RangeResult::invalid, 0, 0},
        {"bytes=x-1", RangeResult::invalid, 0, 0},
        {"bytes=1", RangeResult::invalid, 0, 0},
        {"bytes=18446744073709551616-", RangeResult::invalid, 0, 0},
    };
    // The digit string in the last case is one above the largest uint64_t, so it must come back
    // invalid rather than wrap around to zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        ByteRange r;
        ASSERT_EQ(parseRange(c.header, size, r), c.result);
        // The range is only filled in for RangeResult::one; for every other result its contents
        // are not checked.
        if (c.result == RangeResult::one) {
            EXPECT_EQ(r.start, c.start);
            EXPECT_EQ(r.length, c.length);
        }
    }
    ByteRange r;
    // On an empty body, even a one-byte suffix range is unsatisfiable, because there is no byte to
    // serve.
    EXPECT_EQ(parseRange("bytes=-1", 0, r), RangeResult::unsatisfiable);
}

TEST(ConditionalTest, HttpDatesRoundTripInAllThreeFormats) {
    // Formatting always uses the IMF-fixdate form. Parsing accepts the same instant in that form,
    // in the RFC 850 form with a two-digit year, and in the asctime form with a space-padded day.
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parseHttpDate(text), 784111777) << text;
    // Any extra text after a valid date fails the whole parse, and so does a value that looks like
    // an entity tag. Every failure returns -1.
    for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "\"abc\""})
        EXPECT_EQ(parseHttpDate(text), -1) << text;
}

TEST(ConditionalTest, EntityTagsChangeWithEachPartOfTheIdentity) {
    // The tag is quoted like a strong entity tag, and changing any one of the four arguments on
    // its own must give a different tag.
    const std::string base = strongEtag(1, 2, 3, 4);
    EXPECT_EQ(base.front(), '"');
    EXPECT_EQ(base.back(), '"');
    for (const std::string& other : {strongEtag(9, 2, 3, 4), strongEtag(1, 9, 3, 4), strongEtag(1, 2, 9, 4),
                                     strongEtag(1, 2, 3, 9)})
        EXPECT_NE(other, base);
}

// One precondition header set, the others absent.
Preconditions with(std::optional<std::string_view> Preconditions::*field, std::string_view value,
                   Preconditions p = {}) {
    // The third argument lets calls nest, so with(&P::a, x, with(&P::b, y)) sets two headers on
    // the same copy.
    p.*field = value;
    return p;
}

TEST(ConditionalTest, PreconditionsInTheirOrder) {
    using P = Preconditions;
    // The last-modified time equals `at`, and `before` is one second earlier, so
    // If-Unmodified-Since: before fails and If-Modified-Since: before passes.
    const Validators v{"\"abc\"", 784111777};
    const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT", before = "Sun, 06 Nov 1994 08:49:36 GMT";
    struct Case {
        const char* label;
        Preconditions p;
        bool getOrHead;
        Outcome outcome;
    };
    // If-Match is checked first with strong comparison, so a weak tag never matches. When If-Match
    // is present, If-Unmodified-Since is skipped, and an unreadable date there is ignored.
    // If-None-Match matches weakly, giving notModified for GET or HEAD and preconditionFailed
    // otherwise. If-Modified-Since counts only for reads and is ignored once If-None-Match is
    // present.
    const std::vector<Case> cases = {
        {"none", {}, true, Outcome::proceed},
        {"if-match equal", with(&P::ifMatch, "\"abc\""), true, Outcome::proceed},
        {"if-match in a list", with(&P::ifMatch, "\"x\", \"abc\""), true, Outcome::proceed},
        {"if-match star", with(&P::ifMatch, "*"), false, Outcome::proceed},
        {"if-match weak", with(&P::ifMatch, "W/\"abc\""), true, Outcome::preconditionFailed},
        {"if-match other", with(&P::ifMatch, "\"x\""), true, Outcome::preconditionFailed},
        {"if-match malformed", with(&P::ifMatch, "abc"), true, Outcome::preconditionFailed},
        {"if-match holds, unmodified-since ignored", with(&P::ifUnmodifiedSince, before, with(&P::ifMatch, "\"abc\"")), true,
         Outcome::proceed},
        {"unmodified since then", with(&P::ifUnmodifiedSince, at), true, Outcome::proceed},
        {"modified after", with(&P::ifUnmodifiedSince, before), true, Outcome::preconditionFailed},
        {"unmodified-since unreadable", with(&P::ifUnmodifiedSince, "soon"), true, Outcome::proceed},
        {"if-none-match star", with(&P::ifNoneMatch, "*"), true, Outcome::notModified},
        {"if-none-match weak equal", with(&P::ifNoneMatch, "W/\"abc\""), true, Outcome::notModified},
        {"if-none-match for a change", with(&P::ifNoneMatch, "\"abc\""), false, Outcome::preconditionFailed},
        {"if-none-match other", with(&P::ifModifiedSince, at, with(&P::ifNoneMatch, "\"x\"")), true, Outcome::proceed},
        {"not modified since", with(&P::ifModifiedSince, at), true, Outcome::notModified},
        {"modified since", with(&P::ifModifiedSince, before), true, Outcome::proceed},
        {"modified-since only for reads", with(&P::ifModifiedSince, at), false, Outcome::proceed},
        {"failed if-match before if-none-match", with(&P::ifNoneMatch, "*", with(&P::ifMatch, "\"x\"")), true,
         Outcome::preconditionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(evaluate(c.p, v, c.getOrHead), c.outcome);
    }
}

TEST(ConditionalTest, IfRangeNamesExactlyThisVersion) {
    using P = Preconditions;
    const Validators v{"\"abc\"", 784111777};
    struct Case {
        std::optional<std::string_view> ifRange;
        bool allowed;
    };
    // Only one strong tag equal to the current tag, or a date exactly equal to the modification
    // time, allows the range. A weak or different tag, a list, "*", a date one second off either
    // way, an empty value and an unclosed quote all refuse it.
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"\"abc\"", true},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"W/\"abc\"", false},
        {"\"abd\"", false},
        {"\"abc\", \"abc\"", false},
        {"*", false},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"", false},
        {"\"abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange ? std::string(*c.ifRange) : "(absent)");
        // An absent If-Range leaves the Preconditions default-constructed, and a range is then
        // allowed.
        EXPECT_EQ(rangeAllowed(c.ifRange ? with(&P::ifRange, *c.ifRange) : Preconditions{}, v), c.allowed);
    }
}

}  // namespace
}  // namespace duvaza::web
