/*
 * Serves the simulated serial-port peers over listening sockets and relays bytes between each
 * client and its port. One loop, run(), accepts clients, links them once the port takes a
 * connection, and passes what they write to sppPeerSend(). The other direction does not go through
 * the loop: sink() is called with the port's output and writes straight to the client. The two
 * meet in linkedFd, which the mutex guards, while waiting and the reading of clients belong to the
 * loop. startSppBridge() sets the sink before the loop starts, and stopSppBridge() stops the loop
 * before it releases the clients.
 */
#include "simulator/btkit/SppBridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "simulator/btkit/BridgeSocket.h"
#include "simulator/btkit/SppPeer.h"

namespace btkit {
namespace {

constexpr std::size_t kPeers = 2;

// Poll timeout while some client waits for its port; no descriptor signals that a port has begun
// to listen, so tryLink() has to be repeated.
constexpr int kRetryMs = 10;

struct Peer : BridgeEndpoint {
    Peer(const char* v, const char* p, const char* s) : BridgeEndpoint(v, p), service(s) {}
    const char* service;
    int linkedFd = -1;     // the client whose channel is up
    bool waiting = false;  // the client waits for the port to listen again
};

struct Bridge : BridgeRunner {
    Peer peers[kPeers] = {Peer("TARN_SIM_RDP", kHuRdpBridgePath, "Dev A"),
                          Peer("TARN_SIM_RHP", kBthRhpBridgePath, "QX APD")};
    std::mutex mutex;  // guards the client descriptors against the sink
};

Bridge& bridge() {
    static Bridge instance;
    return instance;
}

// The port's output to the peer's client; a dropped channel ends that client's connection.
void sink(const std::string& service, const std::string& bytes, bool linkDown) {
    // The send below does not block, so a client that reads slowly cannot stall the caller; bytes
    // its socket has no room for are lost.
    std::lock_guard<std::mutex> lock(bridge().mutex);
    for (Peer& peer : bridge().peers) {
        if (service != peer.service || peer.linkedFd < 0) {
            continue;
        }
        if (linkDown) {
            (void)::shutdown(peer.linkedFd, SHUT_RDWR);
            // The descriptor is only shut down here, not closed: the loop then reads end of file
            // and setClient() closes it. With linkedFd already cleared, that call does not
            // disconnect the port a second time.
            peer.linkedFd = -1;
        } else {
            (void)::send(peer.linkedFd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
}

// Replaces the client; the channel of an earlier one is dropped.
void setClient(Peer& peer, int fd) {
    bool linked;
    {
        std::lock_guard<std::mutex> lock(bridge().mutex);
        linked = peer.linkedFd >= 0;
        // Closed under the lock, so sink() cannot write to a descriptor number that has been
        // closed and perhaps reused.
        if (peer.clientFd >= 0) {
            ::close(peer.clientFd);
        }
        peer.clientFd = fd;
        peer.linkedFd = -1;
        peer.waiting = fd >= 0;
    }
    // Called after the lock is released, because sink() takes the same non-recursive mutex and
    // would deadlock if the disconnect reached it on this thread.
    if (linked) {
        sppPeerDisconnect(peer.service);
    }
}

// A waiting client becomes the peer once the port listens.
void tryLink(Peer& peer) {
    if (!peer.waiting || !sppPeerConnect(peer.service, peer.address)) {
        return;
    }
    std::lock_guard<std::mutex> lock(bridge().mutex);
    peer.waiting = false;
    peer.linkedFd = peer.clientFd;
}

// False when the client went away.
bool readClient(Peer& peer) {
    char buffer[512];
    // Takes at most 512 bytes a round; poll reports the rest again. End of file and a read error
    // both count as the client leaving.
    const ssize_t n = ::read(peer.clientFd, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    sppPeerSend(peer.service, std::string(buffer, static_cast<std::size_t>(n)));
    return true;
}

void run() {
    Bridge& b = bridge();
    for (;;) {
        // Slot 0 is the stop pipe; peer i has its listener at 1 + 2i and its client at 2 + 2i, so
        // peer 1 uses slots 3 and 4. A descriptor of -1 is skipped by poll and leaves revents at
        // 0.
        pollfd fds[1 + 2 * kPeers];
        fds[0] = {b.stopPipe[0], POLLIN, 0};
        bool waiting = false;
        for (std::size_t i = 0; i < kPeers; ++i) {
            Peer& peer = b.peers[i];
            tryLink(peer);
            waiting = waiting || peer.waiting;
            fds[1 + 2 * i] = {peer.listenFd, POLLIN, 0};
            // A waiting client's bytes stay in its socket until its channel is up.
            fds[2 + 2 * i] = {peer.waiting ? -1 : peer.clientFd, POLLIN, 0};
        }
        if (::poll(fds, 1 + 2 * kPeers, waiting ? kRetryMs : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents & POLLIN) {
            return;
        }
        // The client is handled before the listener: accepting first would replace clientFd, and
        // the old client's events would then be applied to the new one.
        for (std::size_t i = 0; i < kPeers; ++i) {
            Peer& peer = b.peers[i];
            if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) && !readClient(peer)) {
                setClient(peer, -1);
            }
            if (fds[1 + 2 * i].revents & POLLIN) {
                const int fd = ::accept4(peer.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    setClient(peer, fd);
                }
            }
        }
    }
}

}  // namespace

bool startSppBridge(const std::string& service) {
    (void)service;
    Bridge& b = bridge();
    // Later ports find the loop running and share it, since it already serves both peers.
    if (b.running) {
        return true;
    }
    bool any = false;
    if (!openBridgeEndpoints(b.peers, "serial-port bridge", "serial-port peer", any)) {
        return false;
    }
    if (!any) {
        return true;
    }
    sppSetPeerSink(sink);
    return startBridgeRunner(b, run);
}

void stopSppBridge() {
    Bridge& b = bridge();
    if (!b.running) {
        return;
    }
    stopBridgeRunner(b, "serial-port bridge");
    sppSetPeerSink(nullptr);
    for (Peer& peer : b.peers) {
        setClient(peer, -1);
        closeBridgeEndpoint(peer);
    }
}

}  // namespace btkit
