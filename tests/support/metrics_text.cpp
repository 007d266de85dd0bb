/*
 * Parses and checks Prometheus text exposition (version 0.0.4) for the tests. parseMetricsText
 * walks the body one line at a time: HELP and TYPE comments fill help and types, and every other
 * non-empty line goes through parseSample and must belong to a family that is already typed. After
 * the last line each histogram family is checked as a whole. scrapeMetrics fetches /metrics over
 * HTTPS and parses the body; value, sum and grownSeries query the parsed samples, and grownSeries
 * compares two scrapes.
 */
#include "support/metrics_text.h"

#include "support/tls_client.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

namespace testsupport {

namespace {

using duvaza::Error;

// Metric names may contain ':' but label names may not, and neither may start with a digit.
bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool nameChar(char c) { return nameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool labelStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool labelChar(char c) { return labelStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// A metric name at the start of s; "" when there is none.
std::string_view takeName(std::string_view& s, bool (*start)(char), bool (*more)(char)) {
    // On success the name is cut off the front of s, so the caller goes on right after it; on
    // failure s is left as it was.
    if (s.empty() || !start(s[0])) return {};
    size_t n = 1;
    while (n < s.size() && more(s[n])) ++n;
    std::string_view name = s.substr(0, n);
    s.remove_prefix(n);
    return name;
}

// The special words are matched as whole strings; a leading '+' is skipped by hand because
// from_chars does not take it, and the whole text must be consumed, so "1.5x" fails.
std::optional<double> parseValue(std::string_view s) {
    if (s == "+Inf" || s == "Inf") return INFINITY;
    if (s == "-Inf") return -INFINITY;
    if (s == "NaN") return NAN;
    if (s.empty()) return std::nullopt;
    double v = 0;
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The family a sample name belongs to, given the families typed so far.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
    // E.g. with a histogram typed as "req_seconds", "req_seconds_bucket" gives "req_seconds",
    // while "req_seconds_total" gives "" and the caller reports it; summaries do not take the
    // _bucket suffix.
    if (types.count(name)) return name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string_view sfx(suffix);
        // The name must be longer than the suffix, so a name that is only "_sum" never yields an
        // empty base.
        if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
            std::string base = name.substr(0, name.size() - sfx.size());
            auto it = types.find(base);
            if (it != types.end() && (it->second == "histogram" || (it->second == "summary" && sfx != "_bucket")))
                return base;
        }
    }
    return "";
}

Error lineError(size_t line, const std::string& what) { return Error("line " + std::to_string(line) + ": " + what); }

// The sample of one line, or an error.
Error parseSample(std::string_view s, size_t line, MetricSample& out) {
    // The line is consumed from the front: name, optional {labels}, one blank, value, then an
    // optional blank and an integer timestamp.
    std::string_view name = takeName(s, nameStart, nameChar);
    if (name.empty()) return lineError(line, "no metric name");
    out.name = std::string(name);
    if (!s.empty() && s[0] == '{') {
        s.remove_prefix(1);
        while (true) {
            // The check for '}' comes first in each round, so a trailing comma is accepted:
            // a{b="1",} 2 parses.
            if (!s.empty() && s[0] == '}') {
                s.remove_prefix(1);
                break;
            }
            std::string_view label = takeName(s, labelStart, labelChar);
            if (label.empty()) return lineError(line, "bad label name");
            if (s.size() < 2 || s[0] != '=' || s[1] != '"') return lineError(line, "label without =\"");
            s.remove_prefix(2);
            std::string value;
            bool closed = false;
            while (!s.empty()) {
                char c = s[0];
                s.remove_prefix(1);
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\n') return lineError(line, "raw line feed in a label value");
                if (c == '\\') {
                    if (s.empty()) return lineError(line, "escape at the end");
                    char e = s[0];
                    s.remove_prefix(1);
                    if (e == 'n') value += '\n';
                    else if (e == '\\' || e == '"') value += e;
                    else return lineError(line, "unknown escape in a label value");
                } else {
                    value += c;
                }
            }
            if (!closed) return lineError(line, "label value not closed");
            // A label name given twice is rejected; labels is a map, so their order in the line
            // does not matter for lookups.
            if (!out.labels.emplace(std::string(label), value).second) return lineError(line, "label given twice");
            if (!s.empty() && s[0] == ',') {
                s.remove_prefix(1);
                continue;
            }
            if (!s.empty() && s[0] == '}') continue;
            return lineError(line, "expected , or } after a label");
        }
    }
    // Exactly one blank is allowed here: "a  1" leaves an empty value text, and parseValue rejects
    // it.
    if (s.empty() || s[0] != ' ') return lineError(line, "no blank before the value");
    s.remove_prefix(1);
    const size_t blank = s.find(' ');
    auto value = parseValue(s.substr(0, blank));
    if (!value) return lineError(line, "bad value");
    out.value = *value;
    // The timestamp is only checked, not kept; "a 1 " gives an empty ts and "a 1 5 6" leaves a
    // blank in it, and both fail.
    if (blank != std::string_view::npos) {
        std::string_view ts = s.substr(blank + 1);
        int64_t t = 0;
        auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), t);
        if (ts.empty() || ec != std::errc() || p != ts.data() + ts.size()) return lineError(line, "bad timestamp");
    }
    return Error();
}

