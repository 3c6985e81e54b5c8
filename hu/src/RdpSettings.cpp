// The RDP dispatcher's per-device settings (AT+RSET=, AT+RGET=) and ringtones (AT+RING).
#include <string>

#include "hu/src/HfRouter.h"
#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"
#include "util/SysPath.h"

namespace {

// AT+RGET= for this address is answered from kPlaceholderValues without asking the setting agent.
// The match is made on text, so the literal has to keep exactly the form that toString() gives.
constexpr const char* kPlaceholderAddress = "02:5A:C3:00:00:00";
// Highest id that AT+RGET= accepts and also the last index of kPlaceholderValues. The two have to
// grow together, because the table is indexed with the id itself.
constexpr uint16_t kLastSetting = 6;
// Upper limit for storing as well as for playing a ringtone. Numbers start at 1, which leaves 0
// free to mean that m_ringtoneId holds no choice yet.
constexpr uint16_t kLastRingtone = 10;

// What AT+RGET= answers for the placeholder address, by setting id (1 to 6).
constexpr uint16_t kPlaceholderValues[] = {0, 1, 1, 3, 3, 0, 0};

// Turns a failed status into the error code for the head unit. Success has to be handled by the
// caller first, since everything except deviceNotFound comes out as rerrOperationFailed.
RdpRespondent::RdpRespRerr settingError(util::Status status) {
    return status == util::Status::deviceNotFound ? RdpRespondent::rerrDeviceNotFound
                                                  : RdpRespondent::rerrOperationFailed;
}

}  // namespace

std::string RdpDispatcherVexo55::composeRingtonePath(uint8_t number) {
    return Ringtone::filePath(number);
}

// Hands AT+RSET= to one handler per setting id. The handlers either refuse at once or leave the
// answer to a later callback, so nothing may be sent after the switch, or the command would be
// answered twice.
void RdpDispatcherVexo55::onRdpCmdEventChangeRemoteSetting(const util::ParcelCollection& parcels) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        respondent().sendInstantRespError();
        return;
    }
    const auto& setting = parcels.get<RdpRemoteSetting>("RdpRemoteSetting");
    LOG("setting: id[%d] value[%d] btaddr[%s]", setting.setting, setting.value,
        setting.bdAddr.toString().c_str());
    switch (static_cast<rdp::DeviceSetting>(setting.setting)) {
        case rdp::DeviceSetting::ringtone:
            onSettingRingtoneSetting(setting);
            break;
        case rdp::DeviceSetting::storePin:
            onSettingStorePin(setting);
            break;
        case rdp::DeviceSetting::sendVolume:
            onSettingSendVolume(setting);
            break;
        case rdp::DeviceSetting::receiveVolume:
            onSettingReceiveVolume(setting);
            break;
        case rdp::DeviceSetting::useSap:
            onSettingUseSap(setting);
            break;
        case rdp::DeviceSetting::useAsContactSource:
            onSettingUseAsConntactSource(setting);
            break;
        default:
            LOG("setting id not supported");
            respondent().sendInstantRespRerr(RdpRespondent::rerrOperationFailed);
            break;
    }
}

// The agent's answer answers the command.
void RdpDispatcherVexo55::setSettingAndAnswer(const bt::BtAddress& address, rdp::DeviceSetting setting,
                                              int value) {
    (void)m_deviceSettingAgent.setSetting(
        address, setting, value,
        m_link.bind(m_link.sessionTag(), "setting answer", [this](util::Status status) {
            // Runs when the agent reports back. The session tag was taken when the command was
            // handled, so the answer is tied to the head unit session that asked and not to one
            // that began later.
            if (status == util::Status::success) {
                respondent().sendInstantRespOk();
            } else {
                respondent().sendInstantRespRerr(settingError(status));
            }
        }));
}

// Stores a value whose limits both count as valid. With 1 to 5, the value 5 goes to the agent,
// while 0 and 6 get rerrValueOutOfRange and the agent is not asked. The id travels inside the
// setting, which lets the ringtone and both volumes share this method.
void RdpDispatcherVexo55::setRangedSetting(const RdpRemoteSetting& setting, uint16_t min, uint16_t max) {
    if (setting.value < min || setting.value > max) {
        LOG("value[%d] out of range", setting.value);
        respondent().sendInstantRespRerr(RdpRespondent::rerrValueOutOfRange);
        return;
    }
    setSettingAndAnswer(setting.bdAddr, static_cast<rdp::DeviceSetting>(setting.setting), setting.value);
}

