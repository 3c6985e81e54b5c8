#pragma once

#include <string>

namespace modemsim {

// SIM model of the simulated module: presence, PIN/PUK/PIN2 with attempt counters, locks.
class SimCard {
public:
    enum class State { Absent, Pin, Puk, Ready };

    // Result of a SIM operation: 0 OK, else the +CME ERROR number.
    int enterPin(const std::string& pin);
    int enterPuk(const std::string& puk, const std::string& newPin);
    int changePin(const std::string& facility, const std::string& oldPin, const std::string& newPin);
    int setLock(const std::string& facility, int mode, const std::string& password);
    // Lock state for "+CLCK: <n>", or a CME error number as a negative value.
    int lockState(const std::string& facility) const;
    // Power cycle of the SIM: asks for the PIN again when the lock is on.
    void restart();
    // Text of "+CPIN: <text>"; empty when absent.
    std::string cpinText() const;

    State state = State::Pin;
    bool present = true;
    std::string pin = "1234";
    std::string puk = "12345678";
    std::string pin2 = "5678";
    std::string puk2 = "87654321";
    int pinAttempts = 3;
    int pukAttempts = 10;
    int pin2Attempts = 3;
    int puk2Attempts = 10;
    bool scLock = true;
    bool fdLock = false;
    std::string iccid = "89490200001234567890";
    std::string ownNumber = "+491701234567";
};

}  // namespace modemsim
