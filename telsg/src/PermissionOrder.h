#pragma once

#include "telsg/gen/TelSGEnums.h"

// One permission under the driver's orders (mobile data or roaming data). The driver's last order
// holds from its answer until the next one, whatever the modem reports or answers meanwhile: a
// forbid whatever its answer, a permit once the modem took it (a permit that failed leaves the
// order before it). A forbid applies from the moment it is taken. Before any order the modem's
// reports stand for it. What the modem holds, as far as its last answer or report tells, decides
// whether a forbid is to be sent to it again.
class PermissionOrder {
public:
    using Value = communication::telephoneSG::RoamingPermissionStatus::type;

    Value effective() const;
    // The service took a setting of the head unit; its answer came (taken: the modem has it).
    void accepted(bool allowed);
    void settled(bool allowed, bool taken);
    // The modem answered a setting, also one the service sent again by itself.
    void answered(bool allowed, bool taken);
    // A report of the modem.
    void reported(Value value);
    // The driver's forbid holds, no setting of the head unit waits, and the modem may not hold it
    // (its call failed, or it said otherwise): to be sent again.
    bool resendDue() const;

private:
    Value m_order = communication::telephoneSG::RoamingPermissionStatus::UNKNOWN;  // none yet
    Value m_modem = communication::telephoneSG::RoamingPermissionStatus::UNKNOWN;
    int m_pending = 0;
    int m_forbidsPending = 0;
};
