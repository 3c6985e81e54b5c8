// Call settings of the modem's SIM: caller id presentation, call waiting and call forwarding.
#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/NadMappings.h"

namespace {

// +CCFC modes.
constexpr int kForwardingDisable = 0;
constexpr int kForwardingQuery = 2;
constexpr int kForwardingRegister = 3;
// Sent with register and disable alike; the query passes 0 instead.
constexpr int kNoReplySeconds = 10;

}  // namespace

// The answer reads the cached value, which getCLIComplete stores on the loop before the answer
// runs.
void NadAdapterService::getCallingLineIdentification(
    Completion<std::pair<Status, CallingLineIdentification>> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getCallingLineIdentification");
    startPending(
        keyOf(&getCLIComplete), done,
        [this, done](int status) {
            // After a failed read the pair holds the error status beside the last value read, or
            // NetworkDefault if there was none.
            done({nad::gsmErr2NadStatus(status), m_callingLineIdentification}, {});
        },
        [] { return gsm_GetCLIR(&getCLIComplete); });
}

void NadAdapterService::getCLIComplete(int value, int status) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getCLIComplete");
    NadAdapterService& self = get();
    // The value arrives on the library's thread, while the cache belongs to the loop, so the write
    // is handed over as the store step.
    self.completeOnLoop(keyOf(&getCLIComplete), status, [&self, value, status] {
        // Completion statuses use -1 for success, unlike the library's direct return values, where
        // 0 means success. A failed read leaves the cache as it was.
        if (status == -1) {
            self.m_callingLineIdentification = nad::identificationOfClir(value);
        }
    });
}

// The cached identification is not touched here; the next get asks the library again.
void NadAdapterService::setCallingLineIdentification(const CallingLineIdentification& clir,
                                                     Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setCallingLineIdentification");
    int n = nad::clirOfIdentification(clir);
    startPending(
        keyOf(&setCLIComplete), done, [done](int status) { done(nad::gsmErr2NadStatus(status), {}); },
        [n] { return gsm_SetCLIR(n, &setCLIComplete); });
}

// There is no value to store, so the status goes straight to actionComplete.
void NadAdapterService::setCLIComplete(int status) {
    get().actionComplete(keyOf(&setCLIComplete), status);
}

// One Status carries both results: Active or Inactive when the read succeeded, otherwise the
// mapped error.
void NadAdapterService::getCallWaitingToneActive(Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getCallWaitingToneActive");
    startPending(
        keyOf(&getCallWaitingComplete), done,
        [this, done](int status) {
            if (status == -1) {
                done(m_callWaitingActive ? Status::Active : Status::Inactive, {});
            } else {
                done(nad::gsmErr2NadStatus(status), {});
            }
        },
        [] { return gsm_GetCallWaiting(&getCallWaitingComplete); });
}

void NadAdapterService::getCallWaitingComplete(int state, int status) {
    NadAdapterService& self = get();
    self.completeOnLoop(keyOf(&getCallWaitingComplete), status, [&self, state, status] {
        if (status == -1) {
            // A state other than 0 counts as active.
            self.m_callWaitingActive = state != 0;
        }
    });
}

void NadAdapterService::setCallWaitingTone(bool enable, Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setCallWaitingTone");
    startPending(
        keyOf(&setCallWaitingToneComplete), done,
        [done](int status) { done(nad::gsmErr2NadStatus(status), {}); },
        [enable] { return gsm_SetCallWaiting(enable ? 1 : 0, &setCallWaitingToneComplete); });
}

void NadAdapterService::setCallWaitingToneComplete(int status) {
    get().actionComplete(keyOf(&setCallWaitingToneComplete), status);
}

void NadAdapterService::setCallForwarding(const CallForwardingConfiguration& configuration,
                                          Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setCallForwarding");
    // Switching off uses mode 0, switching on uses mode 3, which registers the number along with
    // the forwarding.
    int mode = configuration.isEnabled ? kForwardingRegister : kForwardingDisable;
    int reason = nad::nadFT2gsm(configuration.forwardingType);
    std::string number = configuration.forwardingNumber;
    startPending(
        keyOf(&setCallForwardingComplete), done,
        [done](int status) { done(nad::gsmErr2NadStatus(status), {}); },
        [mode, reason, &number] {
            return gsm_CallForwardingControl(mode, reason, number.c_str(), kNoReplySeconds,
                                             &setCallForwardingComplete);
        });
}

// The reported state and number are ignored; m_callForwarding is refreshed by getCallForwarding.
void NadAdapterService::setCallForwardingComplete(int, const char*, int status) {
    get().actionComplete(keyOf(&setCallForwardingComplete), status);
}

void NadAdapterService::getCallForwarding(CallForwardingType type,
                                          Completion<std::pair<Status, CallForwardingConfiguration>> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getCallForwarding");
    int reason = nad::nadFT2gsm(type);
    startPending(
        keyOf(&getCallForwardingComplete), done,
        [this, done](int status) {
            done({nad::gsmErr2NadStatus(status), m_callForwarding}, {});
        },
        [this, type, reason] {
            // Set inside the request, which does not run while another query is pending. A second
            // client asking for a different type gets 115 and cannot change the type that the
            // first client's answer will carry.
            m_callForwarding.forwardingType = type;
            return gsm_CallForwardingControl(kForwardingQuery, reason, "", 0, &getCallForwardingComplete);
        });
}

void NadAdapterService::getCallForwardingComplete(int state, const char* number, int status) {
    // The store step runs after this callback has returned, so the text is copied now. A null
    // number becomes an empty string, since std::string must not be built from null.
    std::string text = number != nullptr ? std::string(number) : std::string();
    NadAdapterService& self = get();
    self.completeOnLoop(keyOf(&getCallForwardingComplete), status, [&self, state, text, status] {
        // On failure the number and flags of the previous query stay, and the answer pairs them
        // with the error status.
        if (status == -1) {
            // Just state 1 means enabled; 0 and other values read as disabled. The completion says
            // nothing about a mailbox, so that flag is cleared.
            self.m_callForwarding.isEnabled = state == 1;
            self.m_callForwarding.toMailbox = false;
            self.m_callForwarding.forwardingNumber = text;
        }
    });
}
