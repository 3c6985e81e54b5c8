#pragma once

#include <cstdio>
#include <string>

namespace tarn::armi {

// Removes a socket file left by an earlier run, so that the bind that follows finds none.
class SocketFileDeleter {
public:
    explicit SocketFileDeleter(const std::string& path) { (void)std::remove(path.c_str()); }
};

}  // namespace tarn::armi
