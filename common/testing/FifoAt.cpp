/*
 * Puts a FIFO at the prepared path for the object's life and can start a thread that frees opens
 * blocked on it. That thread polls m_done, so the destructor sets the flag before it joins.
 */
#include "testing/FifoAt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/TestRoot.h"

namespace testkit {

FifoAt::FifoAt(const std::string& systemPath) : m_path(prepare(systemPath)) {
    ::unlink(m_path.c_str());
    m_made = ::mkfifo(m_path.c_str(), 0600) == 0;
}

FifoAt::~FifoAt() {
    m_done = true;
    if (m_releaser.joinable()) {
        m_releaser.join();
    }
    ::unlink(m_path.c_str());
}

void FifoAt::releaseAfter(std::chrono::milliseconds delay) {
    m_releaser = std::thread([this, delay] {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!m_done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_releasing = !m_done;
        int reader = -1;
        while (!m_done) {
            if (reader < 0) {
                reader = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            }
            // A non-blocking open for writing fails while the FIFO has no reader, so the reader
            // above is opened first and kept. The brief writer then lets a blocked reading open
            // return.
            const int writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (reader >= 0) {
            ::close(reader);
        }
    });
}

}  // namespace testkit
