// The event a command line of the head unit becomes (RDP).
#pragma once

#include <memory>
#include <string>

#include "util/event/ParcelEvent.h"

// Holds the ids alone. It is handed to ParcelEvent as a template argument, and RdpCmdEvent gets
// EventId and Unknown through that base.
class RdpCmdEvents {
public:
    // The values run from 0 to 27 without a gap, matching the positions in the name table of
    // getEventIdAsStr().
    enum EventId : int32_t {
        Test = 0,
        Init = 1,
        ReportSupportedCharset = 2,
        ReportSelectedCharset = 3,
        SelectCharset = 4,
        ReportIndicators = 5,
        ReportSupportedIndicators = 6,
        ReportUserDataDlStatus = 7,
        SetDateTime = 8,
        ReportDateTime = 9,
        ReportDiagInfo = 10,
        DeleteInformation = 11,
        Inquiry = 12,
        RemotelyConnect = 13,
        DlRemoteDevList = 14,
        RemotelyDisconnect = 15,
        RemotelyAuthorize = 16,
        RemotelyDeauthorize = 17,
        RemotelyActivateExternalAuth = 18,
        ChangeRemoteSetting = 19,
        ReportRemoteSetting = 20,
        CancelOperation = 21,
        PlayRecentlySetRingtone = 22,
        PlayRingtone = 23,
        RemotePinEntry = 24,
        RemotePukEntry = 25,
        Error = 26,
        Unknown = 27,
    };
};

// Being final fits clone(), which names this class outright and could not copy a derived one.
class RdpCmdEvent final : public util::ParcelEvent<RdpCmdEvents, 10> {
public:
    // Explicit, so a bare id does not silently turn into an event.
    explicit RdpCmdEvent(EventId id = Unknown);

    std::shared_ptr<util::Event> clone() const override;
    const char* getClassName() const override;
    const char* getEventIdAsStr() const override;
    std::string toString() const override;
};
