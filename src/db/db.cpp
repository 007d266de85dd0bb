/*
 * Wraps the MySQL C client API in a process-wide pool of connections to one server or a list of
 * cluster nodes. Pool hands out Connection objects that cache prepared statements keyed by SQL
 * text; Pool::exec, query and execText borrow an autocommit connection for one statement, while
 * begin wraps a connection with autocommit off in a Tx that keeps it until commit or rollback.
 * Each Connection records its last failure code and whether it broke, and these decide whether
 * giveBack keeps it idle, whether the pool moves to the next endpoint, and whether a Tx refuses
 * further work. Results come back as Rows of Value, which convert between integer, floating-point
 * and text forms on read. Open installs the shared pool that Con returns, and Close shuts it.
 */
#include "db/db.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <charconv>
#include <cstring>
#include <unordered_map>

namespace duvaza::db {

namespace {

// Once a connection holds this many statements, all of them are closed and the cache refills from
// empty.
constexpr size_t maxCachedStatements = 128;
// At most this many connections wait in each idle list; one given back to a full list is closed.
constexpr size_t maxIdleConnections = 32;

// Statement errors read "error CODE (SQLSTATE): text".
Error serverError(unsigned code, const char* sqlState, const char* text) {
    // IsDuplicateKey depends on this exact layout, matching the leading "error CODE (".
    return Error("error " + std::to_string(code) + " (" + sqlState + "): " + text);
}

Error clientError(MYSQL* h) { return serverError(mysql_errno(h), mysql_sqlstate(h), mysql_error(h)); }

Error stmtError(MYSQL_STMT* s) {
    return serverError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Client-side error codes (2000 and up) mean the connection itself failed;
// the server tells a connection that it kills or leaves at shut-down so
// before it closes it.
bool connectionLost(unsigned code) {
    // Errors that match mark the connection broken, so it is never reused, and spoil any
    // transaction running on it.
    return (code >= 2000 && code < 3000) || code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

// The server gave up the transaction for another one (a deadlock, which a
// cluster also reports when the transaction fails certification at COMMIT)
// or a row lock did not come in time.
bool conflict(unsigned code) { return code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT; }

// Succeeds only when the whole string parses: "12" gives 12, while "12x" and "" fail.
template <class T>
bool parseNumber(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool IsDuplicateKey(const Error& err) {
    // Built once: "error ", the number of ER_DUP_ENTRY and " (", the prefix serverError gives a
    // duplicate-key failure.
    static const std::string prefix = "error " + std::to_string(ER_DUP_ENTRY) + " (";
    return err.message().starts_with(prefix);
}

struct Connection {
    MYSQL* h = nullptr;
    std::unordered_map<std::string, MYSQL_STMT*> stmts;
    size_t endpoint = 0;     // index into the pool's endpoints
    // Transactional connections are kept in their own idle list, so a plain statement never runs
    // with autocommit off.
    bool transactional = false;  // autocommit off: for transactions only
    // The COMMIT of a transaction that only read has been sent and its
    // answer not yet read: nothing waited for it (see Tx::commit).
    bool commitAnswerOwed = false;
    // Once set, giveBack closes the connection instead of keeping it and drops the idle
    // connections to the same endpoint.
    bool broken = false;
    unsigned lastErrno = 0;  // of the last statement that failed

    // Reads the owed answer; false when the connection broke meanwhile.
    bool settle() {
        if (!commitAnswerOwed) return true;
        // The flag is cleared first so a failed read is not tried again; the COMMIT's result
        // itself is discarded.
        commitAnswerOwed = false;
        return mysql_read_query_result(h) == 0;
    }

    // An idle connection has nothing to read: when its socket is readable,
    // the server has closed it (shut down, or the connection was killed) or
    // sent the error that goes before that.
    bool closedByServer() const {
        pollfd p{static_cast<int>(mysql_get_socket(h)), POLLIN, 0};
        // A zero timeout makes the check immediate; a poll error also counts as closed.
        return ::poll(&p, 1, 0) != 0;
    }

    ~Connection() {
        // Statements are closed before the handle they belong to.
        for (auto& [_, s] : stmts) mysql_stmt_close(s);
        if (h) mysql_close(h);
    }

    void dropStatements() {
        for (auto& [_, s] : stmts) mysql_stmt_close(s);
        stmts.clear();
    }

    Res<MYSQL_STMT*> prepare(std::string_view sql) {
        std::string key(sql);
        if (auto it = stmts.find(key); it != stmts.end()) return {it->second, Error()};
        // At the limit every cached statement is closed, not only one, so the cache starts over
        // from empty.
        if (stmts.size() >= maxCachedStatements) dropStatements();
        MYSQL_STMT* s = mysql_stmt_init(h);
        if (!s) {
            broken = true;
            lastErrno = mysql_errno(h);
            return {nullptr, clientError(h)};
        }
        if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
            Error err = stmtError(s);
            lastErrno = mysql_stmt_errno(s);
            // Only connection-level codes break the connection; a syntax error leaves it usable.
            if (connectionLost(lastErrno)) broken = true;
            mysql_stmt_close(s);
            return {nullptr, err};
        }
        my_bool updateMax = 1;
        // Makes mysql_stmt_store_result fill each field's max_length, which fetchAll uses to size
        // its text buffers.
        mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
        stmts.emplace(std::move(key), s);
        return {s, Error()};
    }

    // Runs one statement; fills rows (when the statement has a result) or the
    // affected count and insert id.
    Error run(std::string_view sql, const Params& params, Rows* rows, ExecResult* result) {
        auto [s, err] = prepare(sql);
        if (err) return err;
        Error e = execute(s, params, rows, result);
        if (e) {
            lastErrno = mysql_stmt_errno(s);
            if (connectionLost(lastErrno)) broken = true;
            // Clears any pending result and the statement's state so the cached statement can run
            // again on this connection.
            mysql_stmt_free_result(s);
            mysql_stmt_reset(s);
        }
        return e;
    }

    Error execute(MYSQL_STMT* s, const Params& params, Rows* rows, ExecResult* result) {
        unsigned long count = mysql_stmt_param_count(s);
        // Checked first because mysql_stmt_bind_param reads one bind per placeholder whatever the
        // size of params.
        if (count != params.size())
            return Error("sql: expected " + std::to_string(count) + " arguments, got " + std::to_string(params.size()));

        std::vector<MYSQL_BIND> binds(params.size());
        std::vector<unsigned long> lengths(params.size());
        std::vector<my_bool> nulls(params.size());
        // Each bind points into params and into lengths and nulls, all of which must outlive
        // mysql_stmt_execute; they live until this function returns.
        for (size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            const auto& d = params[i].data();
            if (std::holds_alternative<Null>(d)) {
                nulls[i] = 1;
                b.buffer_type = MYSQL_TYPE_NULL;
                b.is_null = &nulls[i];
            } else if (auto* v = std::get_if<int64_t>(&d)) {
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = const_cast<int64_t*>(v);
            } else if (auto* v = std::get_if<uint64_t>(&d)) {
                // The same 8-byte buffer as the signed case, with is_unsigned telling the server
                // how to read the bits, so values above INT64_MAX arrive intact.
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = const_cast<uint64_t*>(v);
                b.is_unsigned = 1;
            } else if (auto* v = std::get_if<double>(&d)) {
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = const_cast<double*>(v);
            } else if (auto* v = std::get_if<std::string>(&d)) {
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = const_cast<char*>(v->data());
                lengths[i] = v->size();
                b.buffer_length = v->size();
                b.length = &lengths[i];
            } else if (auto* v = std::get_if<Param::Blob>(&d)) {
                b.buffer_type = MYSQL_TYPE_BLOB;
                b.buffer = const_cast<char*>(v->bytes.data());
                lengths[i] = v->bytes.size();
                b.buffer_length = v->bytes.size();
                b.length = &lengths[i];
            }
        }
        // A statement without placeholders needs no bind call.
        if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return stmtError(s);
        if (mysql_stmt_execute(s) != 0) return stmtError(s);

        unsigned fields = mysql_stmt_field_count(s);
        // Statements without a result set (INSERT, UPDATE, DDL) report their counts here; a null
        // result means the caller did not ask for them.
        if (fields == 0) {
            if (result) {
                result->affected = mysql_stmt_affected_rows(s);
                result->lastId = mysql_stmt_insert_id(s);
            }
            return Error();
        }
        Error e = fetchAll(s, fields, rows);
        mysql_stmt_free_result(s);
        return e;
    }

    Error fetchAll(MYSQL_STMT* s, unsigned fields, Rows* rows) {
        // Storing the whole result client-side first is what makes max_length known before the
        // buffers are bound.
        if (mysql_stmt_store_result(s) != 0) return stmtError(s);
        MYSQL_RES* meta = mysql_stmt_result_metadata(s);
        if (!meta) return stmtError(s);
        MYSQL_FIELD* f = mysql_fetch_fields(meta);

        enum class As { i64, f64, text };
        std::vector<As> as(fields);
        std::vector<MYSQL_BIND> binds(fields);
        std::vector<int64_t> ints(fields);
        std::vector<double> dbls(fields);
        std::vector<std::string> bufs(fields);
        std::vector<unsigned long> lengths(fields);
        std::vector<my_bool> nulls(fields), errors(fields);
        for (unsigned i = 0; i < fields; ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            b.is_null = &nulls[i];
            b.length = &lengths[i];
            b.error = &errors[i];
            // Integers of every width go into an int64_t slot, FLOAT and DOUBLE into a double, and
            // every other type, such as DECIMAL, dates and BLOBs, is fetched as its text or bytes.
            switch (f[i].type) {
                case MYSQL_TYPE_TINY:
                case MYSQL_TYPE_SHORT:
                case MYSQL_TYPE_INT24:
                case MYSQL_TYPE_LONG:
                case MYSQL_TYPE_LONGLONG:
                case MYSQL_TYPE_YEAR:
                    as[i] = As::i64;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    b.is_unsigned = (f[i].flags & UNSIGNED_FLAG) ? 1 : 0;
                    break;
                case MYSQL_TYPE_FLOAT:
                case MYSQL_TYPE_DOUBLE:
                    as[i] = As::f64;
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &dbls[i];
                    break;
                default:
                    as[i] = As::text;
                    // Sized to the longest value in the stored result, with at least 16 bytes.
                    bufs[i].resize(std::max<unsigned long>(f[i].max_length, 16));
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = bufs[i].data();
                    b.buffer_length = bufs[i].size();
                    break;
            }
        }
        // The metadata is needed only for field types, flags and lengths, so it is freed before
        // any row is fetched.
        mysql_free_result(meta);
        if (mysql_stmt_bind_result(s, binds.data()) != 0) return stmtError(s);

        for (;;) {
            int rc = mysql_stmt_fetch(s);
            // A truncated column makes fetch return MYSQL_DATA_TRUNCATED rather than 1, so the row
            // is still handled and the long value re-read below.
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) return stmtError(s);
            Row row(fields);
            for (unsigned i = 0; i < fields; ++i) {
                // NULL columns keep the default Value that Row(fields) created.
                if (nulls[i]) continue;
                switch (as[i]) {
                    case As::i64:
                        // The column's unsigned flag decides how the 8 bytes are read: an unsigned
                        // 2^64-1 comes back as u64, not as -1.
                        row[i] = binds[i].is_unsigned ? Value::ofU64(static_cast<uint64_t>(ints[i]))
                                                      : Value::ofI64(ints[i]);
                        break;
                    case As::f64:
                        row[i] = Value::ofF64(dbls[i]);
                        break;
                    case As::text:
                        // lengths[i] holds the full length even when the buffer was too short; the
                        // column is then fetched again, whole, into a buffer of that size.
                        if (lengths[i] > bufs[i].size()) {
                            std::string big(lengths[i], '\0');
                            MYSQL_BIND one;
                            std::memset(&one, 0, sizeof one);
                            one.buffer_type = MYSQL_TYPE_STRING;
                            one.buffer = big.data();
                            one.buffer_length = big.size();
                            unsigned long len = 0;
                            one.length = &len;
                            if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return stmtError(s);
                            row[i] = Value::ofText(std::move(big));
                        } else {
                            row[i] = Value::ofText(std::string(bufs[i].data(), lengths[i]));
                        }
                        break;
                }
            }
            // Every row is fetched even when rows is null, which drains the result.
            if (rows) rows->push_back(std::move(row));
        }
        return Error();
    }
};

// ---- Value ----

int64_t Value::i64() const {
    // Numbers convert by static_cast; text is read as an integer first, then as a floating-point
    // number: "42" gives 42, "12.7" gives 12, "abc" gives 0.
    switch (kind_) {
        case Kind::i64: return i_;
        case Kind::u64: return static_cast<int64_t>(u_);
        case Kind::f64: return static_cast<int64_t>(d_);
        case Kind::text: {
            int64_t v = 0;
            if (parseNumber(s_, v)) return v;
            double d = 0;
            if (parseNumber(s_, d)) return static_cast<int64_t>(d);
            return 0;
        }
        default: return 0;
    }
}

// The same rules as i64, read unsigned: an i64 of -1 gives 2^64-1.
uint64_t Value::u64() const {
    switch (kind_) {
        case Kind::i64: return static_cast<uint64_t>(i_);
        case Kind::u64: return u_;
        case Kind::f64: return static_cast<uint64_t>(d_);
        case Kind::text: {
            uint64_t v = 0;
            if (parseNumber(s_, v)) return v;
            double d = 0;
            if (parseNumber(s_, d)) return static_cast<uint64_t>(d);
            return 0;
        }
        default: return 0;
    }
}

double Value::f64() const {
    switch (kind_) {
        case Kind::i64: return static_cast<double>(i_);
        case Kind::u64: return static_cast<double>(u_);
        case Kind::f64: return d_;
        case Kind::text: {
            double d = 0;
            // The result of parseNumber is ignored, so d keeps whatever from_chars read: "1.5x"
            // gives 1.5 and "abc" gives 0.
            parseNumber(s_, d);
            return d;
        }
        default: return 0;
    }
}

std::string Value::str() const {
    switch (kind_) {
        case Kind::i64: return std::to_string(i_);
        case Kind::u64: return std::to_string(u_);
        case Kind::f64: {
            char buf[64];
            // to_chars without a format gives the shortest text that reads back as the same
            // double, such as "0.1" for 0.1.
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d_);
            return std::string(buf, p);
        }
        case Kind::text: return s_;
        default: return {};
    }
}

Uuid Value::uuid() const {
    // Only 16-byte text converts; anything else gives a default-constructed Uuid.
    if (kind_ != Kind::text || s_.size() != 16) return Uuid{};
    return Uuid::fromRaw(s_).first;
}

// ---- Executor ----

Res<Row> Executor::queryRow(std::string_view sql, const Params& params) {
    // The whole query runs and only the first row is kept; no row gives Error::noRows().
    auto [rows, err] = query(sql, params);
    if (err) return {Row{}, err};
    if (rows.empty()) return {Row{}, Error::noRows()};
    return {std::move(rows.front()), Error()};
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::~Tx() {
    // A Tx dropped without commit or rollback rolls back, so its connection still returns to the
    // pool.
    if (conn_) rollback();
}

void Tx::release(bool healthy) {
    if (!conn_) return;
    // conn_ is moved into giveBack and left null, which marks the Tx as finished for every later
    // call.
    bool ok = healthy && !conn_->broken;
    pool_->giveBack(std::move(conn_), ok);
}

void Tx::onCommit(std::function<void()> action) {
    // Actions added after the Tx has finished are dropped.
    if (conn_) onCommit_.push_back(std::move(action));
}

void Tx::note(unsigned code, const Error& err) {
    // Only the first conflict or lost connection is kept; other errors, such as a duplicate key,
    // leave the Tx usable for more statements.
    if (failure_ != Failure::none) return;
    if (conflict(code)) failure_ = Failure::conflict;
    else if (connectionLost(code)) failure_ = Failure::broken;
    else return;
    failureErr_ = err;
}

bool Tx::spoilt() const { return failure_ == Failure::conflict || failure_ == Failure::broken; }

Res<ExecResult> Tx::exec(std::string_view sql, const Params& params) {
    if (!conn_) return {{}, Error("sql: transaction has already been committed or rolled back")};
    // After a conflict or lost connection every statement returns that first error without
    // touching the server.
    if (spoilt()) return {{}, failureErr_};
    started_ = true;
    // Any exec counts as a write, even one that changed no rows, so commit waits for its answer.
    wrote_ = true;
    ExecResult r;
    Error e = conn_->run(sql, params, nullptr, &r);
    if (e) note(conn_->lastErrno, e);
    return {r, e};
}

Res<Rows> Tx::query(std::string_view sql, const Params& params) {
    if (!conn_) return {{}, Error("sql: transaction has already been committed or rolled back")};
    if (spoilt()) return {{}, failureErr_};
    started_ = true;
    Rows rows;
    Error e = conn_->run(sql, params, &rows, nullptr);
    if (e) {
        note(conn_->lastErrno, e);
        rows.clear();
    }
    return {std::move(rows), e};
}

Error Tx::commit() {
    if (!conn_) return Error("sql: transaction has already been committed or rolled back");
    // The actions are taken out now so every path below drops them; only the successful commit at
    // the end runs them.
    auto actions = std::move(onCommit_);
    onCommit_.clear();
    // Whatever the caller made of the failure, what the transaction did
    // before it is gone (a deadlock) or incomplete (a lock wait timeout): it
    // must not commit.
    if (spoilt()) {
        // A rollback is sent only on a connection not known to be broken; unless it succeeds, the
        // connection is closed rather than reused.
        const bool rolledBack = !conn_->broken && mysql_rollback(conn_->h) == 0;
        release(rolledBack);
        return failureErr_;
    }
    // A transaction that only read, with nothing to apply after it, has
    // nothing to lose: its COMMIT (which ends the snapshot and frees the
    // locks at once) is sent, and its answer is read by the next user of
    // the connection, not waited for. Actions wait for a confirmed commit.
    if (started_ && !wrote_ && actions.empty()) {
        // mysql_send_query sends without reading the reply; settle, called in Pool::acquire, reads
        // it before the connection's next use.
        if (mysql_send_query(conn_->h, "COMMIT", 6) != 0) {
            conn_->broken = true;
            release(false);
        } else {
            conn_->commitAnswerOwed = true;
            release(true);
        }
        return Error();
    }
    // A Tx that never ran a statement has nothing open on the server and skips COMMIT.
    if (started_ && mysql_commit(conn_->h) != 0) {
        Error e = clientError(conn_->h);
        const unsigned code = mysql_errno(conn_->h);
        if (connectionLost(code)) {
            // A connection lost during COMMIT leaves it unknown whether the server committed, so
            // the failure is recorded as uncertain rather than as a conflict.
            failure_ = Failure::uncertain;
            conn_->broken = true;
        } else if (conflict(code)) {
            failure_ = Failure::conflict;
        }
        failureErr_ = e;
        // The connection is not reused even when this rollback succeeds.
        mysql_rollback(conn_->h);
        release(false);
        return e;
    }
    release(true);
    // Actions run only after the connection has been given back, and only after a confirmed
    // commit.
    for (auto& action : actions) action();
    return Error();
}

Error Tx::rollback() {
    if (!conn_) return Error("sql: transaction has already been committed or rolled back");
    onCommit_.clear();
    if (started_ && mysql_rollback(conn_->h) != 0) {
        Error e = clientError(conn_->h);
        if (connectionLost(mysql_errno(conn_->h))) conn_->broken = true;
        release(false);
        return e;
    }
    release(true);
    return Error();
}

// ---- Pool ----

std::vector<Endpoint> Options::endpoints() const {
    // A non-empty hosts list wins; otherwise host and port form the single endpoint.
    if (!hosts.empty()) return hosts;
    return {Endpoint{host, port}};
}

Pool::Pool(Options options) : options_(std::move(options)), endpoints_(options_.endpoints()) {}

Pool::~Pool() = default;

bool Pool::closed() const {
    std::lock_guard lock(mx_);
    return closed_;
}

PoolStats Pool::stats() const {
    std::lock_guard lock(mx_);
    // Both idle lists are counted together; the endpoint shown is the one new connections try
    // first.
    return {inUse_.load(std::memory_order_relaxed), idle_.size() + idleTx_.size(), endpoints_[current_]};
}

Res<std::unique_ptr<Connection>> Pool::acquire(bool transactional) {
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::lock_guard lock(mx_);
            if (closed_) return {nullptr, Error("sql: database is closed")};
            auto& idle = transactional ? idleTx_ : idle_;
            // An empty idle list ends the loop, and a new connection is made below.
            if (idle.empty()) break;
            c = std::move(idle.back());
            idle.pop_back();
        }
        // Outside the lock: an owed answer may still be on its way.
        if (!c->settle() || c->closedByServer()) {
            std::lock_guard lock(mx_);
            brokeLocked(c->endpoint);
            continue;
        }
        inUse_.fetch_add(1, std::memory_order_relaxed);
        return {std::move(c), Error()};
    }
    auto got = connect(transactional);
    // got.second is the Error: inUse_ counts only connections actually handed out.
    if (!got.second) inUse_.fetch_add(1, std::memory_order_relaxed);
    return got;
}

// A new connection to the current endpoint, or to the ones after it in
// turn when it does not answer; the one that answers becomes the current
// one.
Res<std::unique_ptr<Connection>> Pool::connect(bool transactional) {
    size_t first;
    {
        std::lock_guard lock(mx_);
        first = current_;
    }
    std::string failures;
    for (size_t i = 0; i < endpoints_.size(); ++i) {
        // With three endpoints and current_ at 1, the order tried is 1, 2, 0.
        const size_t at = (first + i) % endpoints_.size();
        const Endpoint& e = endpoints_[at];
        auto c = std::make_unique<Connection>();
        c->endpoint = at;
        c->transactional = transactional;
        c->h = mysql_init(nullptr);
        // A failed allocation ends the search without trying further endpoints.
        if (!c->h) return {nullptr, Error("cannot allocate a database handle")};
        // The init command runs on every connect, so a transactional connection always starts with
        // autocommit off.
        if (transactional) mysql_optionsv(c->h, MYSQL_INIT_COMMAND, "SET autocommit = 0");
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        unsigned timeout = 10;
        my_bool reconnect = 0;
        mysql_optionsv(c->h, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_optionsv(c->h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        // With automatic reconnect off, a lost connection shows up as an error instead of
        // reopening silently without its autocommit setting and open transaction.
        mysql_optionsv(c->h, MYSQL_OPT_RECONNECT, &reconnect);
        mysql_optionsv(c->h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (mysql_real_connect(c->h, e.host.c_str(), options_.user.c_str(), options_.pass.c_str(),
                               options_.name.c_str(), static_cast<unsigned>(e.port), nullptr, 0)) {
            // Only a fallback endpoint moves current_, so later connections start from the server
            // that answered.
            if (at != first) {
                std::lock_guard lock(mx_);
                current_ = at;
            }
            return {std::move(c), Error()};
        }
        // One server: its error as it is.
        if (endpoints_.size() == 1) return {nullptr, clientError(c->h)};
        if (!failures.empty()) failures += "; ";
        // Each failure reads "host:port: error CODE (SQLSTATE): text", and the failures are joined
        // by "; ".
        failures += describe(e) + ": " + clientError(c->h).message();
    }
    return {nullptr, Error("no database server answers, " + failures)};
}

void Pool::brokeLocked(size_t endpoint) {
    // The first choice for new connections moves to the next endpoint; with one endpoint it stays
    // at 0.
    if (current_ == endpoint) current_ = (endpoint + 1) % endpoints_.size();
    auto atEndpoint = [endpoint](const std::unique_ptr<Connection>& c) { return c->endpoint == endpoint; };
    // Idle connections to the same endpoint are dropped too, and closed as their unique_ptrs go.
    std::erase_if(idle_, atEndpoint);
    std::erase_if(idleTx_, atEndpoint);
}

void Pool::giveBack(std::unique_ptr<Connection> conn, bool healthy) {
    // Every connection given back was counted by acquire, so inUse_ drops here before the lock is
    // taken.
    inUse_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(mx_);
    if (conn->broken) brokeLocked(conn->endpoint);
    auto& idle = conn->transactional ? idleTx_ : idle_;
    // A connection not kept here is closed when conn goes out of scope at return.
    if (healthy && !conn->broken && !closed_ && idle.size() < maxIdleConnections) idle.push_back(std::move(conn));
}

Res<ExecResult> Pool::exec(std::string_view sql, const Params& params) {
    // A write that met a broken connection is not retried, unlike query below.
    auto [c, err] = acquire(false);
    if (err) return {{}, err};
    ExecResult r;
    Error e = c->run(sql, params, nullptr, &r);
    bool healthy = !c->broken;
    giveBack(std::move(c), healthy);
    return {r, e};
}

Res<Rows> Pool::query(std::string_view sql, const Params& params) {
    for (int attempt = 0;; ++attempt) {
        auto [c, err] = acquire(false);
        if (err) return {{}, err};
        Rows rows;
        Error e = c->run(sql, params, &rows, nullptr);
        const bool broken = c->broken;
        giveBack(std::move(c), !broken);
        if (e) rows.clear();
        // A read that met a broken connection is read again on a new one.
        if (!broken || attempt > 0) return {std::move(rows), e};
    }
}

Error Pool::execText(std::string_view sql) {
    auto [c, err] = acquire(false);
    if (err) return err;
    Error e;
    // Runs on the text protocol, without parameters or the statement cache.
    if (mysql_real_query(c->h, sql.data(), sql.size()) != 0) {
        e = clientError(c->h);
        if (connectionLost(mysql_errno(c->h))) c->broken = true;
    } else {
        // Drain any result the statement produced.
        do {
            // Every result is stored and freed until mysql_next_result reports no more, so the
            // connection has nothing pending when it goes back.
            if (MYSQL_RES* r = mysql_store_result(c->h)) mysql_free_result(r);
        } while (mysql_next_result(c->h) == 0);
    }
    bool healthy = !c->broken;
    giveBack(std::move(c), healthy);
    return e;
}

Res<std::unique_ptr<Tx>> Pool::begin() {
    auto [c, err] = acquire(true);
    if (err) return {nullptr, err};
    // shared_from_this requires the Pool to be owned by a shared_ptr, as Open makes it; the Tx
    // keeps the pool alive while it holds the connection.
    return {std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(c))), Error()};
}

Error Pool::ping() {
    for (int attempt = 0;; ++attempt) {
        auto [c, err] = acquire(false);
        if (err) return err;
        Error e;
        // A failed ping marks the connection broken, so giveBack drops it and its endpoint's idle
        // connections; one more attempt then runs on another connection.
        if (mysql_ping(c->h) != 0) {
            e = clientError(c->h);
            c->broken = true;
        }
        giveBack(std::move(c), !e);
        if (!e || attempt > 0) return e;
    }
}

Error Pool::close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
        std::lock_guard lock(mx_);
        // Once closed_ is set, acquire refuses and giveBack keeps nothing; connections in use stay
        // open until they are given back.
        closed_ = true;
        idle.swap(idle_);
        for (auto& c : idleTx_) idle.push_back(std::move(c));
        idleTx_.clear();
    }
    // The idle connections are closed as idle leaves scope, outside the lock.
    return Error();
}

