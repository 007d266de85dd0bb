// WebSocket connections: the upgrade with the same-origin rule, one reader
// and one writer per connection, the bounds on their input, the hub that
// registers and removes them, and the nudges. All hand-overs are rendezvous
// queues of capacity 0.
#include "handlers/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/session.h"
#include "config/config.h"
#include "handlers/broadcast/broadcast.h"
#include "handlers/routes.h"
#include "log/log.h"
#include "tools/tools.h"
#include "types/json.h"
#include "web/runtime.h"

namespace duvaza::handlers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;

using Message = std::shared_ptr<const std::string>;
using SendQueue = asio::experimental::concurrent_channel<void(error_code, Message)>;

struct WsConn {
    explicit WsConn(web::Stream&& s) : ws(std::move(s)), send(ws.get_executor(), 0) {}
    websocket::stream<web::Stream> ws;
    SendQueue send;
    // Set once the connection is being ended for its input; the writer's
    // close frame carries the code.
    std::atomic<bool> closing{false};
    std::atomic<uint16_t> closeCode{websocket::close_code::none};
    // The login deadline's timer while it waits; used on the connection's
    // strand only. Cancelled at login, so that a logged-in connection holds
    // no timer.
    asio::steady_timer* loginTimer = nullptr;

    // Ends the queue: waiting and later puts are dropped, the writer sees the end.
    void closeQueue() {
        send.cancel();
        send.close();
    }
    // Closes the network connection without a close frame.
    static void closeNetwork(const std::shared_ptr<WsConn>& self) {
        asio::post(self->ws.get_executor(), [self] {
            error_code ec;
            beast::get_lowest_layer(self->ws).socket().close(ec);
        });
    }
};

std::mutex change_mx;
clientHubType clientHub;

