// The counters of /metrics and their text: escaping, histogram buckets,
// request kinds that clients cannot multiply, and the strict reader of the
// text that the end-to-end tests rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "support/metrics_text.h"

namespace duvaza::metrics {
namespace {

using namespace std::chrono_literals;
using testsupport::parseMetricsText;

// The writer's escaping must match the reader's: a help text with a backslash and a line feed, and
// label values with a backslash, a quote and a line feed, must all read back byte for byte.
TEST(MetricsTextTest, WrittenTextReadsBackWithItsEscapes) {
    Exposition out;
    out.family("t_events_total", "counter", "Events with \\ and\na second line.");
    out.sample("t_events_total", {{"path", "C:\\dir"}, {"quote", "say \"hi\""}, {"lines", "a\nb"}}, uint64_t{7});
    // All labels empty still makes a series of its own, apart from the escaped one, and a zero
    // value is written rather than left out.
    out.sample("t_events_total", {{"path", ""}, {"quote", ""}, {"lines", ""}}, uint64_t{0});
    // single writes the family header and one unlabelled sample in one call, here from an int.
    out.single("t_ratio", "gauge", "A ratio.", 3);
    out.family("t_fraction", "gauge", "A fraction.");
    // A fractional value must be written so that it reads back as exactly 0.25.
    out.sample("t_fraction", {}, 0.25);

    // The reader returns the parsed metrics and an error; on failure the whole text is printed so
    // the writer's output can be seen.
    auto [m, err] = parseMetricsText(out.text());
    ASSERT_FALSE(err) << err.message() << "\n" << out.text();
    EXPECT_EQ(m.help["t_events_total"], "Events with \\ and\na second line.");
    EXPECT_EQ(m.types["t_events_total"], "counter");
    EXPECT_EQ(m.value("t_events_total", {{"path", "C:\\dir"}, {"quote", "say \"hi\""}, {"lines", "a\nb"}}), 7);
    EXPECT_EQ(m.value("t_events_total", {{"path", ""}, {"quote", ""}, {"lines", ""}}), 0);
    EXPECT_EQ(m.value("t_ratio"), 3);
    EXPECT_EQ(m.value("t_fraction"), 0.25);
}

// With bounds of 0.01, 0.1 and 1 seconds the nine durations fill the buckets cumulatively: 1, 10
// and 10 ms give 3 at 0.01; adding 50 and 100 ms gives 5 at 0.1; adding 900 and 1000 ms gives 7 at
// 1; 1500 and 30000 ms reach 9 at +Inf.
TEST(MetricsTextTest, HistogramBucketsAreCumulativeUpToInfinity) {
    Histogram h({0.01, 0.1, 1});
    // On a bound counts into that bound's bucket.
    for (auto d : {1ms, 10ms, 10ms, 50ms, 100ms, 900ms, 1000ms, 1500ms, 30000ms}) h.observe(d);
    Exposition out;
    out.family("t_seconds", "histogram", "Durations.");
    // write emits the _bucket, _sum and _count samples under the given name; the family header
    // comes from the caller beforehand.
    h.write(out, "t_seconds");
    auto [m, err] = parseMetricsText(out.text());
    ASSERT_FALSE(err) << err.message() << "\n" << out.text();
    struct Bucket {
        std::string le;
        double count;
    };
    for (const Bucket& b : std::vector<Bucket>{{"0.01", 3}, {"0.1", 5}, {"1", 7}, {"+Inf", 9}})
        EXPECT_EQ(m.value("t_seconds_bucket", {{"le", b.le}}), b.count) << "le " << b.le;
    EXPECT_EQ(m.value("t_seconds_count"), 9);
    // Checked before the dereference below, so a missing sum fails here instead of dereferencing
    // an empty optional.
    ASSERT_TRUE(m.value("t_seconds_sum").has_value());
    // In seconds: 0.001 + 0.01 + 0.01 + 0.05 + 0.1 + 0.9 + 1 + 1.5 + 30 = 33.571; the tolerance
    // absorbs floating point rounding.
    EXPECT_NEAR(*m.value("t_seconds_sum"), 33.571, 1e-9);
}

// Only the listed resource and action pairs keep their names; any other pair, including one that
// differs only in case, is counted under other/other. Result codes lose their leading underscore,
// and an unknown code is counted as other.
TEST(MetricsTextTest, RequestsOfUnknownKindsShareOneSeries) {
    // Only these two (resource, action) pairs are known kinds.
    RequestStats stats({{"sync", "EXEC"}, {"person", "RETRIEVE"}});
    struct Case {
        std::string resource, action, code;
    };
    const std::vector<Case> requests = {
        {"sync", "EXEC", "_OK"},         {"sync", "EXEC", "_OK"},       {"sync", "EXEC", "_FAIL"},
        {"person", "RETRIEVE", "_OK"},   {"Person", "RETRIEVE", "_OK"},  // names compare with their case
        {"weather", "RETRIEVE", "_FAIL"}, {"person", "DELETE", "_FAIL"}, {"auth", "LOGIN", "_CHALLENGE"},
        {"sync", "EXEC", "_FAIL_SYNC_API"}, {"sync", "EXEC", "_SOMETHING"},
    };
    for (const auto& r : requests)
        stats.count(stats.kind(r.resource, r.action), RequestStats::result(r.code), 2ms);
    Exposition out;
    stats.write(out);
    auto [m, err] = parseMetricsText(out.text());
    ASSERT_FALSE(err) << err.message() << "\n" << out.text();

    struct Series {
        std::string resource, action, result;
        double count;
    };
    // Traced from the requests: weather RETRIEVE and person DELETE both fail under unknown kinds,
    // so other/other FAIL is 2; "Person" is folded into other/other OK; "_SOMETHING" on a known
    // kind becomes result other.
    const std::vector<Series> expected = {
        {"sync", "EXEC", "OK", 2},          {"sync", "EXEC", "FAIL", 1},          {"sync", "EXEC", "FAIL_SYNC_API", 1},
        {"sync", "EXEC", "other", 1},       {"person", "RETRIEVE", "OK", 1},      {"other", "other", "OK", 1},
        {"other", "other", "FAIL", 2},      {"other", "other", "CHALLENGE", 1},
    };
    double total = 0;
    for (const auto& s : expected) {
        EXPECT_EQ(m.value("duvaza_requests_total", {{"resource", s.resource}, {"action", s.action}, {"result", s.result}}),
                  s.count)
            << s.resource << " " << s.action << " " << s.result;
        total += s.count;
    }
    // No other series: series never counted are left out.
    EXPECT_EQ(m.sum("duvaza_requests_total"), total);
    size_t series = 0;
    // The bool adds 0 or 1, counting only the samples of this family.
    for (const auto& s : m.samples) series += s.name == "duvaza_requests_total";
    EXPECT_EQ(series, expected.size());
    // The duration histogram counts all ten requests, those folded into other/other included.
    EXPECT_EQ(m.value("duvaza_request_duration_seconds_count"), static_cast<double>(requests.size()));
}

// The reader is strict so that end-to-end tests catch any slip of the writer: each case breaks
// exactly one rule.
TEST(MetricsTextTest, ReaderRefusesBrokenTexts) {
    const std::string good =
        "# HELP a_total Things.\n# TYPE a_total counter\na_total{k=\"v\"} 1\n"
        "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3.5\nh_count 2\n";
    {
        auto [m, err] = parseMetricsText(good);
        ASSERT_FALSE(err) << err.message();
        // One counter sample plus the histogram's two buckets, sum and count make 5.
        EXPECT_EQ(m.samples.size(), 5u);
    }
    struct Case {
        std::string label, text;
    };
    const std::vector<Case> cases = {
        {"no line feed at the end", "# TYPE g gauge\ng 1"},
        {"a sample without TYPE", "# TYPE g gauge\ng 1\nother 2\n"},
        {"TYPE after the family's samples", "# TYPE g gauge\ng{a=\"1\"} 1\n# TYPE g gauge\n"},
        {"TYPE after a sample of the family", "g 1\n# TYPE g gauge\n"},
        {"an unknown type", "# TYPE g meter\ng 1\n"},
        {"a counter without _total", "# TYPE c counter\nc 1\n"},
        {"a series twice", "# TYPE g gauge\ng{a=\"1\"} 1\ng{a=\"1\"} 2\n"},
        {"a label twice", "# TYPE g gauge\ng{a=\"1\",a=\"2\"} 1\n"},
        {"an unknown escape", "# TYPE g gauge\ng{a=\"\\t\"} 1\n"},
        {"an unclosed label", "# TYPE g gauge\ng{a=\"1} 1\n"},
        {"a value that is no number", "# TYPE g gauge\ng one\n"},
        {"two blanks before the value", "# TYPE g gauge\ng  1\n"},
        {"a bad name", "# TYPE g gauge\n1g 1\n"},
        {"buckets not cumulative", "# TYPE h histogram\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n"},
        {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
        {"a count other than +Inf's", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
        {"no sum", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 2\n"},
        {"a bucket without le", "# TYPE h histogram\nh_bucket 2\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n"},
    };
    for (const auto& c : cases) {
        auto [m, err] = parseMetricsText(c.text);
        // Only the presence of an error is checked; the label names the rule that was broken.
        EXPECT_TRUE(err) << c.label;
    }
}

}  // namespace
}  // namespace duvaza::metrics
