/*
 * Gives the handset command event its copy, its class name and a readable text for its id. The
 * constructor registers the class id, and toString builds on getEventIdAsStr, so both show the
 * same name.
 */
#include "hu/src/RhpCmdEvent.h"

RhpCmdEvent::RhpCmdEvent(EventId id) : ParcelEvent(id) {
    registerClassId();
}

std::shared_ptr<util::Event> RhpCmdEvent::clone() const {
    // The concrete type is named here, so a copy made through a base pointer is still an
    // RhpCmdEvent.
    return cloneAs<RhpCmdEvent>();
}

const char* RhpCmdEvent::getClassName() const {
    return "RhpCmdEvent";
}

const char* RhpCmdEvent::getEventIdAsStr() const {
    // Indexed by the event id, so the order must follow EventId: entry 1 is RhpInit and entry 18
    // belongs to RequestUpfileSize. Reserved, id 17, reads "Unknown" like the last entry.
    static const char* const texts[] = {"Test",
                                        "RhpInit",
                                        "RequestRcon",
                                        "RequestTime",
                                        "RequestIllumination",
                                        "RequestIlluminationNightDay",
                                        "RequestIlluminationFunctionBrightness",
                                        "RequestSilentModeStatus",
                                        "NotifySilentModeStatus",
                                        "RequestMicrophoneMuteState",
                                        "NotifyMicrophoneMuteState",
                                        "RequestPrivacyModeStatus",
                                        "NotifyPrivacyModeStatus",
                                        "RequestChargingModeStatus",
                                        "DiagnosisInformationNotification",
                                        "DiagnosisServiceNotification",
                                        "UpdateStatusNotification",
                                        "Unknown",
                                        "RhpCmdEventRequestUpfileSize",
                                        "RhpCmdEventRequestUpfileCrc",
                                        "RhpCmdEventRequestUpfileTransferData",
                                        "Error",
                                        "RhpCmdEventInvalidInit",
                                        "Unknown"};
    return idText(texts, "Unknown");
}

std::string RhpCmdEvent::toString() const {
    // The std::string comes first because two char pointers cannot be added; RhpInit gives "id
    // [RhpInit]".
    return std::string("id [") + getEventIdAsStr() + "]";
}
