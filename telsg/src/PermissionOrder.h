#pragma once

#include "telsg/gen/TelSGEnums.h"

// One permission under the driver's orders (mobile data or roaming data): what the modem holds as
// far as the service knows, and the driver's last setting the service took. A forbid is in force
// from the moment it is taken until the driver's next setting, whatever the modem reports or
// answers meanwhile (a report used to undo a forbid whose call had failed). A permit takes effect
// when the modem took it; while a setting waits for its answer, a report may tighten what the
// modem holds, never loosen it (it may have been made before the modem had the setting).
class PermissionOrder {
public:
    using Value = communication::telephoneSG::RoamingPermissionStatus::type;

    Value effective() const;
    // The driver's last setting forbids.
    bool forbids() const { return m_forbids; }
    // The service took a setting of the head unit; its answer came (taken: the modem has it).
    void accepted(bool allowed);
    void settled(bool allowed, bool taken);
    // The modem answered a setting, also one the service sent again by itself.
    void answered(bool allowed, bool taken);
    // A report of the modem.
    void reported(Value value);
    // The driver's forbid is in force, no setting of the head unit waits, and the modem may not
    // hold it (it said otherwise or never said): to be sent again.
    bool resendDue() const;

private:
    Value m_confirmed = communication::telephoneSG::RoamingPermissionStatus::UNKNOWN;
    bool m_forbids = false;
    int m_pending = 0;
};
