#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "simulator/modem/CommandModel.h"

namespace modemsim {

class ModemSim;

// Voice calls of the simulated module: up to 7 calls with +CLCC states, dial, answer,
// hang-up, the +CHLD operations, DTMF, call waiting/forwarding, USSD and +CEER.
// The remote side is played by the test through the methods below.
class CallModel : public CommandModel {
public:
    struct Call {
        int index = 0;
        int dir = 0;    // 0 outgoing, 1 incoming
        int state = 0;  // 0 active, 1 held, 2 dialling, 3 alerting, 4 incoming, 5 waiting
        int mpty = 0;
        std::string number;
    };

    explicit CallModel(ModemSim& modem) : m_modem(modem) {}
    bool execute(const Command& cmd, Reply& reply) override;

    // Result of the next dials: kOk, kCmeError or a CME number.
    void setDialResult(int result);
    // An incoming call: RING and +CLIP (a waiting call when another call exists).
    int incoming(const std::string& number);
    // The remote side alerts / answers an outgoing call.
    void alert(int index);
    void answer(int index);
    // The remote side ends a call; the module reports result ("NO CARRIER", "BUSY", "NO ANSWER").
    void remoteEnd(int index, const std::string& result);
    void setCeer(const std::string& line);
    void setCindAudio(int value);
    std::vector<Call> calls() const;

private:
    int addCall(int dir, int state, const std::string& number);
    void removeState(int state);
    void clccLines(Reply& reply) const;
    bool chld(const std::string& arg);

    ModemSim& m_modem;
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    int m_dialResult = kOk;
    std::string m_ceer = "+CEER: 8,16,0";
    int m_cindAudio = 0;
};

}  // namespace modemsim
