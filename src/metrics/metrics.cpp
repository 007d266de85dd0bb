/*
 * Builds the Prometheus exposition text for "/metrics" and holds the counters behind it.
 * Exposition appends text: family() writes a family's HELP and TYPE lines, and each sample() call
 * writes one line for that family after them. Histogram and RequestStats count into relaxed
 * atomics while requests run. When the text is asked for, they read those atomics and write their
 * families into an Exposition.
 */
#include "metrics/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

namespace duvaza::metrics {

namespace {

// HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// A label value: backslash, double quote and line feed escaped.
std::string escapeLabel(std::string_view s) {
    // Unlike HELP text, a label value sits between double quotes, so the quote is escaped as well.
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string formatDouble(double v) {
    if (std::isnan(v)) return "NaN";
    // Prometheus spells these values NaN, +Inf and -Inf; to_chars would spell them another way.
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Writes the shortest text that reads back as the same double, which fits in the buffer.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, p);
}

}  // namespace

// ---- Exposition ----

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += escapeHelp(help);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void Exposition::labelsAndValue(std::string_view name, const Labels& labels, std::string_view value) {
    text_ += name;
    if (!labels.empty()) {
        text_ += '{';
        bool first = true;
        for (const auto& [key, v] : labels) {
            if (!first) text_ += ',';
            first = false;
            text_ += key;
            text_ += "=\"";
            text_ += escapeLabel(v);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
}

void Exposition::sample(std::string_view name, const Labels& labels, double value) {
    labelsAndValue(name, labels, formatDouble(value));
}

void Exposition::sample(std::string_view name, const Labels& labels, uint64_t value) {
    labelsAndValue(name, labels, std::to_string(value));
}

void Exposition::single(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
    family(name, type, help);
    sample(name, value);
}

// ---- Histogram ----

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
    for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(std::chrono::nanoseconds d) {
    const double seconds = std::chrono::duration<double>(d).count();
    // lower_bound picks the first bound not below the value, so a value equal to a bound counts in
    // that bound's bucket, since le is inclusive. With bounds {0.001, 0.0025}, 0.0025 s lands at
    // index 1 and 0.003 s at index 2, the slot past the bounds.
    const size_t at = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
    counts_[at].fetch_add(1, std::memory_order_relaxed);
    // A negative duration is still counted in the first bucket but adds nothing to the sum.
    sumNanos_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)), std::memory_order_relaxed);
}

void Histogram::write(Exposition& out, std::string_view name) const {
    const std::string bucket = std::string(name) + "_bucket";
    // Cumulative, and the count is the last of them: a scrape taken while
    // observations come in stays consistent in itself.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        cumulative += counts_[i].load(std::memory_order_relaxed);
        const std::string le = i < bounds_.size() ? formatDouble(bounds_[i]) : "+Inf";
        out.sample(bucket, {{"le", le}}, cumulative);
    }
    // The sum is kept in whole nanoseconds so that it can be one atomic integer; here it becomes
    // seconds.
    out.sample(std::string(name) + "_sum", {}, static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9);
    out.sample(std::string(name) + "_count", {}, cumulative);
}

// ---- RequestStats ----

RequestStats::Result RequestStats::result(std::string_view code) {
    if (code == "_OK") return ok;
    if (code == "_FAIL") return fail;
    if (code == "_CHALLENGE") return challenge;
    if (code == "_FAIL_SYNC_API") return failSyncApi;
    return otherResult;
}

RequestStats::RequestStats(std::vector<std::pair<std::string, std::string>> kinds)
    : kinds_(std::move(kinds)),
      latency_({0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}) {
    // "other" goes last, so kind() can return kinds_.size() - 1 for any unknown pair without
    // searching for it.
    kinds_.emplace_back("other", "other");
    // With three kinds given, there are four kinds in all, which makes 4 × 5 = 20 counters, one
    // per kind and result.
    const size_t n = kinds_.size() * resultCount;
    counts_.reset(new std::atomic<uint64_t>[n]);
    for (size_t i = 0; i < n; ++i) counts_[i].store(0, std::memory_order_relaxed);
}

size_t RequestStats::kind(std::string_view resource, std::string_view action) const {
    for (size_t i = 0; i + 1 < kinds_.size(); ++i)
        if (kinds_[i].first == resource && kinds_[i].second == action) return i;
    return kinds_.size() - 1;
}

void RequestStats::count(size_t kind, Result result, std::chrono::nanoseconds took) {
    // min sends an out-of-range kind index to the "other" row rather than past the end of the
    // array.
    counts_[std::min(kind, kinds_.size() - 1) * resultCount + result].fetch_add(1, std::memory_order_relaxed);
    latency_.observe(took);
}

void RequestStats::write(Exposition& out) const {
    // The order must match the Result enum, since r indexes both this table and the counters.
    static const char* const names[resultCount] = {"OK", "FAIL", "CHALLENGE", "FAIL_SYNC_API", "other"};
    out.family("duvaza_requests_total", "counter", "Protocol requests answered, by resource, action and result.");
    for (size_t k = 0; k < kinds_.size(); ++k)
        for (unsigned r = 0; r < resultCount; ++r)
            if (uint64_t n = counts_[k * resultCount + r].load(std::memory_order_relaxed))
                out.sample("duvaza_requests_total",
                           {{"resource", kinds_[k].first}, {"action", kinds_[k].second}, {"result", names[r]}}, n);
    out.family("duvaza_request_duration_seconds", "histogram",
               "Time from the start of a protocol request to its answer.");
    latency_.write(out, "duvaza_request_duration_seconds");
}

// ---- process ----

Counters& counters() {
    static Counters c;
    return c;
}

uint64_t ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    // The second field of statm is the count of resident pages; for example, 1000 pages of 4096
    // bytes give 4096000 bytes.
    if (!(in >> size >> resident)) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

}  // namespace duvaza::metrics