std::string describe(const Endpoint& e) {
    // Any colon marks an IPv6 literal, which is bracketed: "::1" and 3306 give "[::1]:3306".
    const bool v6 = e.host.find(':') != std::string::npos;
    return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

std::string describe(const Options& o) {
    std::string servers;
    for (const Endpoint& e : o.endpoints()) {
        if (!servers.empty()) servers += ",";
        servers += describe(e);
    }
    // For example "u@tcp(a:3306,b:3306)/n?charset=utf8mb4"; the password is left out.
    return o.user + "@tcp(" + servers + ")/" + o.name + "?charset=utf8mb4";
}

// ---- process-wide handle ----

namespace {
std::mutex conMx;
std::shared_ptr<Pool> conPool;
}  // namespace

void LibraryInit() {
    static std::once_flag once;
    // mysql_library_init runs once per process, however many threads call Open.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error Open(const std::string& host, uint64_t port, const std::string& name, const std::string& user,
           const std::string& pass) {
    return Open(Options{host, port, name, user, pass});
}

Error Open(Options options) {
    LibraryInit();
    for (const Endpoint& e : options.endpoints())
        if (e.port > 65535) return Error("invalid port " + std::to_string(e.port) + " in database connection settings");
    auto pool = std::make_shared<Pool>(std::move(options));
    std::lock_guard lock(conMx);
    // A later Open replaces the pool; holders of the previous one through Con or a Tx keep it
    // alive.
    conPool = std::move(pool);
    return Error();
}

Error Close() {
    std::shared_ptr<Pool> p = Con();
    // Close before any Open does nothing; after Close, Con still returns the closed pool.
    if (!p) return Error();
    return p->close();
}

std::shared_ptr<Pool> Con() {
    std::lock_guard lock(conMx);
    // The shared_ptr is copied under the lock, so the caller's pool stays valid even if Open
    // replaces it.
    return conPool;
}

}  // namespace duvaza::db
