#pragma once
// A TCP relay on 127.0.0.1 to a port of 127.0.0.1: a second address of the
// test database server, so that a list of database servers can hold two
// that tests tell apart and break one at a time. stop() closes the
// listener and every relayed connection, the way a server that goes away
// leaves its clients.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class TcpRelay {
public:
    // Listens at once on a port of its own choosing.
    explicit TcpRelay(uint16_t upstreamPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t port() const { return port_; }
    // Connections relayed so far.
    uint64_t accepted() const { return accepted_.load(); }
    // Relayed connections still open.
    uint64_t open() const;
    // Relayed connections that the upstream server has ended so far (the
    // relay then ended them towards the client).
    uint64_t endedByServer() const { return endedByServer_.load(); }
    void stop();

private:
    void acceptLoop();
    void pump(int from, int to);

    const uint16_t upstream_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> endedByServer_{0};
    mutable std::mutex mx_;
    std::vector<int> fds_;  // both ends of every relayed connection; guarded by mx_
    std::vector<std::thread> threads_;  // guarded by mx_
    uint64_t openPairs_ = 0;           // guarded by mx_
    bool stopped_ = false;             // guarded by mx_
    std::thread acceptor_;
};

}  // namespace testsupport