// The checks of a whole histogram family.
Error checkHistogram(const std::string& family, const MetricsText& m) {
    // Series are grouped by their labels without le, so each series of the family is checked on
    // its own; the lambda takes the labels by value, so erasing le does not change the sample.
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;  // other labels -> (le, count)
    std::map<std::string, double> counts;
    std::set<std::string> sums;
    auto key = [](std::map<std::string, std::string> labels) {
        labels.erase("le");
        std::string k;
        for (const auto& [n, v] : labels) k += n + "=" + v + ",";
        return k;
    };
    for (const auto& s : m.samples) {
        if (s.name == family + "_bucket") {
            auto le = s.labels.find("le");
            if (le == s.labels.end()) return Error(family + ": a bucket without le");
            auto bound = parseValue(le->second);
            if (!bound) return Error(family + ": bad le " + le->second);
            buckets[key(s.labels)].emplace_back(*bound, s.value);
        } else if (s.name == family + "_count") {
            counts[key(s.labels)] = s.value;
        } else if (s.name == family + "_sum") {
            sums.insert(key(s.labels));
        }
    }
    if (buckets.empty()) return Error(family + ": no buckets");
    for (const auto& [k, list] : buckets) {
        // Buckets are checked in the order they came: le 0.1 → 3, le 1 → 5, le +Inf → 5 passes,
        // while a 4 after the 5 fails.
        for (size_t i = 1; i < list.size(); ++i)
            if (!(list[i].first > list[i - 1].first) || list[i].second < list[i - 1].second)
                return Error(family + ": buckets not in growing order or not cumulative");
        if (!std::isinf(list.back().first)) return Error(family + ": no le=\"+Inf\" bucket");
        auto c = counts.find(k);
        // _count must equal the count of the last, infinite bucket.
        if (c == counts.end() || c->second != list.back().second)
            return Error(family + ": _count missing or not the +Inf bucket's count");
        if (!sums.count(k)) return Error(family + ": _sum missing");
    }
    return Error();
}

}  // namespace

// The labels must match exactly, so a sample with one more label is not found.
std::optional<double> MetricsText::value(const std::string& name, const std::map<std::string, std::string>& labels) const {
    for (const auto& s : samples)
        if (s.name == name && s.labels == labels) return s.value;
    return std::nullopt;
}

// Adds each sample of the name that has all of the given label pairs, whatever other labels it
// has; with no labels it adds every series of the name, and with no match it gives 0.
double MetricsText::sum(const std::string& name, const std::map<std::string, std::string>& labels) const {
    double total = 0;
    for (const auto& s : samples) {
        if (s.name != name) continue;
        bool match = true;
        for (const auto& [k, v] : labels) {
            auto it = s.labels.find(k);
            match = match && it != s.labels.end() && it->second == v;
        }
        if (match) total += s.value;
    }
    return total;
}