void RdpDispatcherVexo55::onSettingRingtoneSetting(const RdpRemoteSetting& setting) {
    // Remembers the number for onRdpCmdEventPlayRecentlySetRingtone before the agent has answered.
    // The check is needed here as well, because setRangedSetting refuses a bad value only
    // afterwards; it also keeps 0 out of m_ringtoneId and makes the cast to uint8_t lossless.
    if (setting.value >= 1 && setting.value <= kLastRingtone) {
        m_ringtoneId = static_cast<uint8_t>(setting.value);
    }
    setRangedSetting(setting, 1, kLastRingtone);
}

void RdpDispatcherVexo55::onSettingSendVolume(const RdpRemoteSetting& setting) {
    setRangedSetting(setting, 1, 5);
}

void RdpDispatcherVexo55::onSettingReceiveVolume(const RdpRemoteSetting& setting) {
    setRangedSetting(setting, 1, 5);
}

// Derives a Bluetooth address from the identity of the own SIM. With an empty identity the
// derivation is not tried and the result is false; callers must not use the address then.
bool RdpDispatcherVexo55::localSimAddress(bt::BtAddress& address) const {
    return !m_localSimId.empty() && address.setFromSimId(m_localSimId);
}

// In combined mode the PIN storage belongs to the own SIM.
bt::BtAddress RdpDispatcherVexo55::storePinAddress(const RdpRemoteSetting& setting) const {
    // Both AT+RSET= and AT+RGET= choose the address for the PIN storage here, so a read looks
    // under the same address that a write used. Connection types other than phoneAndNadLocalSim
    // keep the address that the head unit named.
    if (m_connectionManager.getRconConnectionType() != RdpParam::phoneAndNadLocalSim) {
        return setting.bdAddr;
    }
    bt::BtAddress sim;
    // Without a usable SIM identity the command is not refused; it falls back to the address from
    // the head unit.
    if (!localSimAddress(sim)) {
        LOG("no SIM id - SIM BT address could not be generated");
        return setting.bdAddr;
    }
    LOG("combined mode - [store_pin] setting redirected to NAD - SIM addr[%s]", sim.toString().c_str());
    return sim;
}

void RdpDispatcherVexo55::onSettingStorePin(const RdpRemoteSetting& setting) {
    // The setting is a flag, 0 or 1. It does not go through setRangedSetting because that would
    // store under the address in the command, while the PIN storage may belong to the SIM's
    // address.
    if (setting.value > 1) {
        LOG("value[%d] out of range", setting.value);
        respondent().sendInstantRespRerr(RdpRespondent::rerrValueOutOfRange);
        return;
    }
    setSettingAndAnswer(storePinAddress(setting), rdp::DeviceSetting::storePin, setting.value);
}

// Links the own SIM with a phone (value 1) or removes that link (value 0). Linking takes two
// steps: useSap is set to 0 at the agent first, and the SIM identity is handed to the phone
// adapter from the callback. onSettingUseSap does the reverse, so that one phone does not end up
// with both.
void RdpDispatcherVexo55::onSettingUseAsConntactSource(const RdpRemoteSetting& setting) {
    if (!allowed(kNadBit)) {
        LOG("nad service not supported");
        respondent().sendInstantRespRerr(RdpRespondent::rerrOperationFailed);
        return;
    }
    // The link is stored with the phone side's devices.
    if (!allowed(kPhoneBit)) {
        LOG("phone service not supported");
        respondent().sendInstantRespRerr(RdpRespondent::rerrOperationFailed);
        return;
    }
    // The address is judged before the value: a command with a pool address and value 7 gets
    // rerrWrongAddress, not the range error.
    if (setting.bdAddr.isTarnPoolAddress()) {
        LOG("use as contact source - wrong bt address");
        respondent().sendInstantRespRerr(RdpRespondent::rerrWrongAddress);
        return;
    }
    if (setting.value > 1) {
        LOG("use as contact source - value out of range");
        respondent().sendInstantRespRerr(RdpRespondent::rerrValueOutOfRange);
        return;
    }
    LOG("use addr[%s] as contact source - [%s]", setting.bdAddr.toString().c_str(),
        setting.value != 0 ? "yes" : "no");
    // Removing the link needs neither an inserted SIM nor a known identity, and it leaves useSap
    // as it is. The empty identity is what takes the link away.
    if (setting.value == 0) {
        linkSimId(setting, std::string());
        return;
    }
    (void)m_deviceSettingAgent.setSetting(
        setting.bdAddr, rdp::DeviceSetting::useSap, 0,
        m_link.bind(m_link.sessionTag(), "setting answer", [this, setting](util::Status status) {
            unlessBusy([&] {
                OSW_debugOut(0,
                             "RdpDispatcherVexo55::%s() setSetting[%s]: SAP disabled - SIM linkage enabled",
                             "onSettingUseAsConntactSource", util::toString(status));
                // Presence and identity are looked at when the agent has answered and not when the
                // command arrives, because the SIM may have been pulled or changed in between.
                if (m_localSimPresence != nad::SimPresence::yes) {
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() local SIM not inserted - setting rejected",
                                 "onSettingUseAsConntactSource");
                    respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
                } else if (m_localSimId.empty()) {
                    // An inserted SIM can still lack its identity, which arrives separately
                    // through onSimIdReady. Linking now would pass an empty identity, and that
                    // means removing the link.
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() local SIM id no available",
                                 "onSettingUseAsConntactSource");
                    respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
                } else {
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() local SIM id remembered[%s]",
                                 "onSettingUseAsConntactSource", m_localSimId.c_str());
                    linkSimId(setting, m_localSimId);
                }
            });
        }));
}

