// SIM and PIN: the SIM-state notification, PIN and PUK entry, the automatic entry of the
// stored PIN, the PIN re-entry request, the SIM identity and the local SIM presence.
#include <cstring>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/gsm/gsm_rsap.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/NadMappings.h"
#include "nad/src/NadSettingsBlock.h"
#include "nad/src/SimCardMonitor.h"

namespace {

// Per-SIM string parameter that holds the stored PIN.
constexpr int kStoredPin = 1;

// Building a std::string from a null pointer is undefined, so null becomes an empty text.
std::string libraryText(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

void NadAdapterService::getSimState(Completion<nad::SimState> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getSimState");
    done(m_simState, {});
}

void NadAdapterService::getSimIdentification(Completion<std::string> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getSimIdentification");
    char id[22] = {};
    if (gsm_GetSimID(id, sizeof(id)) != 0) {
        id[0] = '\0';
    }
    // The last byte is forced to zero in case the library filled the whole buffer. A failed read
    // was already cut to an empty text, which is how the client sees the failure.
    id[sizeof(id) - 1] = '\0';
    OSW_debugOut(0, "NadAdapterService::%s() %s", "getSimIdentification", id);
    done(std::string(id), {});
}

void NadAdapterService::enterSimPin(const std::string& pin, Completion<bool> done) {
    // The PIN itself is never logged.
    OSW_debugOut(0, "NadAdapterService::%s() pin:%s", "enterSimPin", std::string(pin.size(), '*').c_str());
    startPending(
        keyOf(&enterSimPinComplete), done,
        [pin, done](int status) {
            // Only a PIN the SIM has accepted is stored, since onStoredPin later enters the stored
            // one without asking. The client's answer does not wait for the storing, whose result
            // is just logged.
            if (status == -1) {
                gsm_SetStrNVParam(kStoredPin, pin.c_str(), &storePinComplete);
            }
            done(status == -1, {});
        },
        [&pin] { return gsm_EnterPin(pin.c_str(), &enterSimPinComplete); });
}

void NadAdapterService::enterSimPinComplete(int status, int) {
    get().actionComplete(keyOf(&enterSimPinComplete), status);
}

void NadAdapterService::storePinComplete(int status) {
    OSW_debugOut(0, "NadAdapterService::%s() %d", "storePinComplete", status);
}

void NadAdapterService::enterSimPuk(const std::string& puk, const std::string& newPin,
                                    Completion<bool> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "enterSimPuk");
    startPending(
        keyOf(&enterSimPukComplete), done, [done](int status) { done(status == -1, {}); },
        [&puk, &newPin] { return gsm_EnterPuk(puk.c_str(), newPin.c_str(), &enterSimPukComplete); });
}

void NadAdapterService::enterSimPukComplete(int status, int) {
    get().actionComplete(keyOf(&enterSimPukComplete), status);
}

// ---- SIM-state event ----

void NadAdapterService::onSimStateEvent(int state) {
    OSW_debugOut(0, "NadAdapterService::%s() sim: %d ", "onSimStateEvent", state);
    m_ioService.post([this, state] {
        // The wrong-PIN event caused by an automatic attempt is swallowed so that clients do not
        // see a failure they did not cause. The flag falls with it, so a second such event is
        // handled normally.
        if (m_autoPinRunning && state == SIM_WRONG_PIN) {
            OSW_debugOut(0, "NadAdapterService::%s() skip notif.state %d ", "onSimStateEvent", state);
            m_autoPinRunning = false;
            return;
        }
        if (!m_standalone) {
            sendNadStatus(state > SIM_MISSING);
        }
        bool notify = true;
        if (state == SIM_PIN_REQ) {
            // A new PIN request shows that the re-entry has got through, so another one may be
            // asked for.
            if (m_reenterLocked) {
                OSW_debugOut(0, "NadAdapterService::%s() reentering operation unlocked", "onSimStateEvent");
                m_reenterLocked = false;
            }
            if (m_enterPin) {
                OSW_debugOut(0, "NadAdapterService::%s() get stored pin", "onSimStateEvent");
                // A return of 0 means the stored PIN is on its way, and the broadcast is held
                // back: onStoredPin then either enters the PIN or notifies the clients itself. If
                // the read cannot start, they are told right away.
                notify = gsm_GetStrNVParam(kStoredPin, &getStoredPinCodeComplete) != 0;
            }
        }
        if (notify) {
            OSW_debugOut(0, "NadAdapterService::%s() notify pin state immediately", "onSimStateEvent");
            m_simState = nad::gsm2NadSimState(state);
            broadcastSimState();
        }
        int previous = m_gsmSimState.exchange(state);
        // The clean-up runs only on the change to missing, not on a repeated event and not when
        // the previous state was 0. It drops what belonged to the removed SIM: provider data, home
        // name, IMSI and pending SIM id.
        if (state != previous && state == SIM_MISSING && previous != 0) {
            onDiagEvent(gsm_provider_t{});
            m_homeProviderName.clear();
            m_imsi.clear();
            m_pendingSimId.clear();
            onCloseActiveOperations(10);
        }
    });
}

// Catches up on a broadcast that onSimStateEvent held back, with the state the library reports now
// and not the one of the event.
void NadAdapterService::notifyCurrentPinState() {
    m_simState = nad::gsm2NadSimState(gsm_GetPinState());
    broadcastSimState();
}

// ---- automatic PIN entry ----

void NadAdapterService::getStoredPinCodeComplete(const char* pin, int status) {
    OSW_debugOut(0, "NadAdapterService::%s()  ", "getStoredPinCodeComplete");
    std::string stored = libraryText(pin);
    NadAdapterService& self = get();
    self.m_ioService.post([&self, stored, status] { self.onStoredPin(stored, status); });
}

void NadAdapterService::onStoredPin(const std::string& pin, int status) {
    // The text must have at least four characters. The "0" that requestReenterSIMPin stores is
    // therefore never entered, and the user is asked instead.
    if (status == -1 && pin.size() > 3) {
        uint8_t attempts = 0;
        if (gsm_GetMaxEnterPinAttempts(&attempts) != 0) {
            // An unknown number of attempts counts as none, so no automatic entry is risked.
            attempts = 0;
        }
        // With 3 attempts left one is spent and two remain for the user; with 2 left the PIN is
        // not tried.
        if (attempts > 2) {
            OSW_debugOut(0, "NadAdapterService::%s() try enter pin:%s (sim state notif. locked!)",
                         "onStoredPin", std::string(pin.size(), '*').c_str());
            // While this is set, onSimStateEvent holds back a wrong-PIN event.
            m_autoPinRunning = true;
            if (gsm_EnterPin(pin.c_str(), &enterAutoPinComplete) == 0) {
                return;
            }
            // The entry was not accepted, so the flag is withdrawn and the clients are notified
            // below.
            m_autoPinRunning = false;
        } else {
            OSW_debugOut(0, "NadAdapterService::%s() to less remained pin attemts %d ", "onStoredPin",
                         static_cast<int>(attempts));
        }
    }
    notifyCurrentPinState();
}

void NadAdapterService::enterAutoPinComplete(int status, int) {
    NadAdapterService& self = get();
    // Status 16 is the CME error for an incorrect password. The stored PIN is overwritten only
    // then; after other errors it is kept for the next try.
    if (status == 16) {
        gsm_SetStrNVParam(kStoredPin, "", &storePinComplete);
    }
    self.m_ioService.post([&self] {
        self.m_autoPinRunning = false;
        OSW_debugOut(0, "NadAdapterService::%s() sim state notif. unlocked", "enterAutoPinComplete");
    });
}

// Decided at every SIM-id event (loop).
void NadAdapterService::decideEnterPin() {
    // With a remote SIM connected, the choice made in connectRsapClient counts and the device
    // settings are not read.
    if (gsm_GetSapConState() == SAP_CONNECTED) {
        m_enterPin = m_enterPinOnSap;
        OSW_debugOut(0, "NadAdapterService::%s() sap connected; m_enterPin: %s: ", "decideEnterPin",
                     m_enterPin ? "yes" : "no");
    } else {
        nad::SettingsBlock block;
        if (gsm_ReadExtSettings(block.data()) == 0) {
            // Without a device address the stored PIN is used regardless of the setting; otherwise
            // storePin must be 1. If the block cannot be read, the earlier decision stands.
            m_enterPin = block.address().empty() || block.value(rdp::DeviceSetting::storePin) == 1;
        }
    }
    // Overrides both choices above when the same SIM comes back. The id is cleared afterwards, so
    // it counts for one decision only.
    if (!m_crashSimId.empty() && m_crashSimId == m_simId) {
        OSW_debugOut(0, "NadAdapterService::%s() pevious gsm crash  m_enterPin == true", "decideEnterPin");
        m_enterPin = true;
    }
    m_crashSimId.clear();
    if (m_reenterLocked) {
        OSW_debugOut(0, "NadAdapterService::%s() reentering operation unlocked", "decideEnterPin");
        m_reenterLocked = false;
    }
}

// ---- PIN re-entry ----

void NadAdapterService::requestReenterSIMPin(Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "requestReenterSIMPin");
    if (m_reenterLocked) {
        done(Status::Inactive, {});
        return;
    }
    OSW_debugOut(0, "NadAdapterService::%s() reentering operation locked", "requestReenterSIMPin");
    // Stays locked beyond this request: a PIN request event, a new SIM-id event or the missing-SIM
    // case in onReenterStored releases it. Until then further requests are answered with Inactive.
    m_reenterLocked = true;
    startPending(
        keyOf(&reEnterSimPinComplete), done, [this, done](int status) { onReenterStored(status, done); },
        [] { return gsm_SetStrNVParam(kStoredPin, "0", &reEnterSimPinComplete); });
}

