#pragma once

#include <boost/thread/shared_mutex.hpp>

#include "quorlane/locks/ILockable.h"

namespace quorlane {
namespace locks {

// Reader/writer lock; temporary locks are shared. Not recursive in either mode.
class RpcReadWriteLockable : public ILockable {
public:
    void enterTempLock() override { m_mutex.lock_shared(); }
    void exitTempLock() override { m_mutex.unlock_shared(); }
    void enterSharedLock() override { m_mutex.lock_shared(); }
    void exitSharedLock() override { m_mutex.unlock_shared(); }
    void enterExclusiveLock() override { m_mutex.lock(); }
    void exitExclusiveLock() override { m_mutex.unlock(); }

private:
    boost::shared_mutex m_mutex;
};

}  // namespace locks
}  // namespace quorlane