// Last step of both directions: simId is the SIM's identity for value 1 and empty for value 0. The
// setting is captured by value because the reply arrives after the caller has returned.
void RdpDispatcherVexo55::linkSimId(const RdpRemoteSetting& setting, const std::string& simId) {
    LOG("setDeviceLinkedSimId: addr[%s] SIM id[%s]", setting.bdAddr.toString().c_str(), simId.c_str());
    m_phoneAdapter.proxy()->setDeviceLinkedSimId(
        setting.bdAddr.toString(), simId,
        reply<util::Status>("linkSimId", [this, setting](const util::Status& status) {
            OSW_debugOut(0, "RdpDispatcherVexo55::%s() setDeviceLinkedSimId[%s]", "linkSimId",
                         util::toString(status));
            if (status != util::Status::success) {
                respondent().sendInstantRespRerr(settingError(status));
                return;
            }
            // The command is answered before the system event is processed, so the head unit has
            // its OK before a possible reconnection of the phone begins.
            respondent().sendInstantRespOk();
            // The change has an immediate effect only for the phone that is connected hands-free
            // right now. For another paired phone the link is just stored.
            if (setting.bdAddr == m_connectionManager.getDeviceAddress() &&
                m_connectionManager.isHandsFreeConnected()) {
                // The event's data has to be set before processSystemEvents is called for it.
                m_systemEvents.setSimEnabling(setting.value != 0, setting.bdAddr);
                processSystemEvents(SysEventId::simEnabling);
            } else {
                OSW_debugOut(0, "RdpDispatcherVexo55::%s() phone not connected - no reconnection",
                             "linkSimId");
            }
        }));
}

void RdpDispatcherVexo55::onRdpCmdEventReportRemoteSetting(const util::ParcelCollection& parcels) {
    const auto& setting = parcels.get<RdpRemoteSetting>("RdpRemoteSetting");
    // Guards the table access below: ids 0 and 7 are refused here, so the index stays within 1 to
    // 6.
    if (setting.setting < 1 || setting.setting > kLastSetting) {
        LOG("setting id out of range: %u", static_cast<unsigned>(setting.setting));
        respondent().sendInstantRespRerr(RdpRespondent::rerrOperationFailed);
        return;
    }
    // Kept as text for the answer. For storePin the value may be read under the SIM's address, yet
    // the head unit must get back the address it asked about.
    const std::string given = setting.bdAddr.toString();
    if (given == kPlaceholderAddress) {
        // Entry 0 of the table is just a filler, so the id needs no shift: id 2 gives 1, id 3
        // gives 3 and id 6 gives 0.
        const uint16_t value = kPlaceholderValues[setting.setting];
        LOG("Fake answer [02:5A:C3:00:00:00] setting[%d] value[%d]", setting.setting, value);
        respondent().sendInstantRespReportSetting(setting.setting, value, given);
        return;
    }
    const auto id = static_cast<rdp::DeviceSetting>(setting.setting);
    const bt::BtAddress address =
        id == rdp::DeviceSetting::storePin ? storePinAddress(setting) : setting.bdAddr;
    (void)m_deviceSettingAgent.getSetting(
        address, id,
        m_link.bind(m_link.sessionTag(), "setting answer",
                    [this, given](const DeviceSettingAgent::SettingResult& result) {
                        // The result is a tuple: element 1 is the setting id, 2 the value and 3
                        // the status. The status is checked first, and the value is used only on
                        // success.
                        const util::Status status = std::get<3>(result);
                        if (status != util::Status::success) {
                            respondent().sendInstantRespRerr(settingError(status));
                            return;
                        }
                        respondent().sendInstantRespReportSetting(static_cast<uint16_t>(std::get<1>(result)),
                                                                  static_cast<uint16_t>(std::get<2>(result)),
                                                                  given);
                    }));
}