namespace {

// The hub's queues (registration, removal) are served by one task through
// one hand-over carrying tagged messages.
struct HubMsg {
    enum class Kind { add, remove } kind;
    ClientPtr client;
};
using HubQueue = asio::experimental::concurrent_channel<void(error_code, HubMsg)>;

// The hub runs on a thread of its own: it takes change_mx, which a rule
// reload may hold for a while, and must not stall network I/O meanwhile.
asio::io_context& hubContext() {
    static asio::io_context* ctx = new asio::io_context();
    return *ctx;
}

HubQueue& hubQueue() {
    static HubQueue* q = new HubQueue(hubContext().get_executor(), 0);
    return *q;
}

// Under change_mx.
void removeLocked(const ClientPtr& c) {
    if (clientHub.clients.erase(c) == 0) return;
    c->inHub = false;
    log::Info(0, log::srcWww, "disconnecting client at " + c->address());
    c->ws->closeQueue();
    WsConn::closeNetwork(c->ws);
}

asio::awaitable<void> hubLoop() {
    for (;;) {
        auto [ec, msg] = co_await hubQueue().async_receive(as_tuple(use_awaitable));
        if (ec) co_return;
        switch (msg.kind) {
            case HubMsg::Kind::add: {
                std::lock_guard lock(change_mx);
                clientHub.clients.insert(msg.client);
                msg.client->inHub = true;
                break;
            }
            case HubMsg::Kind::remove: {
                std::lock_guard lock(change_mx);
                removeLocked(msg.client);
                break;
            }
        }
    }
}

// Removes the row of the connection's session from the sessions table, once,
// whichever end of the connection comes first.
asio::awaitable<void> forgetRecordedSession(const ClientPtr& c) {
    std::string key = c->takeRecordedKey();
    if (key.empty()) co_return;
    auto forget = [&key] { return client::ForgetSession(*db::Con(), key); };
    Error err = co_await web::onBlocking(forget);
    if (err) log::Error(0, log::srcWww, "session of a closed connection stays recorded", err);
}

// Puts one message into the hub's queue. Arguments of co_await operands
// stay named objects: g++ 12 destroys some temporaries there twice.
asio::awaitable<void> hubPut(HubMsg::Kind kind, const ClientPtr& client) {
    HubMsg msg{kind, client};
    auto put = hubQueue().async_send(error_code{}, std::move(msg), as_tuple(use_awaitable));
    co_await std::move(put);
}

// Ends a connection for its input: one log line, then the writer sends a
// close frame with the code (unless the stream has ended already) and hands
// the connection to the hub for removal. Later calls do nothing.
void closeFor(const ClientPtr& c, websocket::close_code code, const char* reason) {
    if (c->ws->closing.exchange(true)) return;
    log::Warning(c->personId(), log::srcWww, "closing connection", Error(reason));
    c->ws->closeCode = code;
    c->ws->closeQueue();
}

// What a connection may send: little before login, where anybody may connect.
constexpr uint64_t messageBytesBeforeLogin = 64 << 10;
constexpr uint64_t requestsBeforeLogin = 16;

struct InputBounds {
    uint64_t messageBytes;
    uint64_t requests;
    websocket::close_code tooManyRequests;
    const char* messageTooBig;
    const char* requestsTooMany;
};

InputBounds inputBounds(bool loggedIn, const config::LimitsConfig& limits) {
    if (!loggedIn)
        return {messageBytesBeforeLogin, requestsBeforeLogin, websocket::close_code::policy_error,
                "message too big before login", "too many requests before login"};
    return {limits.MaxMessageBytes, limits.MaxTransactionRequests, websocket::close_code::too_big, "message too big",
            "too many requests"};
}

// Messages up to this size are decoded on the connection's strand (parsing
// and logging, no blocking work), and a transaction that then needs no
// database (keepAlive alone) is answered there as well, without the hop to
// the blocking pool and back. Larger ones are decoded on the blocking pool:
// a long parse would hold an I/O thread that other connections share.
constexpr uint64_t decodeOnStrandBytes = 16 << 10;

// How long the close handshake of a connection may take.
constexpr std::chrono::seconds closeHandshakeTimeout{5};

// Puts one message into a client's send queue; dropped when the queue is closed.
asio::awaitable<void> sendTo(const ClientPtr& c, std::string text) {
    Message message = std::make_shared<const std::string>(std::move(text));
    auto put = c->ws->send.async_send(error_code{}, message, as_tuple(use_awaitable));
    co_await std::move(put);
}

asio::awaitable<void> writer(ClientPtr c) {
    auto& ws = c->ws->ws;
    for (;;) {
        auto [ec, msg] = co_await c->ws->send.async_receive(as_tuple(use_awaitable));
        if (ec) {
            // A stream that is closing or closed already takes no second close.
            if (ws.is_open()) {
                websocket::close_reason reason(static_cast<websocket::close_code>(c->ws->closeCode.load()));
                co_await ws.async_close(reason, as_tuple(use_awaitable));
            }
            break;
        }
        ws.text(true);
        auto [wec, n] = co_await ws.async_write(asio::buffer(*msg), as_tuple(use_awaitable));
        if (wec) break;
    }
    co_await hubPut(HubMsg::Kind::remove, c);
    co_await forgetRecordedSession(c);
}

// Reads one message at a time and answers it before reading the next. The
// bounds are those of the connection's state when the message comes: the
// frame header's length is checked against them before anything is held.
asio::awaitable<void> reader(ClientPtr c) {
    auto& ws = c->ws->ws;
    const config::LimitsConfig limits = config::EffectiveLimits();
    asio::steady_timer delay(ws.get_executor());
    for (;;) {
        const InputBounds bounds = inputBounds(c->personId() != 0, limits);
        ws.read_message_max(bounds.messageBytes);
        // Shared, not moved into the lambda: g++ 12 mishandles init-captures
        // that move from a coroutine's locals.
        std::shared_ptr<const std::string> message;
        {
            // Bounded by read_message_max: no frame is read beyond it.
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
            if (ec == websocket::error::message_too_big) {
                // The stream has sent its close frame (too big) itself.
                closeFor(c, websocket::close_code::too_big, bounds.messageTooBig);
                co_return;
            }
            if (ec) break;
            message = std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
        }
        auto run = std::make_shared<RequestRun>(c, message, bounds.requests);
        auto step = [run] { return run->step(); };
        const bool small = message->size() <= decodeOnStrandBytes;
        for (;;) {
            RequestRun::State state = RequestRun::State::answered;
            try {
                if (small && !run->needsBlocking()) state = run->step();
                else state = co_await web::onBlocking(step);
            } catch (const std::exception& e) {
                log::Error(0, log::srcWww, "request failed unexpectedly", Error(e.what()));
                run->answer = "{}";
            }
            if (state == RequestRun::State::tooManyRequests) {
                closeFor(c, bounds.tooManyRequests, bounds.requestsTooMany);
                co_return;
            }
            if (state == RequestRun::State::answered) {
                if (c->ws->loginTimer && c->personId() != 0) c->ws->loginTimer->cancel();
                break;
            }
            // A failed login or registration, or a transaction that starts
            // over: the answer waits here, with no thread held and nothing
            // read, and the address of a failed attempt stays taken.
            delay.expires_after(run->wait);
            co_await delay.async_wait(as_tuple(use_awaitable));
            run->owed.release();
        }
        co_await sendTo(c, run->answer);
    }
    co_await hubPut(HubMsg::Kind::remove, c);
    co_await forgetRecordedSession(c);
}

// Closes a connection that has not logged in within its time. One that is
// closing already, but whose peer leaves the close unanswered, loses its
// network connection.
asio::awaitable<void> loginDeadline(std::weak_ptr<clientType> client, std::chrono::seconds after) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(after);
    if (ClientPtr c = client.lock()) c->ws->loginTimer = &timer;
    co_await timer.async_wait(as_tuple(use_awaitable));
    ClientPtr c = client.lock();
    if (!c) co_return;
    c->ws->loginTimer = nullptr;
    if (c->personId() != 0) co_return;
    if (c->ws->ws.is_open()) closeFor(c, websocket::close_code::policy_error, "no login in time");
    else WsConn::closeNetwork(c->ws);
}