duvaza::Res<MetricsText> parseMetricsText(std::string_view text) {
    MetricsText m;
    // Since the text ends with '\n', every find below finds one and end + 1 never passes the end;
    // an empty text gives no samples and no error.
    if (!text.empty() && text.back() != '\n') return {m, Error("the last line does not end with a line feed")};
    std::set<std::string> sampled;  // families with samples so far
    // A series is identified by its name and labels in map order, so a{x="1",y="2"} and
    // a{y="2",x="1"} count as the same series.
    std::set<std::string> series;
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::string_view rest = line.substr(1);
            const bool help = rest.starts_with(" HELP ");
            const bool type = rest.starts_with(" TYPE ");
            // Only "# HELP " and "# TYPE " are parsed; "#HELP x" counts as an ordinary comment and
            // is skipped.
            if (!help && !type) continue;  // any other comment
            rest.remove_prefix(6);
            std::string_view name = takeName(rest, nameStart, nameChar);
            // A blank must follow the name unless the line ends there; a TYPE line needs its type,
            // while "# HELP x" gives an empty help text.
            if (name.empty() || (!rest.empty() && rest[0] != ' ') || (type && rest.empty()))
                return {m, lineError(lineNo, "bad HELP or TYPE line")};
            if (!rest.empty()) rest.remove_prefix(1);
            const std::string family(name);
            if (help) {
                std::string unescaped;
                for (size_t i = 0; i < rest.size(); ++i) {
                    if (rest[i] != '\\') {
                        unescaped += rest[i];
                        continue;
                    }
                    // HELP only knows \n and \\; unlike a label value, \" is an error here.
                    if (++i == rest.size()) return {m, lineError(lineNo, "escape at the end of HELP")};
                    if (rest[i] == 'n') unescaped += '\n';
                    else if (rest[i] == '\\') unescaped += '\\';
                    else return {m, lineError(lineNo, "unknown escape in HELP")};
                }
                if (!m.help.emplace(family, unescaped).second) return {m, lineError(lineNo, "HELP given twice")};
                continue;
            }
            static const std::set<std::string_view> known = {"counter", "gauge", "histogram", "summary", "untyped"};
            // The type must match one of the known words exactly, so a trailing blank makes it
            // unknown.
            if (!known.count(rest)) return {m, lineError(lineNo, "unknown type " + std::string(rest))};
            if (sampled.count(family)) return {m, lineError(lineNo, "TYPE after samples of " + family)};
            if (!m.types.emplace(family, std::string(rest)).second) return {m, lineError(lineNo, "TYPE given twice")};
            continue;
        }
        MetricSample s;
        if (Error err = parseSample(line, lineNo, s)) return {m, err};
        const std::string family = familyOf(s.name, m.types);
        if (family.empty()) return {m, lineError(lineNo, "no TYPE for the family of " + s.name)};
        // The family was found in types, so this lookup does not insert anything.
        const std::string& type = m.types[family];
        // A counter sample's family is found only by its full name, so the TYPE line must name it
        // with _total too, e.g. "# TYPE req_total counter" followed by "req_total 4".
        if (type == "counter" && !s.name.ends_with("_total"))
            return {m, lineError(lineNo, "counter " + s.name + " does not end in _total")};
        if (type == "histogram" && s.name == family) return {m, lineError(lineNo, "histogram sample without suffix")};
        std::string id = s.name + "{";
        for (const auto& [k, v] : s.labels) id += k + "=\"" + v + "\",";
        if (!series.insert(id).second) return {m, lineError(lineNo, "series given twice: " + id + "}")};
        sampled.insert(family);
        m.samples.push_back(std::move(s));
    }
    // The histograms are checked once all samples are in; on an error m is still returned with
    // what was parsed.
    for (const auto& [family, type] : m.types)
        if (type == "histogram")
            if (Error err = checkHistogram(family, m)) return {m, err};
    return {m, Error()};
}

duvaza::Res<MetricsText> scrapeMetrics(uint16_t port) {
    HttpResponse r = httpsGet(port, "/metrics");
    if (r.status != 200)
        return {{}, Error("GET /metrics answered " + std::to_string(r.status) + " " + r.error + ": " + r.body)};
    // The content type must match exactly, charset included.
    if (r.header("Content-Type") != "text/plain; version=0.0.4; charset=utf-8")
        return {{}, Error("content type " + r.header("Content-Type"))};
    return parseMetricsText(r.body);
}

std::map<std::map<std::string, std::string>, double> grownSeries(const MetricsText& before, const MetricsText& after,
                                                                 const std::string& name) {
    std::map<std::map<std::string, std::string>, double> grown;
    for (const auto& s : after.samples) {
        if (s.name != name) continue;
        // A series missing before counts as 0; unchanged series are left out, a fall shows as a
        // negative difference, and a series gone after does not appear.
        const double was = before.value(s.name, s.labels).value_or(0);
        if (s.value != was) grown[s.labels] = s.value - was;
    }
    return grown;
}

}  // namespace testsupport
