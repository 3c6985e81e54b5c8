#pragma once

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/modem/CommandModel.h"

namespace modemsim {

// Network side of the simulated module: registration (+CREG), operator (+COPS, search
// and selection), signal (+CESQ, +CSQ), IMSI, radio access technology, CLIR, operator
// names and the cell information of +UCGED.
class NetworkModel : public CommandModel {
public:
    struct Operator {
        std::string code;
        std::string name;
        int status = 1;  // 0 unknown, 1 available, 2 current, 3 forbidden
        int act = 7;
    };

    NetworkModel();
    bool execute(const Command& cmd, Reply& reply) override;

    // Registration state as +CREG reports it (0..10) with the cell.
    void setRegistration(int state, const std::string& lac = "1A2B", const std::string& cid = "01C2D3E4");
    void setOperator(const std::string& code, const std::string& name, int act = 7);
    void setOperators(std::vector<Operator> ops);
    // Raw +CESQ values.
    void setCesq(std::array<int, 6> raw);
    void setCsq(int value);
    // Result of the next selections (kOk or a CME number), for the given number of commands.
    void setSelectResult(int result, int times);
    int selectCommands() const;

private:
    mutable std::mutex m_mutex;
    int m_cregMode = 0;
    int m_state = 1;
    std::string m_lac = "1A2B";
    std::string m_cid = "01C2D3E4";
    int m_copsMode = 0;
    int m_copsFormat = 0;
    Operator m_current{"26201", "Telekom.de", 2, 7};
    std::vector<Operator> m_operators;
    std::array<int, 6> m_cesq{99, 99, 255, 255, 20, 50};
    int m_csq = 20;
    int m_urat = 3;
    int m_clir = 0;
    int m_selectResult = kOk;
    int m_selectTimes = 0;
    int m_selectCommands = 0;
};

}  // namespace modemsim
