#include "telsg/src/PermissionOrder.h"

using Permission = communication::telephoneSG::RoamingPermissionStatus;

namespace {

// Permitted only when both permit it.
Permission::type stricter(Permission::type a, Permission::type b) {
    if (a == Permission::PERMITTED) {
        return b;
    }
    if (b == Permission::PERMITTED) {
        return a;
    }
    return a == Permission::NOT_PERMITTED || b == Permission::NOT_PERMITTED ? Permission::NOT_PERMITTED
                                                                            : Permission::UNKNOWN;
}

}  // namespace

PermissionOrder::Value PermissionOrder::effective() const {
    return m_forbids ? Permission::NOT_PERMITTED : m_confirmed;
}

void PermissionOrder::accepted(bool allowed) {
    m_forbids = !allowed;
    ++m_pending;
}

void PermissionOrder::settled(bool allowed, bool taken) {
    --m_pending;
    answered(allowed, taken);
}

// A forbid whose call failed may have reached the modem all the same; a permit that failed changes
// nothing.
void PermissionOrder::answered(bool allowed, bool taken) {
    if (taken) {
        m_confirmed = allowed ? Permission::PERMITTED : Permission::NOT_PERMITTED;
    } else if (!allowed) {
        m_confirmed = Permission::NOT_PERMITTED;
    }
}

void PermissionOrder::reported(Value value) {
    m_confirmed = m_pending == 0 ? value : stricter(m_confirmed, value);
}

bool PermissionOrder::resendDue() const {
    return m_forbids && m_pending == 0 && m_confirmed != Permission::NOT_PERMITTED;
}
