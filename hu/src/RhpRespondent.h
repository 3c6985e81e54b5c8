// Everything the unit writes to the handset over RHP: final results, answers (instant: the data
// line then OK; unsolicited: the data line alone), and the unit's own queries and commands.
// Each text goes out whole or not at all.
#pragma once

#include <cstdint>
#include <string>

#include "hu/src/RhpParam.h"
#include "hu/src/RhpRecords.h"
#include "hu/src/SppRespondent.h"
#include "util/DateTime.h"

class RhpRespondent : public SppRespondent {
public:
    using SppRespondent::SppRespondent;

    uint8_t sendInstantRespOk();
    uint8_t sendInstantRespError();
    uint8_t sendInstantRespRhpInit(const RhpInitData& init);
    uint8_t sendUnsolicitedRespRemotelyConnected(const RhpConnStatus& status);
    uint8_t sendInstantRespRemotelyConnected(const RhpConnStatus& status);
    uint8_t sendUnsolicitedRespReportTime(const util::DateTime& time);
    uint8_t sendInstantRespReportTime(const util::DateTime& time);
    uint8_t sendUnsolicitedRespReportIllumination(uint8_t value);
    uint8_t sendInstantRespReportIllumination(uint8_t value);
    uint8_t sendUnsolicitedRespReportIlluminationNightDay(uint8_t value);
    uint8_t sendInstantRespReportIlluminationNightDay(uint8_t value);
    uint8_t sendUnsolicitedRespReportIlluminationFunctionBrightness(uint8_t value);
    uint8_t sendInstantRespReportIlluminationFunctionBrightness(uint8_t value);
    uint8_t sendUnsolicitedRespReportSilentModeStatus(RhpParam::SilentModeStatus status);
    uint8_t sendInstantRespReportSilentModeStatus(RhpParam::SilentModeStatus status);
    uint8_t sendUnsolicitedRespReportPrivacyModeStatus(RhpParam::PrivacyModeStatus status);
    uint8_t sendInstantRespReportPrivacyModeStatus(RhpParam::PrivacyModeStatus status);
    uint8_t sendUnsolicitedRespReportChargingModeStatus(RhpParam::ChargingModeStatus status);
    uint8_t sendInstantRespReportChargingModeStatus(RhpParam::ChargingModeStatus status);
    uint8_t sendQueryDiagInfo();
    uint8_t sendQueryDiagService(RhpParam::DiagService service, uint8_t value1, uint8_t value2,
                                 uint8_t value3);
    uint8_t sendCommandRemoteReset(RhpParam::RemoteReset reset);
    uint8_t sendCommandTriggerForLogging(const std::string& text);
    uint8_t sendAtCommand(const std::string& text);

private:
    // The data line, then OK as a text of its own.
    uint8_t withOk(uint8_t sent);
    // Sends a text; an empty one (a value outside its list) sends nothing.
    uint8_t sendText(const std::string& text);

    static std::string connected(const RhpConnStatus& status);
    static std::string time(const util::DateTime& dt);
    static std::string silent(RhpParam::SilentModeStatus status);
    static std::string privacy(RhpParam::PrivacyModeStatus status);
    static std::string chargingMode(RhpParam::ChargingModeStatus status);
};
