#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace quorlane {
namespace locks {

// Opened once; wait() blocks until then. A blocked waiter costs one wait and the opening one
// wake, with no lock to take again after waking. The latch must outlive the open() and wait()
// calls under way.
class RpcLatch {
public:
    void open() {
        m_open.store(1);
        if (m_waiters.load() > 0) {
            syscall(SYS_futex, &m_open, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        }
    }

    void wait() {
        if (m_open.load(std::memory_order_acquire) != 0) {
            return;
        }
        ++m_waiters;
        // Either this sees the store of open(), or open() sees this waiter and wakes it.
        while (m_open.load() == 0) {
            syscall(SYS_futex, &m_open, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
        --m_waiters;
    }

private:
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");
    std::atomic<int> m_open{0};
    std::atomic<int> m_waiters{0};
};

}  // namespace locks
}  // namespace quorlane
