/*
 * Implements the test client. connect opens TCP, optionally from a chosen source address, then
 * runs the TLS handshake without certificate checks and the WebSocket upgrade on /ws. Every send
 * or wait first makes sure one asynchronous read is pending. Its handler appends each message or
 * error to an inbox and starts the next read, while the waiting call drives the I/O context only
 * until its own condition holds or its deadline passes. readAny takes one inbox entry and counts
 * pushed syncUpdates, readMessage skips them, and waitSyncUpdate consumes that count. transact
 * wraps requests with the session key and a rising number; request, registerDevice and login build
 * on it and keep the secret, person UUID and session key they receive.
 */
#include "support/protocol_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <deque>

#include "tools/crypt.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using duvaza::Error;
using duvaza::Res;

// Reads run asynchronously on the caller's thread: one read is always
// outstanding once connected, and each call runs the I/O context until what
// it waits for has arrived (or its time is up), so that a timed-out wait
// leaves the connection intact.
struct ProtocolClient::Impl {
    // The one I/O context of this connection; its asynchronous handlers run only while one of the
    // calls below runs it.
    asio::io_context ioc;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    // WebSocket over TLS over TCP. connect works bottom up: the socket, then the TLS handshake,
    // then the upgrade.
    websocket::stream<beast::ssl_stream<tcp::socket>> ws{ioc, tls};
    beast::flat_buffer buffer;
    // True while an async_read is outstanding, so startRead never starts a second one.
    bool reading = false;
    // Set after a read error; no read is started after it, so that error stays the last inbox
    // entry.
    bool failed = false;
    // Finished reads as (error, text) in arrival order; the text is empty for an error entry.
    std::deque<std::pair<beast::error_code, std::string>> inbox;

    void startRead() {
        if (reading || failed) return;
        reading = true;
        // The handler copies the whole message out and clears the buffer before starting the next
        // read, so each read begins with an empty buffer.
        ws.async_read(buffer, [this](beast::error_code ec, size_t) {
            reading = false;
            inbox.emplace_back(ec, ec ? std::string() : beast::buffers_to_string(buffer.data()));
            buffer.clear();
            if (ec) failed = true;
            else startRead();
        });
    }

    // Runs the context until done() holds or the deadline passes.
    template <class Done>
    bool runUntil(Done done, std::chrono::steady_clock::time_point deadline) {
        while (!done()) {
            // The context stops when it runs out of work, and it must be restarted before
            // run_one_for can run handlers again.
            if (ioc.stopped()) ioc.restart();
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            // When no handler ran and the deadline has passed, done() is checked once more, so a
            // condition met at the last moment still counts.
            if (ioc.run_one_for(left) == 0 && std::chrono::steady_clock::now() >= deadline) return done();
        }
        return true;
    }
};

ProtocolClient::ProtocolClient(ClientOptions options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
    // With verify_none any server certificate is accepted, including a self-signed one.
    impl_->tls.set_verify_mode(asio::ssl::verify_none);
}

ProtocolClient::~ProtocolClient() { close(); }

Error ProtocolClient::connect() {
    try {
        // The lowest layer is the plain TCP socket, which is opened and connected by hand so that
        // it can be bound first.
        auto& sock = beast::get_lowest_layer(impl_->ws);
        tcp::endpoint server(asio::ip::make_address(options_.host), options_.port);
        sock.open(server.protocol());
        if (!options_.bindAddress.empty()) sock.bind(tcp::endpoint(asio::ip::make_address(options_.bindAddress), 0));
        sock.connect(server);
        impl_->ws.next_layer().handshake(asio::ssl::stream_base::client);
        // Zero lifts Beast's limit on the size of an incoming message.
        impl_->ws.read_message_max(0);
        http::response<http::string_body> res;
        std::string hostHeader =
            options_.hostHeader.empty() ? options_.host + ":" + std::to_string(options_.port) : options_.hostHeader;
        // The decorator adds an Origin header only when one is configured.
        impl_->ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
            if (!options_.origin.empty()) req.set(http::field::origin, options_.origin);
        }));
        beast::error_code ec;
        // The error-code form keeps the HTTP response of a refused upgrade in res, so its status
        // and body can be stored.
        impl_->ws.handshake(res, hostHeader, "/ws", ec);
        if (ec) {
            refusedStatus_ = static_cast<int>(res.result_int());
            refusedBody_ = res.body();
            return Error("websocket handshake refused: " + ec.message());
        }
        return Error();
    } catch (const std::exception& e) {
        // Throwing steps, such as an unparsable address, a refused connection or a failed TLS
        // handshake, become an Error here.
        return Error(e.what());
    }
}

