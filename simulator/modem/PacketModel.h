#pragma once

#include <mutex>
#include <string>

#include "simulator/modem/CommandModel.h"

namespace modemsim {

class ModemSim;

// Packet data of the simulated module: attach, access point, PDN activation with
// +CGEV events, +UREG, +UIPADDR and +CGCONTRDP, and the module preparation queries.
class PacketModel : public CommandModel {
public:
    explicit PacketModel(ModemSim& modem) : m_modem(modem) {}
    bool execute(const Command& cmd, Reply& reply) override;

    // Result of the next activations (kOk, kCmeError or a CME number).
    void setActivateResult(int result);
    void setDetachResult(int result);
    // With true, an accepted "AT+CGACT=1" is followed by "+CGEV: ME PDN ACT <cid>" as the
    // module reports it, and a detach of an active context by "+CGEV: ME PDN DEACT <cid>";
    // tests that play the network leave it off and send pdnEvent themselves.
    void setReportActivation(bool on);
    // Unsolicited "+CGEV: <orig> PDN ACT|DEACT <cid>".
    void pdnEvent(const std::string& originator, bool active, int cid = 1);
    void psState(int state);
    void setUsbConfig(int value);
    std::string apn() const;
    bool attached() const;

private:
    // Reports the end of the context activated while reporting, if there is one.
    void endContext(Reply& reply);

    ModemSim& m_modem;
    mutable std::mutex m_mutex;
    std::string m_apn = "internet";
    std::string m_pdpType = "IP";
    bool m_attached = true;
    int m_activateResult = kOk;
    int m_detachResult = kOk;
    int m_usbConfig = 13;
    bool m_reportActivation = false;
    int m_activeCid = 0;  // the context activated while reporting, 0 for none
};

}  // namespace modemsim
