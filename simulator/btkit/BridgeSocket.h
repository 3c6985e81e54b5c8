// The listening Unix socket of a bridge that makes a simulated peer reachable during a run.
#pragma once

#include <string>

namespace btkit {

// Binds and listens on the path (an older socket file is removed first); -1 on failure, logged
// with `what`.
int listenUnix(const std::string& path, const char* what);

}  // namespace btkit