// Whether a comma-separated header value holds the token (any letter case).
bool headerHasToken(std::string_view value, std::string_view token) {
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t end = value.find(',', pos);
        std::string_view part = value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (types::equalFold(part, token)) return true;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

// The host (with port) of an Origin value such as "https://example:8443".
bool originHost(std::string_view origin, std::string_view& host) {
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view rest = origin.substr(scheme + 3);
    host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return true;
}

std::string_view headerValue(const http::request_header<>& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return {};
    return {it->value().data(), it->value().size()};
}

// A refused handshake: the handshake's own status and text, then the
// standard not-found text ends the body.
asio::awaitable<void> refuse(web::Exchange& ex, http::status status) {
    http::response<http::string_body> res{status, ex.request().version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    if (status == http::status::upgrade_required || status == http::status::bad_request)
        res.set(http::field::sec_websocket_version, "13");
    res.body() = std::string(http::obsolete_reason(status)) + "\n404 page not found\n";
    co_await ex.send(res);
}

}  // namespace

asio::awaitable<void> Websocket(web::Exchange& ex) {
    const auto& req = ex.request();
    if (auto origin = headerValue(req, http::field::origin); !origin.empty()) {
        std::string_view host;
        if (!originHost(origin, host) || !types::equalFold(host, headerValue(req, http::field::host))) {
            co_await refuse(ex, http::status::forbidden);
            co_return;
        }
    }
    if (ex.method() != http::verb::get) {
        co_await refuse(ex, http::status::method_not_allowed);
        co_return;
    }
    if (!headerHasToken(headerValue(req, http::field::connection), "upgrade") ||
        !headerHasToken(headerValue(req, http::field::upgrade), "websocket") ||
        headerValue(req, http::field::sec_websocket_key).empty()) {
        co_await refuse(ex, http::status::bad_request);
        co_return;
    }
    if (headerValue(req, http::field::sec_websocket_version) != "13") {
        co_await refuse(ex, http::status::upgrade_required);
        co_return;
    }

    auto conn = std::make_shared<WsConn>(std::move(ex.stream()));
    ex.detach();
    beast::get_lowest_layer(conn->ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    conn->ws.set_option(timeouts);
    conn->ws.read_message_max(messageBytesBeforeLogin);
    conn->ws.write_buffer_bytes(4096);
    auto [ec] = co_await conn->ws.async_accept(ex.parser().get(), as_tuple(use_awaitable));
    if (ec) co_return;
    // From now on the handshake timeout bounds the closing one: a peer that
    // never answers a close frame does not keep the connection.
    timeouts.handshake_timeout = closeHandshakeTimeout;
    conn->ws.set_option(timeouts);

    log::Info(0, log::srcWww, "new client connecting from " + ex.remoteIp());
    auto client = std::make_shared<clientType>(ex.remoteIp());
    client->ws = conn;
    co_await hubPut(HubMsg::Kind::add, client);
    asio::co_spawn(conn->ws.get_executor(), writer(client), asio::detached);
    asio::co_spawn(conn->ws.get_executor(), reader(client), asio::detached);
    std::weak_ptr<clientType> watched = client;
    const std::chrono::seconds loginTime(config::EffectiveLimits().LoginTimeoutSeconds);
    asio::co_spawn(conn->ws.get_executor(), loginDeadline(watched, loginTime), asio::detached);
}

void StartWebsocketHub() {
    static std::once_flag once;
    std::call_once(once, [] {
        startSyncUpdateLoop();
        asio::co_spawn(hubContext(), hubLoop(), asio::detached);
        std::thread([] { hubContext().run(); }).detach();
    });
}

Res<ClientPtr> getClientBySession(const Uuid& uuid, const std::string& sessionKey) {
    std::lock_guard lock(change_mx);
    for (const auto& c : clientHub.clients)
        if (c->holdsSession(uuid, sessionKey)) return {c, Error()};
    return {nullptr, Error("no client found")};
}

uint64_t getConnectedPeopleCount() {
    std::lock_guard lock(change_mx);
    std::set<uint64_t> people;
    for (const auto& c : clientHub.clients)
        if (uint64_t person = c->personId(); person != 0) people.insert(person);
    return people.size();
}

uint64_t getConnectedClientsCount() {
    std::lock_guard lock(change_mx);
    return clientHub.clients.size();
}

Error reloadClientRules(const std::function<bool(clientType&)>& which, clientType::Nudge nudge) {
    // One reload at a time, so that one that read older rows never applies
    // them after one that read newer rows. The hub stays free meanwhile.
    static std::mutex reload_mx;
    std::lock_guard order(reload_mx);
    std::vector<ClientPtr> picked;
    {
        std::lock_guard lock(change_mx);
        for (const auto& c : clientHub.clients)
            if (which(*c)) picked.push_back(c);
    }
    for (const auto& c : picked) {
        auto [tx, err] = db::Con()->begin();
        if (err) return err;
        if (Error e = c->updateRules_tx(*tx, nudge)) {
            tx->rollback();
            return e;
        }
        if (Error e = tx->commit()) return e;
    }
    return Error();
}

Error reloadAllClientRules() {
    return reloadClientRules([](clientType&) { return true; }, clientType::Nudge::always);
}

void closeForPolicy(const ClientPtr& client) {
    if (!client->ws) return;
    client->ws->closeCode = websocket::close_code::policy_error;
    client->ws->closeQueue();
}

// ---- nudges ----

namespace {

asio::awaitable<void> nudge(ClientPtr c) {
    struct ClearQueued {
        ClientPtr c;
        ~ClearQueued() {
            std::lock_guard lock(c->access_mx);
            c->notifyQueued = false;
        }
    } clear{c};

    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (tools::ScaledTimeUnix() - c->notifyDate.load() < 10) {
        timer.expires_after(tools::ScaledDelay(std::chrono::seconds(1)));
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
    auto [message, err] = broadcast::CreateTransactionUnrequested("syncUpdate", boost::json::object());
    if (err) {
        log::Error(0, log::srcSync, "error on client update", err);
        co_return;
    }
    // Not through the hub's set: its lock may be held for a while by a rule
    // reload, and an I/O thread must not wait for it.
    if (!c->inHub) co_return;
    co_await sendTo(c, message);
    c->notifyDate = tools::ScaledTimeUnix();
}

}  // namespace

void notifyToSync(const ClientPtr& client) {
    {
        std::lock_guard lock(client->access_mx);
        if (client->notifyQueued || !client->ws) return;
        client->notifyQueued = true;
    }
    asio::co_spawn(asio::make_strand(web::io()), nudge(client), asio::detached);
}

}  // namespace duvaza::handlers
