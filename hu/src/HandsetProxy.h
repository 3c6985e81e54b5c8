// Serial link to the handset's cradle. Placeholder with the final signatures until the
// cradle link is built: it opens no port and sends nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "proxies/DiagnosticProxy.h"
#include "tarn/armi/Flavour.h"

class HandsetProxy {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // The cradle asks for a handset pairing; true when the pairing window opened.
        virtual bool onBthPairingRequest() = 0;
    };

    HandsetProxy(tarn::armi::IoService& io, DiagnosticProxy& diagnostic)
        : m_io(io), m_diagnostic(diagnostic) {}
    virtual ~HandsetProxy() = default;

    void setListener(Listener* listener) { m_listener = listener; }
    virtual bool serialInit() { return false; }
    virtual void controlLineEnable() {}
    virtual void sendBdAdress(const std::string& address) { (void)address; }
    virtual void sendBtPasscode(uint32_t passcode) { (void)passcode; }

protected:
    tarn::armi::IoService& m_io;
    DiagnosticProxy& m_diagnostic;
    Listener* m_listener = nullptr;
};
