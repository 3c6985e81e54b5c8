// Values of the RHP protocol: numbers in the unit, words on the wire.
#pragma once

#include <cstdint>

// Gives the protocol's words their numbers, which are mostly positions: RhpParser looks a received
// word up in a list and casts its index to the enum, so lists and enumerators have to keep the
// same order. In the status enums that end in an "Other" value, that value equals the length of
// the list and stands for an unknown word.
struct RhpParam {
    enum SilentModeStatus : int32_t { bthMute = 0, carMute = 1, muteOff = 2, silentOther = 3 };
    enum MicrophoneMuteState : int32_t { micMuteOff = 0, micMuteOn = 1, micMuteOther = 2 };
    enum PrivacyModeStatus : int32_t { privacyOff = 0, privacyOn = 1, privacyOther = 2 };
    enum ChargingModeStatus : int32_t { chargingOff = 0, chargingOn = 1 };
    enum RemoteUpdateStatus : int32_t {
        updateReady = 0,
        updateSuccessful = 1,
        updateInvalidFile = 2,
        updateFailed = 3,
        updateOther = 4,
    };
    enum DiagService : int32_t {
        ecuSelftest = 0,
        statusCtrlLine = 1,
        batteryHealth = 2,
        batteryCharging = 3,
        audioTest = 4,
        audioTestTelsg = 5,
        key = 6,
        delKeytest = 7,
        keytest = 8,
        illumination = 9,
        noService = 10,
    };
    // One numbering serves all services, so the parser needs the service as well as the word: "OK"
    // gives 0 for ecuSelftest but 10 for audioTest.
    enum DiagServiceResult : int32_t {
        selftestOk = 0,
        selftestMalfunction = 1,
        ctrlLineActive = 2,
        ctrlLineInactive = 3,
        batteryExcellent = 4,
        batteryGood = 5,
        batteryWeak = 6,
        batteryDead = 7,
        charging = 8,
        discharging = 9,
        audioTestOk = 10,
        audioTestMalfunction = 11,
        keyResult = 12,
        noResult = 13,
    };
    enum DiagTroubleCode : int32_t {
        dtcNone = 0,
        dtc95C111 = 1,
        dtc95C112 = 2,
        dtc95C113 = 3,
        dtcNotSet = 4
    };
    enum RemoteReset : int32_t { resetDefault = 0, resetLinkkey = 1, resetBtaddr = 2, resetAll = 3 };
    // The connection type of +RCON: 2 with the phone in the connection mode, else 3.
    enum ConnType : int32_t { connPhone = 2, connNad = 3, connNone = 4 };
};
