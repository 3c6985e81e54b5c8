#pragma once

#include <string>

#include "simulator/pty/SimPty.h"

namespace modemsim {

// The module's SIM Access port: a second pseudo-terminal whose slave is linked under a
// system path (TARN_ROOT prefixes it). The test plays the module's SAP client: each
// write is one message, each read returns what the bridge sent.
class SapPort {
public:
    explicit SapPort(std::string linkPath = "/dev/ttyACM1");
    ~SapPort();
    SapPort(const SapPort&) = delete;
    SapPort& operator=(const SapPort&) = delete;

    bool start();
    void stop();
    const std::string& linkPath() const { return m_linkPath; }
    void send(const std::string& message);
    // Bytes received within timeoutMs (empty when none).
    std::string receive(int timeoutMs);

private:
    std::string m_linkPath;
    simpty::Pty m_pty;
};

}  // namespace modemsim
