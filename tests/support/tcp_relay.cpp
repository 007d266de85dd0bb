/*
 * Forwards each TCP connection made to a loopback port of its own to a fixed upstream port on
 * loopback. An acceptor thread, started by the constructor, connects each accepted client to
 * upstream and starts two threads that each copy bytes one way. Counters kept under mx_ track the
 * accepted and open pairs. stop(), which the destructor also runs, shuts down every socket to wake
 * the blocked threads, joins them, and only then closes the descriptors.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t upstreamPort) : upstream_(upstreamPort) {
    // Binding port 0 lets the kernel pick a free port, which getsockname then reads back into
    // port_.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen for the relay");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() { stop(); }

uint64_t TcpRelay::open() const {
    std::lock_guard lock(mx_);
    return openPairs_;
}

void TcpRelay::acceptLoop() {
    for (;;) {
        // accept4 fails once stop() shuts down the listening socket, and that failure ends the
        // loop.
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down by stop()
        }
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in up = loopback(upstream_);
        // When upstream cannot be reached, the client is closed without being counted, so the
        // caller sees its connection end at once.
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            continue;
        }
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // stopped_ is checked under the lock, so a pair accepted while stop() runs is either in
        // fds_ before stop() shuts them down or is closed here.
        std::lock_guard lock(mx_);
        if (stopped_) {
            ::close(client);
            ::close(server);
            return;
        }
        ++accepted_;
        ++openPairs_;
        fds_.push_back(client);
        fds_.push_back(server);
        // The pair is closed once both directions have ended.
        auto ends = std::make_shared<std::atomic<int>>(2);
        auto run = [this, ends, server](int from, int to) {
            pump(from, to);
            // endedByServer_ counts the directions whose source was the upstream socket, however
            // their copying ended.
            if (from == server) ++endedByServer_;
            if (--*ends == 0) {
                std::lock_guard pairLock(mx_);
                --openPairs_;
            }
        };
        threads_.emplace_back(run, client, server);
        threads_.emplace_back(run, server, client);
    }
}

// A read of 0, or an error other than EINTR, ends the copy. A failed send instead stops reading
// from the source and returns without shutting the target's write side.
void TcpRelay::pump(int from, int to) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // send may write only part of the buffer, so the loop goes on from done. MSG_NOSIGNAL
        // turns a closed peer into an error instead of SIGPIPE.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ::shutdown(from, SHUT_RD);
                return;
            }
            done += w;
        }
    }
    // What one side ends, the relay ends towards the other.
    ::shutdown(to, SHUT_WR);
}

void TcpRelay::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mx_);
        // Only the first call does anything; any later call returns at once.
        if (stopped_) return;
        stopped_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    // The joins happen outside the lock, because each pump thread takes mx_ when its pair ends.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads) t.join();
    std::lock_guard lock(mx_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::close(listenFd_);
}

}  // namespace testsupport
