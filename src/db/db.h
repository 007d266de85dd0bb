#pragma once
// The process-wide MariaDB connection pool (Con) over Connector/C prepared
// statements with binary binding. Single statements run on the pool; a
// transaction holds one connection until it commits or rolls back.
//
// The pool may know several servers of one database (the nodes of a
// cluster): it connects to the first that answers, in the listed order, and
// stays with it until one of its connections breaks; new connections then
// go to the next server.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/error.h"
#include "types/uuid.h"

namespace duvaza::db {

struct Null {};

// A value bound to a "?" marker.
class Param {
public:
    struct Blob { std::string bytes; };
    using Data = std::variant<Null, int64_t, uint64_t, double, std::string, Blob>;

    Param() : data_(Null{}) {}
    Param(Null) : data_(Null{}) {}
    Param(int v) : data_(int64_t{v}) {}
    Param(long v) : data_(int64_t{v}) {}
    Param(long long v) : data_(int64_t{v}) {}
    Param(unsigned v) : data_(uint64_t{v}) {}
    Param(unsigned long v) : data_(uint64_t{v}) {}
    Param(unsigned long long v) : data_(uint64_t{v}) {}
    Param(bool v) : data_(int64_t{v ? 1 : 0}) {}
    Param(double v) : data_(v) {}
    Param(const char* v) : data_(std::string(v)) {}
    Param(std::string v) : data_(std::move(v)) {}
    Param(std::string_view v) : data_(std::string(v)) {}
    Param(const Uuid& u) : data_(Blob{std::string(u.raw())}) {}
    static Param blob(std::string bytes) { Param p; p.data_ = Blob{std::move(bytes)}; return p; }

    const Data& data() const { return data_; }

private:
    Data data_;
};

// NULL for 0, the number otherwise: optional numeric columns.
inline Param nullIfZero(int64_t v) { return v == 0 ? Param(Null{}) : Param(v); }
inline Param nullIfZeroU(uint64_t v) { return v == 0 ? Param(Null{}) : Param(v); }

using Params = std::vector<Param>;

// One column of a result row.
class Value {
public:
    enum class Kind { null, i64, u64, f64, text };
    Value() = default;
    static Value ofI64(int64_t v) { Value x; x.kind_ = Kind::i64; x.i_ = v; return x; }
    static Value ofU64(uint64_t v) { Value x; x.kind_ = Kind::u64; x.u_ = v; return x; }
    static Value ofF64(double v) { Value x; x.kind_ = Kind::f64; x.d_ = v; return x; }
    static Value ofText(std::string v) { Value x; x.kind_ = Kind::text; x.s_ = std::move(v); return x; }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::null; }
    // Conversions; NULL reads as 0 or "".
    int64_t i64() const;
    uint64_t u64() const;
    double f64() const;
    std::string str() const;
    const std::string& text() const { return s_; }
    Uuid uuid() const;  // the nil UUID for NULL or a value that is not 16 bytes

private:
    Kind kind_ = Kind::null;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    std::string s_;
};

using Row = std::vector<Value>;
using Rows = std::vector<Row>;

struct ExecResult {
    uint64_t affected = 0;
    uint64_t lastId = 0;
};

// Put before a SELECT that must see every transaction that a cluster of
// database servers committed before it began, on whichever server (it waits
// until this server has applied them). Nothing changes on a single server.
#define DURIDA_CAUSAL_READ "SET STATEMENT wsrep_sync_wait = 1 FOR "

// Whether a statement failed because a unique key already holds its value
// (another transaction got there first).
bool IsDuplicateKey(const Error& err);

struct Connection;  // one Connector/C handle with its statement cache

// Anything statements can run on: the pool (each statement on its own
// connection, autocommitted) or an open transaction.
class Executor {
public:
    virtual ~Executor() = default;
    virtual Res<ExecResult> exec(std::string_view sql, const Params& params = {}) = 0;
    virtual Res<Rows> query(std::string_view sql, const Params& params = {}) = 0;
    // One row; Error::noRows() when there is none.
    Res<Row> queryRow(std::string_view sql, const Params& params = {});
};

class Pool;

class Tx : public Executor {
public:
    // What made statements of the transaction fail, as far as starting it
    // over is concerned; the first such failure counts.
    enum class Failure {
        none,
        // A conflict with another transaction: a deadlock (1213, also a
        // cluster's certification failure at COMMIT) or a lock wait timeout
        // (1205). The transaction cannot commit any more.
        conflict,
        // The connection broke before COMMIT was sent: nothing was committed.
        broken,
        // The connection broke during COMMIT: the outcome is unknown.
        uncertain,
    };