// Plays a ringtone chosen by number. The order of the checks decides the error: number 12 during a
// call gives rerrRingtoneBusy, and only without a call does it give rerrRingtoneOutOfRange.
void RdpDispatcherVexo55::onRdpCmdEventPlayRingtone(const util::ParcelCollection& parcels) {
    const uint16_t number = parcels.get<uint16_t>("Ringtone");
    if (!m_hfRouter.isHuConnected()) {
        LOG("no HF connection between TelSG and HU - ringtone playing not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrNoHandsFree);
        return;
    }
    if (m_hfRouter.isAnyCall()) {
        LOG("call is active - ringtone playing not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrRingtoneBusy);
        return;
    }
    if (number < 1 || number > kLastRingtone) {
        LOG("wrong ringtone number[%d]", number);
        respondent().sendInstantRespRerr(RdpRespondent::rerrRingtoneOutOfRange);
        return;
    }
    // The number is remembered before playing is tried, so it remains the recent one even if the
    // audio router then refuses.
    m_ringtoneId = static_cast<uint8_t>(number);
    playRingtone(m_ringtoneId, true);
}

// Plays the number remembered from the last valid AT+RSET= or play command. If there is none, the
// stored ringtone of the current device is fetched from the agent and the answer waits for that.
void RdpDispatcherVexo55::onRdpCmdEventPlayRecentlySetRingtone(const util::ParcelCollection&) {
    if (!m_hfRouter.isHuConnected()) {
        LOG("no HF connection between TelSG and HU - ringtone playing not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrNoHandsFree);
        return;
    }
    if (m_hfRouter.isAnyCall()) {
        LOG("call is active - ringtone playing not allowed");
        // Unlike the command with a number, this one is answered with OK during a call although
        // nothing is played.
        respondent().sendInstantRespOk();
        return;
    }
    if (m_ringtoneId != 0) {
        LOG("lastRingtoneNumber[%d]", m_ringtoneId);
        playRingtone(m_ringtoneId, false);
        return;
    }
    LOG("get ringtone for device");
    (void)m_deviceSettingAgent.getSetting(
        m_connectionManager.getDeviceAddress(), rdp::DeviceSetting::ringtone,
        m_link.bind(m_link.sessionTag(), "setting answer",
                    [this](const DeviceSettingAgent::SettingResult& result) {
                        if (std::get<3>(result) != util::Status::success) {
                            OSW_debugOut(0, "RdpDispatcherVexo55::%s() no ringtone specified",
                                         "onRdpCmdEventPlayRecentlySetRingtone");
                            respondent().sendInstantRespRerr(RdpRespondent::rerrNoRingtone);
                            return;
                        }
                        // The fetched value is played but not kept in m_ringtoneId, so the next
                        // request asks the agent again unless a number has been set or played
                        // meanwhile.
                        const int value = std::get<2>(result);
                        OSW_debugOut(0, "RdpDispatcherVexo55::%s() ringtone[%d]",
                                     "onRdpCmdEventPlayRecentlySetRingtone", value);
                        playRingtone(static_cast<uint8_t>(value), false);
                    }));
}

// Pending means that playing starts.
void RdpDispatcherVexo55::playRingtone(uint8_t number, bool invalidIsOutOfRange) {
    const std::string path = composeRingtonePath(number);
    const util::Status status = HfgAudioRouter::playRingtoneOnHu(path);
    LOG("playRingtoneOnHu[%s] path[%s]", util::toString(status), path.c_str());
    // Every status leads to exactly one answer. The flag invalidIsOutOfRange is true when the head
    // unit itself gave the number; for a remembered or stored ringtone the same invalidParam
    // becomes rerrOther, as the command carried no number to blame.
    if (status == util::Status::pending) {
        respondent().sendInstantRespOk();
    } else if (status == util::Status::busy) {
        LOG("audio is already opened");
        respondent().sendInstantRespRerr(RdpRespondent::rerrRingtoneBusy);
    } else if (status == util::Status::invalidParam && invalidIsOutOfRange) {
        LOG("invalid ringtone - out of range ");
        respondent().sendInstantRespRerr(RdpRespondent::rerrRingtoneOutOfRange);
    } else {
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
    }
}