void ProtocolClient::close() {
    if (!impl_) return;
    beast::error_code ec;
    // Only the TCP socket is closed, without a close frame or a TLS shutdown. Errors are ignored,
    // so calling close again, or from the destructor, is harmless.
    beast::get_lowest_layer(impl_->ws).close(ec);
}

int ProtocolClient::closeCode() const { return static_cast<int>(impl_->ws.reason().code); }

Error ProtocolClient::sendText(const std::string& text) {
    // Starting the read before the write means the answer is already being read when the write
    // completes.
    impl_->startRead();
    bool done = false;
    beast::error_code ec;
    impl_->ws.text(true);
    // The handler records its outcome in locals that runUntil checks.
    impl_->ws.async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
        ec = e;
        done = true;
    });
    if (!impl_->runUntil([&] { return done; }, std::chrono::steady_clock::now() + options_.timeout))
        return Error("write timed out");
    return ec ? Error(ec.message()) : Error();
}

Res<std::string> ProtocolClient::readAny(std::chrono::milliseconds timeout) {
    impl_->startRead();
    if (!impl_->runUntil([this] { return !impl_->inbox.empty(); }, std::chrono::steady_clock::now() + timeout))
        return {"", Error("timed out")};
    // Entries come out in arrival order. An error entry is the last one, because failed stops
    // further reads.
    auto [ec, text] = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    if (ec) return {"", Error(ec.message())};
    // syncUpdates are counted whichever call reads them, so waitSyncUpdate also sees those that
    // readMessage skipped.
    if (isSyncUpdate(text)) {
        ++syncUpdates_;
        ++pendingSyncUpdates_;
    }
    return {text, Error()};
}


bool ProtocolClient::isSyncUpdate(const std::string& text) const {
    // A pushed syncUpdate is recognised only by this exact text: transaction number 0 and one OK
    // response with an empty payload. Any other spacing or key order counts as an ordinary
    // message.
    return text == R"({"transactionNr":0,"responses":[{"ressource":"syncUpdate","result":"OK","payload":{}}]})";
}

Res<std::string> ProtocolClient::readMessage() {
    for (;;) {
        // Each skipped syncUpdate starts a full new timeout, so the whole wait can be longer than
        // one timeout.
        auto [text, err] = readAny(options_.timeout);
        if (err) return {"", err};
        if (!isSyncUpdate(text)) return {text, Error()};
    }
}

bool ProtocolClient::waitSyncUpdate(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // A syncUpdate counted by an earlier read ends the wait at once.
    while (pendingSyncUpdates_ == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Other messages read while waiting are dropped.
        auto [text, err] = readAny(left);
        if (err) return false;
    }
    --pendingSyncUpdates_;
    return true;
}

Res<bj::value> ProtocolClient::transact(const std::vector<Req>& requests) {
    // Numbers start at 1 and rise on each call, even when the call then fails.
    uint64_t nr = nextTransactionNr++;
    bj::array reqs;
    for (const auto& r : requests) {
        bj::object o{{"ressource", r.ressource}, {"action", r.action}};
        if (!r.absentPayload) o["payload"] = r.payload;
        reqs.push_back(std::move(o));
    }
    // Before login the session key is an empty string and is sent as "".
    bj::object t{{"sessionKey", sessionKey}, {"transactionNr", nr}, {"requests", std::move(reqs)}};
    if (Error e = sendText(bj::serialize(t))) return {nullptr, e};
    // The answer is the next message that is not a syncUpdate; its transaction number is not
    // compared with nr.
    auto [text, err] = readMessage();
    if (err) return {nullptr, err};
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    if (ec) return {nullptr, Error("answer is not JSON: " + text)};
    return {std::move(v), Error()};
}

