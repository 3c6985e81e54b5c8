#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testkit {

// A FIFO in place of the file at the system path while it lives. With releaseAfter, a code that waits
// in an open of it longer than that is let go (a test then fails instead of hanging): a reader is
// opened and kept, a writer comes and goes.
class FifoAt {
public:
    explicit FifoAt(const std::string& systemPath);
    ~FifoAt();
    FifoAt(const FifoAt&) = delete;
    FifoAt& operator=(const FifoAt&) = delete;

    bool ok() const { return m_made; }
    const std::string& path() const { return m_path; }
    void releaseAfter(std::chrono::milliseconds delay);
    // Whether the delay has passed: a step that ends only now may have waited for the release.
    bool releasing() const { return m_releasing; }

private:
    std::string m_path;
    bool m_made = false;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_releasing{false};
    std::thread m_releaser;
};

}  // namespace testkit
