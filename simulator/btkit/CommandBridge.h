// A socket below TARN_ROOT on which a simulated peer takes one text line per command and
// sends the answer back; one client at a time, served by a thread of its own.
#pragma once

#include <functional>
#include <string>

#include "simulator/btkit/BridgeSocket.h"

namespace btkit {

using CommandAnswer = std::function<std::string(const std::string& line)>;

struct CommandBridge {
    std::string path;  // system path, once open
    int listenFd = -1;
    BridgeRunner runner;
};

// Opens the socket at `path` (below TARN_ROOT) and serves it with `answer`; false (logged with
// `what`) when that fails. An open bridge stays as it is.
bool startCommandBridge(CommandBridge& bridge, const char* path, const char* what, CommandAnswer answer);
// Stops the thread, closes the socket and removes its file.
void stopCommandBridge(CommandBridge& bridge, const char* what);

}  // namespace btkit
