// A service that accepts nothing: a Unix-domain stream socket at a system path (in place of what
// stood there) that listens with its accept queue full, so that a client's connect is refused
// (EAGAIN) or, if it blocks, waits until drain() takes what waits.
#pragma once

#include <string>
#include <vector>

namespace testkit {

class FullAcceptQueue {
public:
    explicit FullAcceptQueue(const std::string& systemPath);
    ~FullAcceptQueue();
    FullAcceptQueue(const FullAcceptQueue&) = delete;
    FullAcceptQueue& operator=(const FullAcceptQueue&) = delete;

    // Whether the queue was filled.
    bool full() const { return m_full; }
    // Accepts and closes every connection that waits (from any thread), so that a connect that
    // waits goes through and the next one finds room.
    void drain() const;

private:
    std::string m_path;
    int m_listening = -1;
    std::vector<int> m_queued;
    bool m_full = false;
};

}  // namespace testkit
