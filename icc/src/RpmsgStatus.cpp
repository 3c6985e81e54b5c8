// Messages to the vehicle-side processor: alive, reset, shutdown confirmation and status.
#include <arpa/inet.h>

#include <stdexcept>

#include "debug/OSW_debug.h"
#include "icc/src/IccPlatform.h"
#include "icc/src/RpmsgProxy.h"

namespace icc {

namespace {

// Builds the messages sent to the vehicle-side processor: a method here lays out a payload at
// fixed offsets and hands it to the link with its id. Most go through sendState, while the reset
// request and the shutdown confirmation go through sendFrame as Vital frames without payload. The
// status messages are read from m_status, so a new value must be stored there before the matching
// method is called. The result of the send call is passed back to the caller, except that a reset
// request that cannot be sent restarts the board instead.
enum OutgoingId : uint16_t {
    kAlive = 2,
    kResetRequest = 3,
    kShutdownConfirmation = 4,
    kHuPairingPassCode = 6,
    kBthStatus = 7,
    kOperatorName = 8,
    kHomeProviderName = 9,
    kNetworkSignalInformation = 10,
    kIpAddresses = 11,
    kSignalStrength = 12,
    kTelSGStatus = 14,
    kCtrlLineBTH = 15,
    kAntennaSwitch = 24,
    kBthPairingStatus = 35,
};

constexpr size_t kProviderNameSize = 32;

}  // namespace

bool RpmsgProxy::notifyAlive() {
    OSW_debugOut(0, "RpmsgProxy::%s() ", "notifyAlive");
    return sendState(kAlive);
}

bool RpmsgProxy::sendResetRequest(const std::string& reason) {
    OSW_debugOut(0, "RpmsgProxy::%s() reason: %s", "sendResetRequest", reason.c_str());
    // The reason is logged but not sent. Vital frames are not merged with waiting ones and are
    // taken even when the replies have reached their limit.
    if (sendFrame(kResetRequest, 0, 0, {}, RpmsgOutbox::Kind::Vital)) {
        return true;
    }
    OSW_ERROR("Failed to send reset request, calling reboot cmd with 5 seconds delay time!");
    // Must come before the restart, or file data still held in memory could be lost.
    platform::syncFileSystems();
    platform::restart();
    // The board is restarted by now wherever the restart is carried out.
    throw std::runtime_error("could not send system reset command to asr core");
}

bool RpmsgProxy::confirmSystemShutdown() {
    // m_shutdownSeq goes out as the number being answered, so it must be set before this runs;
    // main calls this only after shutdownRequested() has returned true.
    return sendFrame(kShutdownConfirmation, m_shutdownSeq, 0, {}, RpmsgOutbox::Kind::Vital);
}

bool RpmsgProxy::sendHuPairingPassCode(uint32_t code) {
    OSW_debugOut(0, "RpmsgProxy::%s() HU pairing code: %u", "sendHuPairingPassCode", code);
    return sendState(kHuPairingPassCode, PayloadWriter(4).u32(0, code).data());
}

bool RpmsgProxy::sendBthStatus() {
    OSW_debugOut(0, "RpmsgProxy::%s() ", "sendBthStatus");
    PayloadWriter p(9);
    // Three flag bytes and the six address bytes from offset 3 fill the nine bytes exactly.
    p.u8(0, m_status.bthInCradle).u8(1, m_status.bthConnected).u8(2, m_status.bthPaired);
    p.bytes(3, m_status.bthAddress.data(), m_status.bthAddress.size());
    return sendState(kBthStatus, p.data());
}

bool RpmsgProxy::setProviderName(ProviderType type, const std::string& name) {
    OSW_debugOut(0, "RpmsgProxy::%s() name: %s", "setProviderName", name.c_str());
    // The operator name is also kept, because sendNetworkSignalInformation repeats it; the home
    // provider name is just sent.
    if (type == Operator) {
        m_status.operatorName.fill(0);
        PayloadWriter stored(m_status.operatorName.size());
        // Cuts the name to the 20 bytes of the stored field, or pads it with zeros.
        stored.text(0, m_status.operatorName.size(), name);
        std::copy(stored.data().begin(), stored.data().end(), m_status.operatorName.begin());
    }
    // Built from the full argument, not the stored copy: a 25-character operator name goes out
    // whole here but is cut to 20 in the network message.
    return sendState(type == Operator ? kOperatorName : kHomeProviderName,
                     PayloadWriter(kProviderNameSize).text(0, kProviderNameSize, name).data());
}

bool RpmsgProxy::sendNetworkSignalInformation() {
    OSW_debugOut(0, "RpmsgProxy::%s() ", "sendNetworkSignalInformation");
    PayloadWriter p(35);
    // The fields follow each other without a gap: the name takes bytes 2 to 21, mcc starts at 22,
    // cellId takes 28 to 31, and connectionType at 34 ends the 35 bytes. A longer operatorName
    // would run into mcc.
    p.u8(0, m_status.signalRssi).u8(1, m_status.signalBars);
    p.bytes(2, m_status.operatorName.data(), m_status.operatorName.size());
    p.u16(22, m_status.mcc).u16(24, m_status.mnc).u16(26, m_status.lac).u32(28, m_status.cellId);
    p.u8(32, m_status.serviceStatus).u8(33, m_status.isRoaming).u8(34, m_status.connectionType);
    return sendState(kNetworkSignalInformation, p.data());
}

bool RpmsgProxy::sendIpAddressesInformation(int flag, const std::string& ipv4, const std::string& ipv6) {
    OSW_debugOut(0, "RpmsgProxy::%s() ", "sendIpAddressesInformation");
    PayloadWriter p(21);
    p.u8(0, static_cast<uint8_t>(flag & 0xff));
    in_addr v4{};
    // An empty or unreadable address leaves its bytes zero and the message is still sent, so "bad"
    // gives 0.0.0.0.
    if (!ipv4.empty() && inet_pton(AF_INET, ipv4.c_str(), &v4) == 1) {
        p.bytes(1, reinterpret_cast<const uint8_t*>(&v4), 4);
    }
    in6_addr v6{};
    if (!ipv6.empty() && inet_pton(AF_INET6, ipv6.c_str(), &v6) == 1) {
        p.bytes(5, reinterpret_cast<const uint8_t*>(&v6), 16);
    }
    return sendState(kIpAddresses, p.data());
}

bool RpmsgProxy::sendSignalStrength() {
    OSW_debugOut(0, "RpmsgProxy::%s() bthu: %d, btph: %u, wifi: %d", "sendSignalStrength",
                 m_status.huSignalLevel, m_status.phoneSignalLevel, m_status.wlanSignalLevel);
    PayloadWriter p(3);
    p.u8(0, m_status.huSignalLevel).u8(1, m_status.phoneSignalLevel);
    // The level is signed and travels as its two's complement byte: -40 becomes 0xd8.
    p.u8(2, static_cast<uint8_t>(m_status.wlanSignalLevel));
    return sendState(kSignalStrength, p.data());
}

bool RpmsgProxy::sendTelSGStatus() {
    OSW_debugOut(0, "RpmsgProxy::%s() ", "sendTelSGStatus");
    PayloadWriter p(7);
    p.u8(0, m_status.simInserted).u8(1, m_status.huConnected).u8(2, m_status.wlanConnected);
    // The rate follows the flags directly at offset 3, low byte first: 0x01020304 is sent as 4, 3,
    // 2, 1.
    p.u32(3, m_status.wlanRate);
    return sendState(kTelSGStatus, p.data());
}

bool RpmsgProxy::sendStatusCtrlLineBTH(bool state) {
    OSW_debugOut(0, "RpmsgProxy::%s() state: %d", "sendStatusCtrlLineBTH", state);
    return sendState(kCtrlLineBTH, {static_cast<uint8_t>(state)});
}

bool RpmsgProxy::controlAntennaSwitch(bool state) {
    OSW_debugOut(0, "RpmsgProxy::%s() state: %d", "controlAntennaSwitch", state);
    return sendState(kAntennaSwitch, {static_cast<uint8_t>(state)});
}

bool RpmsgProxy::sendBthPairingStatus(uint8_t status) {
    OSW_debugOut(0, "RpmsgProxy::%s() state: %d", "sendBthPairingStatus", status);
    return sendState(kBthPairingStatus, {status});
}

}  // namespace icc
