#pragma once
// A strict reader of the Prometheus text exposition format (version 0.0.4)
// for tests: every line is empty, a comment or a sample
// `name{label="value",...} value [timestamp]` and ends with a line feed.
// Beyond the line grammar it checks what makes a scrape usable: every
// sample's family has one TYPE line, given before its samples; a counter's
// samples end in "_total"; a histogram has _bucket samples with "le"
// labels that grow, with cumulative counts, up to le="+Inf" equal to its
// _count, and a _sum; no series appears twice.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace testsupport {

struct MetricSample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct MetricsText {
    std::map<std::string, std::string> types;  // family name -> type
    std::map<std::string, std::string> help;   // family name -> text, unescaped
    std::vector<MetricSample> samples;         // in their order

    // The value of the sample of this name with exactly these labels.
    std::optional<double> value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
    // The sum over the samples of this name whose labels include these.
    double sum(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
};

// The samples of this name whose values differ from one scrape to a later
// one, by their labels, with the growth (a series new in the later one
// grows from 0).
std::map<std::map<std::string, std::string>, double> grownSeries(const MetricsText& before, const MetricsText& after,
                                                                 const std::string& name);

// The parsed text, or an error naming the line (1-based) and the fault.
duvaza::Res<MetricsText> parseMetricsText(std::string_view text);

// GET /metrics of the server on 127.0.0.1:port, parsed; an error for any
// answer but 200 with the text format's content type.
duvaza::Res<MetricsText> scrapeMetrics(uint16_t port);

}  // namespace testsupport