void NadAdapterService::reEnterSimPinComplete(int status) {
    get().actionComplete(keyOf(&reEnterSimPinComplete), status);
}

void NadAdapterService::onReenterStored(int status, Completion<Status> done) {
    if (status == -1) {
        OSW_debugOut(0, "NadAdapterService::%s() old pin deleted", "onReenterStored");
    }
    // Runs whether or not the stored PIN could be replaced. Any state but disconnected, connecting
    // included, takes the branch that waits for the remote SIM.
    if (gsm_GetSapConState() == SAP_DISCONNECTED) {
        bool present = false;
        SimCardMonitor probe(m_ioService);
        // A probe that fails is treated like a missing SIM.
        if (probe.isSimPresent(present) && present) {
            OSW_debugOut(0, "NadAdapterService::%s() try to restart local sim", "onReenterStored");
            // Its completion reports the re-entry step (broadcast 15) once the reset has run.
            gsm_ResetSim(&resetSimComplete);
        } else {
            OSW_debugOut(0, "NadAdapterService::%s() local sim missing & SAP disconnected => ignore action",
                         "onReenterStored");
            // Nothing is restarted here, so no PIN request can be expected to release the lock.
            m_reenterLocked = false;
        }
    } else {
        OSW_debugOut(0, "NadAdapterService::%s() wait for SAP reconnection..", "onReenterStored");
        postConnectionEvent(nad::ConnectionEvents::EventIdPinReenter, nullptr);
    }
    // Reports how the storing went, not the restart, which is still running at this point.
    done(nad::gsmErr2NadStatus(status), {});
}

void NadAdapterService::resetSimComplete(int status, int) {
    NadAdapterService& self = get();
    // On this status the whole module is reset instead. The event goes out in either case, so
    // clients learn that the re-entry step was reached.
    if (status == 2000) {
        OSW_debugOut(0, "NadAdapterService::%s() sim reset failed  -> reset of gsm module",
                     "resetSimComplete");
        gsm_Reset();
    }
    self.postConnectionEvent(nad::ConnectionEvents::EventIdPinReenter, nullptr);
}

// ---- local SIM presence ----

void NadAdapterService::getLocalSimPresence(Completion<nad::SimPresence> done) {
    OSW_debugOut(0, "%s() ", "getLocalSimPresence");
    bool present = false;
    SimCardMonitor probe(m_ioService);
    // A failed probe is answered as unknown, so it is not mistaken for an absent SIM.
    if (!probe.isSimPresent(present)) {
        done(nad::SimPresence::unknown, {});
        return;
    }
    done(present ? nad::SimPresence::yes : nad::SimPresence::no, {});
}
