/*
 * Ties the enter and exit calls of an ILockable to a scope: the constructor enters, and the
 * destructor exits on every way out of the scope, including an exception.
 */
#pragma once

#include "quorlane/locks/ILockable.h"

namespace quorlane {
namespace locks {

// Holds a lockable in one mode for a scope.
class RpcSharedLockGuard {
public:
    explicit RpcSharedLockGuard(ILockable& lock) : m_lock(lock) { m_lock.enterSharedLock(); }
    ~RpcSharedLockGuard() { m_lock.exitSharedLock(); }
    // A copy would call exit a second time for a single enter.
    RpcSharedLockGuard(const RpcSharedLockGuard&) = delete;
    RpcSharedLockGuard& operator=(const RpcSharedLockGuard&) = delete;

private:
    // Held by reference, so the lockable must outlive the guard.
    ILockable& m_lock;
};

class RpcExclusiveLockGuard {
public:
    explicit RpcExclusiveLockGuard(ILockable& lock) : m_lock(lock) { m_lock.enterExclusiveLock(); }
    ~RpcExclusiveLockGuard() { m_lock.exitExclusiveLock(); }
    RpcExclusiveLockGuard(const RpcExclusiveLockGuard&) = delete;
    RpcExclusiveLockGuard& operator=(const RpcExclusiveLockGuard&) = delete;

private:
    ILockable& m_lock;
};

}  // namespace locks
}  // namespace quorlane