    ~Tx() override;
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    // After a conflict or a broken connection (see Failure) they fail at once
    // with the error of that failure.
    Res<ExecResult> exec(std::string_view sql, const Params& params = {}) override;
    Res<Rows> query(std::string_view sql, const Params& params = {}) override;
    // A successful commit runs the actions added by onCommit, in order, once
    // the connection is back in the pool. After a conflict or a broken
    // connection no COMMIT is sent: the transaction rolls back and commit
    // fails with the error of that failure.
    Error commit();
    Error rollback();
    bool open() const { return conn_ != nullptr; }
    // After a failed commit: the connection broke while the commit was under
    // way (a client error, not the server's refusal), so the server may have
    // committed all the same.
    bool commitUncertain() const { return failure_ == Failure::uncertain; }
    Failure failure() const { return failure_; }

    // Work that must follow the commit, such as changing in-memory state the
    // transaction's rows stand for. Dropped on rollback, on a failed commit
    // and when the Tx is destroyed unended; ignored once the Tx has ended.
    void onCommit(std::function<void()> action);

private:
    friend class Pool;
    Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
    void release(bool healthy);
    // After a conflict or a broken connection: nothing more is sent. After a
    // deadlock the server has ended the transaction, and a further statement
    // would commit on its own.
    bool spoilt() const;
    // Records the failure that the error code of a statement stands for;
    // err is kept as the error of a later commit.
    void note(unsigned code, const Error& err);

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::vector<std::function<void()>> onCommit_;
    Failure failure_ = Failure::none;
    Error failureErr_;
    bool started_ = false;  // a statement has been sent: the server holds a transaction
    bool wrote_ = false;    // exec has been used: the commit's outcome matters
};

// One server of the database; port 0 is the client library's default (3306).
struct Endpoint {
    std::string host;
    uint64_t port = 0;
};

struct Options {
    std::string host;
    uint64_t port = 3306;
    std::string name;
    std::string user;
    std::string pass;
    // When not empty, the servers in the order they are tried, in place of
    // host and port.
    std::vector<Endpoint> hosts{};

    std::vector<Endpoint> endpoints() const;
};

// What the pool holds right now.
struct PoolStats {
    uint64_t inUse = 0;  // connections taken by statements and transactions
    uint64_t idle = 0;   // connections waiting in the pool for the next use
    Endpoint current;    // the server that new connections go to
};

class Pool : public Executor, public std::enable_shared_from_this<Pool> {
public:
    explicit Pool(Options options);
    ~Pool() override;

    Res<ExecResult> exec(std::string_view sql, const Params& params = {}) override;
    Res<Rows> query(std::string_view sql, const Params& params = {}) override;
    // Text protocol, no parameters: for scripts (schema set-up).
    Error execText(std::string_view sql);
    // A transaction runs on a connection of its own kind, one with
    // autocommit off: its first statement starts it, so that beginning one
    // costs no round trip to the server, and a transaction that ran no
    // statement ends without one. A connection that breaks while a query or
    // ping is sent is replaced once by a new one: nothing has been changed
    // yet. exec is not repeated: its statement may have committed.
    Res<std::unique_ptr<Tx>> begin();
    Error ping();
    Error close();
    bool closed() const;
    const Options& options() const { return options_; }
    PoolStats stats() const;

private:
    friend class Tx;
    // transactional: a connection with autocommit off, for a Tx.
    Res<std::unique_ptr<Connection>> acquire(bool transactional);
    Res<std::unique_ptr<Connection>> connect(bool transactional);
    void giveBack(std::unique_ptr<Connection> conn, bool healthy);
    // A connection to the endpoint broke: new connections go to the next
    // one, and the idle ones of this endpoint are dropped. Under mx_.
    void brokeLocked(size_t endpoint);

    Options options_;
    const std::vector<Endpoint> endpoints_;
    mutable std::mutex mx_;
    std::vector<std::unique_ptr<Connection>> idle_;    // autocommit on
    std::vector<std::unique_ptr<Connection>> idleTx_;  // autocommit off, no transaction open
    size_t current_ = 0;  // index into endpoints_; guarded by mx_
    std::atomic<uint64_t> inUse_{0};
    bool closed_ = false;
};

// The connection string of the configuration, without the password:
// "user@tcp(host:port)/name?charset=utf8mb4"; several servers are listed
// with commas between them.
std::string describe(const Options& o);
// "host:port", with brackets around an IPv6 address.
std::string describe(const Endpoint& e);

// Opens the process-wide pool; connecting happens on first use or ping.
Error Open(const std::string& host, uint64_t port, const std::string& name, const std::string& user,
           const std::string& pass);
Error Open(Options options);
// Closes the pool in Con; Con keeps pointing to the closed pool.
Error Close();
// The pool, or nullptr before Open.
std::shared_ptr<Pool> Con();

// Library set-up once per process, before any thread uses the client.
void LibraryInit();

}  // namespace duvaza::db
