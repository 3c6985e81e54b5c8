#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace tarn::armi {

// Removes the socket file at a path: one left by an earlier run at construction, so that the
// bind that follows finds none, and the acceptor's own when it stops listening.
class SocketFileDeleter {
public:
    explicit SocketFileDeleter(std::string path) : m_path(std::move(path)) { removeSocketFile(); }

protected:
    void removeSocketFile() const { (void)std::remove(m_path.c_str()); }

private:
    std::string m_path;
};

}  // namespace tarn::armi
