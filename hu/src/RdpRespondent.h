// Everything the unit writes to the head unit over RDP: final results, information responses
// with their OK, and unsolicited result lines. Each text goes out whole or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hu/src/RdpRecords.h"
#include "hu/src/SppRespondent.h"
#include "util/DateTime.h"

// Stateless formatting layer over SppRespondent: it adds no fields, so each call depends only on
// its arguments and on the base class. Callers choose the order of the texts.
class RdpRespondent : public SppRespondent {
public:
    enum DeleteInformationStatus : int32_t { deleteFinished = 0, deleteFailed = 1 };
    // The values index the text table in sendUnsolicitedRespInquiryStatus; a new one needs an
    // entry there and a higher bound in its check.
    enum InquiryStatus : int32_t { inquiryFinished = 0, inquiryFailed = 1, inquiryFull = 2 };
    // These numbers are printed unchanged in +RERR, so changing one changes the protocol.
    enum RdpRespRerr : int32_t {
        rerrDeviceNotFound = 1,
        rerrOperationFailed = 10,
        rerrValueOutOfRange = 11,
        rerrWrongAddress = 12,
        rerrDateTime = 14,
        rerrCharsetNotSupported = 15,
        rerrNoHandsFree = 31,
        rerrNoRingtone = 32,
        rerrRingtoneBusy = 33,
        rerrRingtoneOutOfRange = 34,
        rerrNotAllowed = 50,
        rerrDeviceListFull = 51,
        rerrNothingToCancel = 60,
        rerrOther = 99,
    };

    using SppRespondent::SppRespondent;

    uint8_t sendInstantRespOk();
    uint8_t sendInstantRespError();
    uint8_t sendInstantRespRerr(RdpRespRerr code);
    uint8_t sendUnsolicitedRespRdpInit(const RdpInitData& init);
    uint8_t sendInstantRespReportSupportedCharset(const std::vector<RdpCharset>& charsets);
    // withOk ends the command with a final result in the same text; pass false when the list is
    // only a notification or when the OK is sent separately.
    uint8_t sendInstantRespReportIndicators(const std::vector<uint16_t>& values, bool withOk);
    uint8_t sendInstantRespReportSupportedIndicators(const std::vector<RdpIndicatorInfo>& indicators,
                                                     bool withOk);
    // index is the indicator's place, counted from 1, in the list given to
    // sendInstantRespReportIndicators.
    uint8_t sendUnsolicitedRespIndicatorUpdate(uint16_t index, uint16_t value);
    // The pairs are written in the order given, and a repeated area is written twice.
    uint8_t sendInstantRespReportUserDataDlStatus(
        const std::vector<std::pair<RdpParam::UserDataArea, RdpParam::UserDataDlStatus>>& states,
        bool withOk);
    uint8_t sendInstantRespReportDateTime(const util::DateTime& dateTime, bool withSeconds);
    // Pass an empty address for settings that do not belong to a device.
    uint8_t sendInstantRespReportSetting(uint16_t setting, uint16_t value, const std::string& address);
    uint8_t sendInstantRespReportDiagInfo(const RdpDiagInfo& info);
    uint8_t sendUnsolicitedRespDeleteInformation(DeleteInformationStatus status);
    uint8_t sendUnsolicitedRespInquiryStatus(InquiryStatus status);
    // Both texts of the status are used as stored, already cut to the sizes of RdpConnStatus.
    uint8_t sendUnsolicitedRespRemotelyConnectSuccess(const RdpConnStatus& status);
    uint8_t sendUnsolicitedRespRemotelyConnectFailed();
    uint8_t sendUnsolicitedRespRemotelyConnectMobileDisconnected();
    uint8_t sendUnsolicitedRespRemotelyConnectKeyMissing();
    // The presence of a passkey decides the form of the line, not the value of autType.
    uint8_t sendUnsolicitedAuthorizationEvent(const RdpAuthData& auth);
    // The only method here that makes several sends, so a list can reach the head unit in part if
    // one of them fails.
    uint8_t sendUnsolicitedRespDlRemoteDevList(const std::vector<RdpRemoteDevice>& devices);
};
