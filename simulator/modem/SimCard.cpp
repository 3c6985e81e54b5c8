/*
 * Decides what the simulated SIM answers to PIN, PUK and lock requests, as a small state machine
 * over its public fields. Presence is checked first, then the state, and only then a password, so
 * a request in the wrong state costs no attempt. Repeated wrong PINs lead from Pin to Puk, the
 * right PIN or PUK leads to Ready, and restart() uses scLock to decide whether the PIN is asked
 * again.
 */
#include "simulator/modem/SimCard.h"

namespace modemsim {

namespace {
constexpr int kNotInserted = 10;
constexpr int kPinRequired = 11;
constexpr int kPukRequired = 12;
constexpr int kIncorrectPassword = 16;
constexpr int kNotAllowed = 3;
}  // namespace

int SimCard::enterPin(const std::string& value) {
    if (!present) {
        return kNotInserted;
    }
    if (state != State::Pin) {
        return kNotAllowed;
    }
    if (value != pin) {
        // Starting from 3, the third wrong PIN brings the counter to 0 and blocks the card. That
        // call still returns 16; the next one returns 3, because the state is now Puk.
        if (--pinAttempts <= 0) {
            pinAttempts = 0;
            state = State::Puk;
        }
        return kIncorrectPassword;
    }
    pinAttempts = 3;
    state = State::Ready;
    return 0;
}

int SimCard::enterPuk(const std::string& value, const std::string& newPin) {
    if (!present) {
        return kNotInserted;
    }
    if (state != State::Puk) {
        return kNotAllowed;
    }
    if (value != puk) {
        pukAttempts = pukAttempts > 0 ? pukAttempts - 1 : 0;
        return kIncorrectPassword;
    }
    pin = newPin;
    pinAttempts = 3;
    pukAttempts = 10;
    state = State::Ready;
    return 0;
}

int SimCard::changePin(const std::string& facility, const std::string& oldPin, const std::string& newPin) {
    if (!present) {
        return kNotInserted;
    }
    if (state != State::Ready) {
        return state == State::Puk ? kPukRequired : kPinRequired;
    }
    // Both references must follow the same facility: "P2" pairs PIN2 with its own counter, and
    // other names use the PIN.
    std::string& target = facility == "P2" ? pin2 : pin;
    int& attempts = facility == "P2" ? pin2Attempts : pinAttempts;
    if (oldPin != target) {
        --attempts;
        return kIncorrectPassword;
    }
    target = newPin;
    attempts = 3;
    return 0;
}

int SimCard::setLock(const std::string& facility, int mode, const std::string& password) {
    if (!present) {
        return kNotInserted;
    }
    if (state != State::Ready) {
        return kPinRequired;
    }
    const std::string& expected = facility == "FD" ? pin2 : pin;
    if (password != expected) {
        return kIncorrectPassword;
    }
    (facility == "FD" ? fdLock : scLock) = mode == 1;
    return 0;
}

int SimCard::lockState(const std::string& facility) const {
    if (!present) {
        // Negated so that an error cannot be taken for the lock values 0 and 1: an absent card
        // gives -10.
        return -kNotInserted;
    }
    if (state != State::Ready) {
        return -kPinRequired;
    }
    return (facility == "FD" ? fdLock : scLock) ? 1 : 0;
}

void SimCard::restart() {
    if (!present) {
        state = State::Absent;
    } else if (state != State::Puk) {
        // Puk is left out, so a blocked card stays blocked through a power cycle.
        state = scLock ? State::Pin : State::Ready;
    }
}

std::string SimCard::cpinText() const {
    if (!present) {
        return {};
    }
    switch (state) {
        case State::Pin:
            return "SIM PIN";
        case State::Puk:
            return "SIM PUK";
        case State::Ready:
            return "READY";
        default:
            return {};
    }
}

}  // namespace modemsim
