#pragma once
// The WebSocket clients of the benchmark programs: many on one io_context,
// each a coroutine on its own strand. Devices to register are written
// straight into the database; a client connects (from a chosen source
// address), registers, logs in with the challenge and sends one request at
// a time, skipping the pushes that arrive meanwhile.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common.h"
#include "db/db.h"
#include "tools/crypt.h"
#include "types/error.h"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using duvaza::Error;

struct DeviceRow {
    std::string uuid;
    std::string token;
};

// N people with one device each, and an administrator with one device
// (the last row). Bulk statements over MariaDB's sequence tables.
inline std::vector<DeviceRow> createDevices(duvaza::db::Pool& pool, int n) {
    const std::string seq = "seq_1_to_" + std::to_string(n);
    auto [tx, err] = pool.begin();
    check(err, "begin");
    check(tx->exec("DELETE FROM client WHERE name LIKE 'bench %'").second, "clean up devices");
    check(tx->exec("DELETE FROM person WHERE forename = 'Bench'").second, "clean up people");
    check(tx->exec("INSERT INTO person (uuid, forename, surname, active, admin, changeDate) "
                   "SELECT UNHEX(REPLACE(UUID(),'-','')), 'Bench', CONCAT('Person ', seq), 1, 0, UNIX_TIMESTAMP() "
                   "FROM " + seq)
              .second,
          "insert people");
    check(tx->exec("INSERT INTO person (uuid, forename, surname, active, admin, changeDate) "
                   "VALUES (UNHEX(REPLACE(UUID(),'-','')), 'Bench', 'Administrator', 1, 1, UNIX_TIMESTAMP())")
              .second,
          "insert the administrator");
    check(tx->exec("INSERT INTO client (uuid, personId, name, token, tokenValid, secret) "
                   "SELECT UNHEX(REPLACE(UUID(),'-','')), id, CONCAT('bench ', id), LEFT(MD5(RAND()), 16), "
                   "UNIX_TIMESTAMP() + 86400, SHA2(CONCAT(RAND(), id), 256) FROM person WHERE forename = 'Bench'")
              .second,
          "insert devices");
    auto [rows, qerr] = tx->query(
        "SELECT c.uuid, c.token FROM client AS c INNER JOIN person AS p ON p.id = c.personId "
        "WHERE p.forename = 'Bench' ORDER BY p.admin, c.id");
    check(qerr, "read devices");
    check(tx->commit(), "commit");
    std::vector<DeviceRow> devices;
    for (const auto& row : rows) devices.push_back({row[0].uuid().str(), row[1].str()});
    if (devices.size() != static_cast<size_t>(n) + 1) die("unexpected number of devices");
    return devices;
}

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Client {
    Client(const asio::any_io_executor& ex, asio::ssl::context& tls, DeviceRow row)
        : ws(ex, tls), device(std::move(row)) {}
    Ws ws;
    beast::flat_buffer buffer;
    DeviceRow device;
    std::string secret;
    std::string sessionKey;
    uint64_t nextNr = 1;
    bool ready = false;  // logged in and no failure since
    std::string failure;
};

inline bool isPush(const std::string& text) { return text.rfind(R"({"transactionNr":0,)", 0) == 0; }

// One request transaction with one request; the response object, or an
// error. Pushed messages that arrive meanwhile are skipped. Views, not
// strings: a literal would become a temporary string in the co_await
// operand, which g++ 12 destroys twice.
inline asio::awaitable<duvaza::Res<bj::object>> request(Client& c, std::string_view ressource, std::string_view action,
                                                 const bj::value& payload) {
    bj::object req{{"ressource", ressource}, {"action", action}, {"payload", payload}};
    bj::object t{{"sessionKey", c.sessionKey}, {"transactionNr", c.nextNr++}, {"requests", bj::array{req}}};
    std::string text = bj::serialize(t);
    c.ws.text(true);
    auto [wec, wn] = co_await c.ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
    if (wec) co_return duvaza::Res<bj::object>{{}, Error("write: " + wec.message())};
    for (;;) {
        c.buffer.clear();
        auto [rec, rn] = co_await c.ws.async_read(c.buffer, as_tuple(use_awaitable));
        if (rec) co_return duvaza::Res<bj::object>{{}, Error("read: " + rec.message())};
        std::string answer = beast::buffers_to_string(c.buffer.data());
        if (isPush(answer)) continue;
        boost::system::error_code ec;
        bj::value v = bj::parse(answer, ec);
        if (ec || !v.is_object()) co_return duvaza::Res<bj::object>{{}, Error("not JSON: " + answer)};
        const auto* responses = v.as_object().if_contains("responses");
        if (!responses || !responses->is_array() || responses->as_array().size() != 1 ||
            !responses->as_array()[0].is_object())
            co_return duvaza::Res<bj::object>{{}, Error("unexpected answer: " + answer)};
        co_return duvaza::Res<bj::object>{responses->as_array()[0].as_object(), Error()};
    }
}

