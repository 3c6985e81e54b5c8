// The listening side of a bridge that makes simulated peers reachable during a run: one Unix
// socket per peer whose address variable is set, served by one thread with a stop pipe.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "bluesdk/btkit.h"

namespace btkit {

// Binds and listens on the path (an older socket file is removed first); -1 on failure, logged
// with `what`.
int listenUnix(const std::string& path, const char* what);

// One simulated peer: the variable that holds its address, its socket path below TARN_ROOT.
struct BridgeEndpoint {
    BridgeEndpoint(const char* v, const char* p) : variable(v), path(p) {}
    const char* variable;
    const char* path;
    BD_ADDR address{};
    int listenFd = -1;
    int clientFd = -1;
};

// The serving thread and its stop pipe.
struct BridgeRunner {
    int stopPipe[2] = {-1, -1};
    std::thread thread;
    bool running = false;
};

// Opens the socket of each endpoint whose variable is set, logging "simulated <peer> <address> on
// <path>"; false on a bad address or a socket that cannot listen. `opened` tells whether any does.
template <class Endpoint, std::size_t N>
bool openBridgeEndpoints(Endpoint (&endpoints)[N], const char* what, const char* peer, bool& opened);
bool openBridgeEndpoint(BridgeEndpoint& endpoint, const char* what, const char* peer, bool& opened);
// Closes an endpoint's listening socket and removes its file.
void closeBridgeEndpoint(BridgeEndpoint& endpoint);

// Starts `run` on the runner's thread; false when the stop pipe cannot be made.
bool startBridgeRunner(BridgeRunner& runner, std::function<void()> run);
// Wakes the thread through the stop pipe, joins it and closes the pipe.
void stopBridgeRunner(BridgeRunner& runner, const char* what);

template <class Endpoint, std::size_t N>
bool openBridgeEndpoints(Endpoint (&endpoints)[N], const char* what, const char* peer, bool& opened) {
    opened = false;
    for (Endpoint& endpoint : endpoints) {
        if (!openBridgeEndpoint(endpoint, what, peer, opened)) {
            return false;
        }
    }
    return true;
}

}  // namespace btkit
