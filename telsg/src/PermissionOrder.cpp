#include "telsg/src/PermissionOrder.h"

using Permission = communication::telephoneSG::RoamingPermissionStatus;

PermissionOrder::Value PermissionOrder::effective() const {
    if (m_forbidsPending > 0) {
        return Permission::NOT_PERMITTED;
    }
    return m_order != Permission::UNKNOWN ? m_order : m_modem;
}

void PermissionOrder::accepted(bool allowed) {
    ++m_pending;
    m_forbidsPending += allowed ? 0 : 1;
}

// A report used to undo a permit the modem had taken, and a permit that failed used to withdraw the
// forbid before it.
void PermissionOrder::settled(bool allowed, bool taken) {
    --m_pending;
    if (!allowed) {
        --m_forbidsPending;
        m_order = Permission::NOT_PERMITTED;
    } else if (taken) {
        m_order = Permission::PERMITTED;
    }
    answered(allowed, taken);
}

// A forbid whose call failed may or may not have reached the modem (it used to count as held, and
// was not sent again until a report said otherwise); a permit that failed changes nothing.
void PermissionOrder::answered(bool allowed, bool taken) {
    if (taken) {
        m_modem = allowed ? Permission::PERMITTED : Permission::NOT_PERMITTED;
    } else if (!allowed) {
        m_modem = Permission::UNKNOWN;
    }
}

void PermissionOrder::reported(Value value) {
    m_modem = value;
}

bool PermissionOrder::resendDue() const {
    return m_order == Permission::NOT_PERMITTED && m_pending == 0 && m_modem != Permission::NOT_PERMITTED;
}
