#pragma once

#include "quorlane/locks/ILockable.h"

namespace quorlane {
namespace locks {

// Every mode maps onto one mutex (used with boost::recursive_mutex). Made without a mutex it
// creates and owns one; a mutex given from outside stays alive after the lockable.
template <typename Mutex>
class RpcMutexBasedLockable : public ILockable {
public:
    explicit RpcMutexBasedLockable(Mutex* mutex = nullptr)
        : m_mutex(mutex != nullptr ? mutex : new Mutex()), m_owned(mutex == nullptr) {}
    ~RpcMutexBasedLockable() override {
        if (m_owned) {
            delete m_mutex;
        }
    }
    RpcMutexBasedLockable(const RpcMutexBasedLockable&) = delete;
    RpcMutexBasedLockable& operator=(const RpcMutexBasedLockable&) = delete;

    void enterTempLock() override { m_mutex->lock(); }
    void exitTempLock() override { m_mutex->unlock(); }
    void enterSharedLock() override { m_mutex->lock(); }
    void exitSharedLock() override { m_mutex->unlock(); }
    void enterExclusiveLock() override { m_mutex->lock(); }
    void exitExclusiveLock() override { m_mutex->unlock(); }

private:
    Mutex* m_mutex;
    bool m_owned;
};

}  // namespace locks
}  // namespace quorlane
