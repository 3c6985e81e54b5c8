// The head-unit adapter service's handset methods: identification, tests, AT lines,
// charging, illumination, log file and presence.
#include "debug/OSW_debug.h"
#include "hu/src/HfgAudioRouter.h"
#include "hu/src/HuAdapterServiceVexo55.h"

#define LOG(fmt, ...) OSW_debugOut(0, "HuAdapterServiceVexo55::%s() " fmt, __func__, ##__VA_ARGS__)

namespace {

// Service numbers and result codes are separate ranges: 8 is both a service, kDiagKeypadOn, and a
// result, kCharging. Compare each constant only with its own getter.
constexpr int kDiagCharging = 3;
constexpr int kDiagKeypadOff = 6;
constexpr int kDiagKeypadOn = 8;
constexpr int kKeypadResult = 12;
constexpr int kCharging = 8;

tarn::armi::ErrorCode noError() {
    return tarn::armi::ErrorCode(0, std::system_category());
}

}  // namespace

void HuAdapterServiceVexo55::getBTHIdentificationData(tarn::armi::Completion<BTHDiagInfo> done) {
    BTHDiagInfo info;
    // The result is only logged. The caller gets info and no error either way, so after a failure
    // it sees whatever the dispatcher left in the record.
    const int result = m_rhpDispatcher.getDiagnosticInformation(info) ? 1 : 0;
    LOG("getDiagnosticInformation[%d]", result);
    done(info, noError());
}

void HuAdapterServiceVexo55::bthStartAudioTest(bool mode, tarn::armi::Completion<int> done) {
    LOG("mode: %u", mode);
    if (mode) {
        HfgAudioRouter::startAudioTest();
    }
    m_rhpDispatcher.startAudioTest(mode);
    done(0, noError());
}

void HuAdapterServiceVexo55::bthIsAudioTestActive(bool mode, tarn::armi::Completion<bool> done) {
    LOG("mode: %u", mode);
    // With mode false the answer is false without asking the router.
    done(mode && HfgAudioRouter::isAudioTestActive(), noError());
}

// Answers a parked request at most once. Handset result, timeout and disconnection all end here,
// and whichever comes first empties the slot, so the later ones return at the test.
void HuAdapterServiceVexo55::answerWaiting(Answer& waiting, util::Timer& timer, int value) {
    if (!waiting) {
        return;
    }
    // The slot is emptied and the timer stopped before the answer runs, so a callback that starts
    // a new test can park its own answer without having it wiped. The explicit nullptr is needed
    // because a move need not leave the source empty.
    Answer answer = std::move(waiting);
    waiting = nullptr;
    timer.stop();
    answer(value, noError());
}

void HuAdapterServiceVexo55::waitForHandset(Answer& waiting, util::Timer& timer, Answer answer) {
    waiting = std::move(answer);
    // The callback keeps references to the slot and its timer, so both must outlive the wait; the
    // callers pass members of the service. A timeout answers 0, the same value as a lost
    // connection.
    timer.start(kHandsetAnswerSeconds, [this, &waiting, &timer](bool expired) {
        if (expired && waiting) {
            OSW_debugOut(0, "HuAdapterServiceVexo55::%s() no answer of the handset", "operator()");
            answerWaiting(waiting, timer, 0);
        }
    });
}

void HuAdapterServiceVexo55::bthKeypadTest(BthKeyTest test, tarn::armi::Completion<int> done) {
    LOG("%d", static_cast<int>(test));
    // Deleting the test is answered at once and needs no connection check; on and off wait for the
    // handset's result.
    if (test == BthKeyTestNone) {
        m_rhpDispatcher.keypadTest(RhpDispatcherVexo55::keypadTestDelete);
        done(0, noError());
        return;
    }
    // Without a connection no result could arrive, so 0 is sent now instead of after the timeout.
    if (!m_rhpDispatcher.isRhpConnected()) {
        LOG("BTH not connected");
        done(0, noError());
        return;
    }
    // The answer is parked before the command goes out, so even a result delivered during the call
    // finds it.
    waitForHandset(m_pendingKeypadTest, m_keypadTimer, std::move(done));
    m_rhpDispatcher.keypadTest(test != BthKeyTestOff ? RhpDispatcherVexo55::keypadTestOn
                                                     : RhpDispatcherVexo55::keypadTestOff);
}

