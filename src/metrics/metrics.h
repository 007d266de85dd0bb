#pragma once
// What the server counts of its work, for "/metrics", and the text that
// tells it in the Prometheus exposition format (version 0.0.4). Counting
// happens where the work does, on atomics only; the text is made when it is
// asked for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duvaza::metrics {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// The text of one scrape: families, each with its HELP and TYPE lines
// before its samples.
class Exposition {
public:
    // type: "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, const Labels& labels, double value);
    void sample(std::string_view name, const Labels& labels, uint64_t value);
    void sample(std::string_view name, uint64_t value) { sample(name, {}, value); }
    // A family of one sample without labels.
    void single(std::string_view name, std::string_view type, std::string_view help, uint64_t value);
    const std::string& text() const { return text_; }

private:
    void labelsAndValue(std::string_view name, const Labels& labels, std::string_view value);
    std::string text_;
};

// Durations by fixed upper bounds (in seconds, ascending).
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);
    void observe(std::chrono::nanoseconds d);
    // The samples name_bucket (one per bound and +Inf), name_sum and
    // name_count of the family name (written before by the caller).
    void write(Exposition& out, std::string_view name) const;

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bound, the last for beyond them
    std::atomic<uint64_t> sumNanos_{0};
};

// Finished protocol requests by resource, action and result, and their
// latency. The kinds are fixed when it is made; a request of any other
// kind counts as resource and action "other", so that clients cannot add
// series.
class RequestStats {
public:
    // The results by the code after the action ("_OK" and so on).
    enum Result : unsigned { ok, fail, challenge, failSyncApi, otherResult, resultCount };
    static Result result(std::string_view code);

    explicit RequestStats(std::vector<std::pair<std::string, std::string>> kinds);
    // The kind's index; that of "other" when it is none of the kinds.
    size_t kind(std::string_view resource, std::string_view action) const;
    void count(size_t kind, Result result, std::chrono::nanoseconds took);
    // The families duvaza_requests_total (series counted at least once) and
    // duvaza_request_duration_seconds.
    void write(Exposition& out) const;

private:
    std::vector<std::pair<std::string, std::string>> kinds_;  // "other" last
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;         // kind * resultCount + result
    Histogram latency_;
};

// Counted by the server, the WebSocket hub and the transfers.
struct Counters {
    std::atomic<int64_t> connections{0};  // open connections, WebSockets included
    std::atomic<int64_t> sessions{0};     // connections with a logged-in session
    std::atomic<uint64_t> uploadBytes{0};    // of "/upload" bodies, as read
    std::atomic<uint64_t> downloadBytes{0};  // of files sent by "/download" and "/thumbs"
};
Counters& counters();

// The resident memory of the process, from /proc/self/statm; 0 when it
// cannot be read.
uint64_t ResidentBytes();

}  // namespace duvaza::metrics
