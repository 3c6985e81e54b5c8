#pragma once

namespace quorlane {
namespace locks {

// Shared, exclusive and temporary locking as enter/exit pairs, so one lock object can guard
// several processors and clients.
class ILockable {
public:
    virtual ~ILockable() = default;
    virtual void enterTempLock() = 0;
    virtual void exitTempLock() = 0;
    virtual void enterSharedLock() = 0;
    virtual void exitSharedLock() = 0;
    virtual void enterExclusiveLock() = 0;
    virtual void exitExclusiveLock() = 0;
};

}  // namespace locks
}  // namespace quorlane