void HuAdapterServiceVexo55::bthIlluminationTest(uint8_t func, uint8_t search, uint8_t mask,
                                                 tarn::armi::Completion<int> done) {
    LOG("func: %u, search: %u, mask: %02X", func, search, mask);
    m_rhpDispatcher.illuminationTest(func, search, mask);
    done(0, noError());
}

void HuAdapterServiceVexo55::bthStopAllTests(tarn::armi::Completion<int> done) {
    LOG("");
    m_rhpDispatcher.stopAllTests();
    // bthStartAudioTest() starts the audio test in the router as well as the dispatcher, so both
    // have to be stopped.
    HfgAudioRouter::stopAudioTest();
    done(0, noError());
}

void HuAdapterServiceVexo55::bthSendAtCommand(const std::string& command, tarn::armi::Completion<int> done) {
    LOG("");
    m_rhpDispatcher.sendAtCommand(command);
    done(0, noError());
}

void HuAdapterServiceVexo55::bthGetChargingState(tarn::armi::Completion<int> done) {
    LOG("");
    if (!m_rhpDispatcher.isRhpConnected()) {
        LOG("BTH not connected");
        done(0, noError());
        return;
    }
    waitForHandset(m_pendingChargingState, m_chargingTimer, std::move(done));
    m_rhpDispatcher.getChargingState();
}

void HuAdapterServiceVexo55::bthEnableChargingAfterBussleep(bool state, tarn::armi::Completion<> done) {
    LOG("state: %d", state);
    m_handsetProxy.sendCharging(state);
    done(noError());
}

void HuAdapterServiceVexo55::setIlluminationData(uint8_t SwIll_NightDay, uint8_t SwIllLvl_Dim_Md,
                                                 uint8_t SwIllLvl, uint8_t FctIllLvl,
                                                 tarn::armi::Completion<> done) {
    LOG("SwIll_NightDay: %u, SwIllLvl_Dim_Md: %u, SwIllLvl: %u, FctIllLvl: %u", SwIll_NightDay,
        SwIllLvl_Dim_Md, SwIllLvl, FctIllLvl);
    m_rhpDispatcher.setupIlluminationParameters(SwIll_NightDay, SwIllLvl_Dim_Md, SwIllLvl, FctIllLvl);
    done(noError());
}

void HuAdapterServiceVexo55::bthTriggerLogFileWrite(const std::string& reason) {
    m_rhpDispatcher.triggerLogFileWrite(std::string(reason));
}

void HuAdapterServiceVexo55::getBthPresence(tarn::armi::Completion<bool> done) {
    LOG("this");
    // The presence reply may come after the service is gone. The token then has expired and done
    // is not called.
    std::weak_ptr<int> alive = m_alive;
    (void)m_handsetProxy.getHeadsetPresence([alive, done](bool present) {
        if (!alive.expired()) {
            done(present, noError());
        }
    });
}

// Matches a handset result to the request that waits for it. Service 6 or 8 with result 12 answers
// the keypad test with the data value; service 3 answers the charging request with 1 for result 8
// and 0 for others. Results that match neither are only logged, and one that comes after the
// timeout finds an empty slot.
void HuAdapterServiceVexo55::onDiagnosticsResult(const RhpDiagServiceResult& result) {
    LOG("result: %s", result.toString().c_str());
    const int service = result.getDiagService();
    if ((service == kDiagKeypadOff || service == kDiagKeypadOn) && result.getDiagResult() == kKeypadResult) {
        answerWaiting(m_pendingKeypadTest, m_keypadTimer, result.getDiagDataValue());
    } else if (service == kDiagCharging) {
        answerWaiting(m_pendingChargingState, m_chargingTimer, result.getDiagResult() == kCharging ? 1 : 0);
    }
}

// Ends both waits with 0 at once, since the handset can no longer reply. Slots without a request
// are left alone.
void HuAdapterServiceVexo55::onRhpDisconnected() {
    answerWaiting(m_pendingKeypadTest, m_keypadTimer, 0);
    answerWaiting(m_pendingChargingState, m_chargingTimer, 0);
}