Res<bj::object> ProtocolClient::request(const std::string& ressource, const std::string& action, bj::value payload) {
    auto [v, err] = transact({Req{ressource, action, std::move(payload)}});
    if (err) return {{}, err};
    const auto* responses = v.is_object() ? v.as_object().if_contains("responses") : nullptr;
    if (!responses || !responses->is_array() || responses->as_array().size() != 1)
        return {{}, Error("unexpected answer: " + bj::serialize(v))};
    // Exactly one response is expected because one request was sent; as_object throws if that
    // response is not an object.
    return {responses->as_array()[0].as_object(), Error()};
}

Error ProtocolClient::registerDevice(const duvaza::Uuid& uuid, const std::string& token) {
    auto [res, err] = request("auth", "REGISTER", bj::object{{"syncVersion", "1"}, {"uuid", uuid.str()}, {"token", token}});
    if (err) return err;
    // If "result" is missing, operator[] yields null, which differs from "REGISTER_OK" and so
    // reports a refusal.
    if (res["result"] != "REGISTER_OK") return Error("registration refused: " + bj::serialize(res));
    const auto& p = res["payload"].as_object();
    // at and as_string throw when the payload lacks a field or has the wrong type; the exception
    // leaves this method.
    secret = std::string(p.at("secret").as_string());
    personUuid = std::string(p.at("personUuid").as_string());
    clientUuid = uuid;
    return Error();
}

Error ProtocolClient::login(const duvaza::Uuid& uuid, const std::string& deviceSecret) {
    auto [hello, err] = request("auth", "LOGIN", bj::object{{"syncVersion", "1"}, {"uuid", uuid.str()}, {"response", "HELLO"}});
    if (err) return err;
    // This step accepts LOGIN_CHALLENGE or LOGIN_OK, but the payload must carry a challenge either
    // way.
    if (hello["result"] != "LOGIN_CHALLENGE" && hello["result"] != "LOGIN_OK")
        return Error("no challenge: " + bj::serialize(hello));
    std::string encrypted(hello["payload"].as_object().at("challenge").as_string());
    // The challenge arrives encrypted with the device secret.
    auto [challenge, derr] = duvaza::tools::Decrypt(deviceSecret, encrypted);
    if (derr) return derr;
    // The proof is Hash(challenge + secret), concatenated in that order.
    auto [answer, aerr] = request("auth", "LOGIN",
                                  bj::object{{"syncVersion", "1"},
                                             {"uuid", uuid.str()},
                                             {"response", duvaza::tools::Hash(challenge + deviceSecret)}});
    if (aerr) return aerr;
    if (answer["result"] != "LOGIN_OK") return Error("login refused: " + bj::serialize(answer));
    const auto& p = answer["payload"].as_object();
    sessionKey = std::string(p.at("sessionKey").as_string());
    admin = p.at("admin").as_bool();
    clientUuid = uuid;
    secret = deviceSecret;
    return Error();
}

Error ProtocolClient::registerAndLogin(const duvaza::Uuid& uuid, const std::string& token) {
    if (Error e = registerDevice(uuid, token)) return e;
    // login uses the secret that registration has just stored.
    return login(uuid, secret);
}

Res<ConnectionString> decodeConnectionString(const std::string& text) {
    // The string is Base64url-encoded JSON that must decode to an object.
    auto [raw, err] = duvaza::tools::Base64UrlDecode(text);
    if (err) return {{}, err};
    boost::system::error_code ec;
    bj::value v = bj::parse(raw, ec);
    if (ec || !v.is_object()) return {{}, Error("connection string is not a JSON object: " + raw)};
    ConnectionString cs;
    // Boost.JSON objects keep insertion order, so with unique keys keyOrder lists the keys as they
    // appear in the text.
    for (const auto& kv : v.as_object()) cs.keyOrder.emplace_back(kv.key());
    const auto& o = v.as_object();
    // at throws for a missing key and as_string or as_bool for a wrong type; either becomes an
    // error that names the cause.
    try {
        cs.fingerprint = std::string(o.at("fingerprint").as_string());
        cs.selfSigned = o.at("selfSigned").as_bool();
        cs.token = std::string(o.at("token").as_string());
        cs.uuid = std::string(o.at("uuid").as_string());
        cs.url = std::string(o.at("url").as_string());
    } catch (const std::exception& e) {
        return {{}, Error(std::string("connection string: ") + e.what())};
    }
    return {cs, Error()};
}

}  // namespace testsupport
