/*
 * Gives a command event its identity: class registration, copying, and a readable form of its id.
 * toString() wraps the text that getEventIdAsStr() picks from a table, and that table follows the
 * order of the ids in the header.
 */
#include "hu/src/RdpCmdEvent.h"

RdpCmdEvent::RdpCmdEvent(EventId id) : ParcelEvent(id) {
    registerClassId();
}

// Passes the concrete class, so a caller that holds just a util::Event gets an RdpCmdEvent back.
std::shared_ptr<util::Event> RdpCmdEvent::clone() const {
    return cloneAs<RdpCmdEvent>();
}

const char* RdpCmdEvent::getClassName() const {
    return "RdpCmdEvent";
}

const char* RdpCmdEvent::getEventIdAsStr() const {
    // The entries stand in the order of the enum values: index 8 is "SetDateTime", index 27
    // "Unknown". An id added in the middle of the enum needs its text at the same place here.
    static const char* const texts[] = {"Test",
                                        "Init",
                                        "ReportSupportedCharset",
                                        "ReportSelectedCharset",
                                        "SelectCharset",
                                        "ReportIndicators",
                                        "ReportSupportedIndicators",
                                        "ReportUserDataDlStatus",
                                        "SetDateTime",
                                        "ReportDateTime",
                                        "ReportDiagInfo",
                                        "DeleteInformation",
                                        "Inquiry",
                                        "RemotelyConnect",
                                        "DlRemoteDevList",
                                        "RemotelyDisconnect",
                                        "RemotelyAuthorize",
                                        "RemotelyDeauthorize",
                                        "RemotelyActivateExternalAuth",
                                        "ChangeRemoteSetting",
                                        "ReportRemoteSetting",
                                        "CancelOperation",
                                        "PlayRecentlySetRingtone",
                                        "PlayRingtone",
                                        "RemotePinEntry",
                                        "RemotePukEntry",
                                        "Error",
                                        "Unknown"};
    return idText(texts, "Unknown");
}

std::string RdpCmdEvent::toString() const {
    // Id 13 gives "id [RemotelyConnect]"; the parcels are left out.
    return std::string("id [") + getEventIdAsStr() + "]";
}