inline asio::awaitable<Error> connect(Client& c, const tcp::endpoint& server, const std::string& source,
                               const std::string& hostHeader) {
    auto& sock = beast::get_lowest_layer(c.ws).socket();
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec && !source.empty()) sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (ec) co_return Error("socket: " + ec.message());
    auto [cec] = co_await sock.async_connect(server, as_tuple(use_awaitable));
    if (cec) co_return Error("connect: " + cec.message());
    auto [hec] = co_await c.ws.next_layer().async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
    if (hec) co_return Error("tls: " + hec.message());
    c.ws.read_message_max(0);
    auto [wec] = co_await c.ws.async_handshake(hostHeader, "/ws", as_tuple(use_awaitable));
    if (wec) co_return Error("websocket: " + wec.message());
    co_return Error();
}

// A text member of the response's payload; empty when there is none.
inline std::string payloadText(const bj::object& response, std::string_view key) {
    const auto* payload = response.if_contains("payload");
    if (!payload || !payload->is_object()) return "";
    const auto* v = payload->as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// One "auth" request whose answer must have the result expected: the
// answer's payload member key; what, for the error, names the step.
inline asio::awaitable<duvaza::Res<std::string>> authStep(Client& c, std::string_view action, const bj::value& payload,
                                                          std::string_view expected, std::string_view key,
                                                          std::string_view what) {
    auto [r, err] = co_await request(c, "auth", action, payload);
    if (err) co_return duvaza::Res<std::string>{"", err};
    const bj::value& result = r["result"];
    if (!result.is_string() || result.get_string() != expected)
        co_return duvaza::Res<std::string>{"", Error(std::string(what) + ": " + bj::serialize(r))};
    co_return duvaza::Res<std::string>{payloadText(r, key), Error()};
}

// REGISTER with the device's token: keeps the secret.
inline asio::awaitable<Error> registerDevice(Client& c) {
    bj::value reg = bj::object{{"syncVersion", "1"}, {"uuid", c.device.uuid}, {"token", c.device.token}};
    auto [secret, err] = co_await authStep(c, "REGISTER", reg, "REGISTER_OK", "secret", "register");
    if (err) co_return err;
    c.secret = std::move(secret);
    co_return Error();
}

// The challenge login with the secret: keeps the session key.
inline asio::awaitable<Error> login(Client& c) {
    bj::value hello = bj::object{{"syncVersion", "1"}, {"uuid", c.device.uuid}, {"response", "HELLO"}};
    auto [encrypted, herr] = co_await authStep(c, "LOGIN", hello, "LOGIN_CHALLENGE", "challenge", "hello");
    if (herr) co_return herr;
    auto [challenge, derr] = duvaza::tools::Decrypt(c.secret, encrypted);
    if (derr) co_return derr;

    bj::value answer =
        bj::object{{"syncVersion", "1"}, {"uuid", c.device.uuid}, {"response", duvaza::tools::Hash(challenge + c.secret)}};
    auto [key, lerr] = co_await authStep(c, "LOGIN", answer, "LOGIN_OK", "sessionKey", "login");
    if (lerr) co_return lerr;
    c.sessionKey = std::move(key);
    co_return Error();
}

inline asio::awaitable<Error> registerAndLogin(Client& c) {
    if (Error err = co_await registerDevice(c)) co_return err;
    co_return co_await login(c);
}

// Runs a coroutine of one client to its end from the calling thread
// (the io_context runs on the pool threads).
template <class T>
T runOne(Client& c, asio::awaitable<T> work) {
    std::promise<T> done;
    auto f = done.get_future();
    asio::co_spawn(c.ws.get_executor(), std::move(work), [&done](std::exception_ptr e, T value) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(value));
    });
    return f.get();
}

}  // namespace bench
