// The event a command line of the handset becomes (RHP).
#pragma once

#include <memory>
#include <string>

#include "util/event/ParcelEvent.h"

// Holds just the ids and is handed to ParcelEvent as a template argument.
class RhpCmdEvents {
public:
    // The values run from 0 to 23 without a gap because they index the text table in
    // getEventIdAsStr; a new id needs its text at the same position.
    enum EventId : int32_t {
        Test = 0,
        RhpInit = 1,
        RequestRcon = 2,
        RequestTime = 3,
        RequestIllumination = 4,
        RequestIlluminationNightDay = 5,
        RequestIlluminationFunctionBrightness = 6,
        RequestSilentModeStatus = 7,
        NotifySilentModeStatus = 8,
        RequestMicrophoneMuteState = 9,
        NotifyMicrophoneMuteState = 10,
        RequestPrivacyModeStatus = 11,
        NotifyPrivacyModeStatus = 12,
        RequestChargingModeStatus = 13,
        DiagnosisInformationNotification = 14,
        DiagnosisServiceNotification = 15,
        UpdateStatusNotification = 16,
        // Fills position 17, so the ids after it keep matching their texts.
        Reserved = 17,
        RequestUpfileSize = 18,
        RequestUpfileCrc = 19,
        RequestUpfileTransferData = 20,
        Error = 21,
        InvalidInit = 22,
        Unknown = 23,
    };
};

class RhpCmdEvent final : public util::ParcelEvent<RhpCmdEvents, 11> {
public:
    // Without an argument the id is Unknown; explicit keeps a bare id from turning into an event
    // unnoticed.
    explicit RhpCmdEvent(EventId id = Unknown);

    std::shared_ptr<util::Event> clone() const override;
    const char* getClassName() const override;
    const char* getEventIdAsStr() const override;
    std::string toString() const override;
};
