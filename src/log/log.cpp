#include "log/log.h"

#include <array>
#include <atomic>
#include <bit>

#include "db/db.h"
#include "log/queue.h"

namespace duvaza::log {

namespace {

constexpr std::array<std::string_view, 5> sources = {srcApp, srcAuth, srcDb, srcSync, srcWww};
constexpr uint64_t initialFilter = 1;

// The filters, by the index of the source in sources.
std::array<std::atomic<uint64_t>, sources.size()> filters = {initialFilter, initialFilter, initialFilter,
                                                             initialFilter, initialFilter};

// The index of the source in sources; sources.size() for an unknown one.
size_t sourceIndex(std::string_view source) {
    size_t i = 0;
    while (i < sources.size() && sources[i] != source) ++i;
    return i;
}

bool passes(uint64_t filter, uint64_t level) { return level != 0 && (filter == 0 || level <= filter); }

// The most message bytes in one INSERT: more are split into further ones.
constexpr size_t statementBytes = 4 << 20;

std::string insertSql(size_t rows) {
    std::string sql = "INSERT INTO log (personId, source, level, message, dateMilli) VALUES (?,?,?,?,?)";
    for (size_t i = 1; i < rows; ++i) sql += ",(?,?,?,?,?)";
    return sql;
}

// Writes batches into the table log: the consecutive entries of one pool in
// INSERTs of 1, 2, 4, ... rows, so that the few statement texts stay in the
// connections' statement caches.
class DatabaseSink final : public Sink {
public:
    void write(std::span<Entry> batch) override {
        size_t begin = 0;
        while (begin < batch.size()) {
            size_t end = begin + 1;
            while (end < batch.size() && batch[end].pool == batch[begin].pool) ++end;
            while (begin < end) {
                size_t n = 1, bytes = batch[begin].message.size();
                while (begin + n < end && bytes + batch[begin + n].message.size() <= statementBytes)
                    bytes += batch[begin + n++].message.size();
                n = std::bit_floor(n);
                insert(*batch[begin].pool, batch.subspan(begin, n));
                begin += n;
            }
        }
    }

private:
    static void insert(db::Pool& pool, std::span<Entry> rows) {
        db::Params params;
        params.reserve(rows.size() * 5);
        for (Entry& e : rows) {
            params.emplace_back(db::nullIfZeroU(e.personId));
            params.emplace_back(e.source);
            params.emplace_back(e.level);
            params.emplace_back(std::move(e.message));
            params.emplace_back(e.dateMilli);
        }
        if (!pool.exec(insertSql(rows.size()), params).second || rows.size() == 1) return;
        // A failed INSERT loses its rows, as it always has when the database
        // is down. But one row the table refuses (a message too long for its
        // column) fails the rows beside it as well: while the database
        // answers, they go one at a time, and only a refused one is lost.
        if (pool.ping()) return;
        for (size_t i = 0; i < rows.size(); ++i)
            pool.exec(insertSql(1), db::Params(params.begin() + 5 * i, params.begin() + 5 * (i + 1)));
    }
};

// Both live as long as the process: the writer thread may still run at exit.
Queue& queue() {
    static DatabaseSink* sink = new DatabaseSink();
    static Queue* q = new Queue(*sink);
    return *q;
}

}  // namespace

void Write(uint64_t personId, uint64_t level, std::string_view source, std::string_view message,
           const duvaza::Error& err) {
    const size_t i = sourceIndex(source);
    if (i == sources.size() || !passes(filters[i].load(std::memory_order_relaxed), level)) return;
    auto pool = db::Con();
    if (!pool) return;

    std::string text;
    if (!err) text = message;
    else if (!message.empty()) text = std::string(message) + ", " + err.message();
    else text = err.message();
    queue().push(Entry{std::move(pool), personId, level, sources[i], std::move(text)});
}

bool Enabled(std::string_view source, uint64_t level) {
    const size_t i = sourceIndex(source);
    return i < sources.size() && passes(filters[i].load(std::memory_order_relaxed), level);
}

void Error(uint64_t personId, std::string_view source, std::string_view message, const duvaza::Error& err) {
    Write(personId, 1, source, message, err);
}

void Warning(uint64_t personId, std::string_view source, std::string_view message, const duvaza::Error& err) {
    Write(personId, 2, source, message, err);
}

void Info(uint64_t personId, std::string_view source, std::string_view message) {
    Write(personId, 3, source, message);
}

void SetLevel(std::string_view source, uint64_t value) {
    const size_t i = sourceIndex(source);
    if (i < sources.size()) {
        filters[i].store(value, std::memory_order_relaxed);
        return;
    }
    Error(0, srcApp, "cannot set log level",
          duvaza::Error("log source '" + std::string(source) + "' does not exist"));
}

void Flush() { queue().flush(); }

void Stop() { queue().stop(); }

uint64_t Made() { return queue().pushed(); }

size_t Queued() { return queue().length(); }

void ResetForTests() {
    for (auto& f : filters) f.store(initialFilter, std::memory_order_relaxed);
}

}  // namespace duvaza::log
