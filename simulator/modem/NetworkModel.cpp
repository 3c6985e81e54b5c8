/*
 * Answers the network commands of the simulated module from a small set of stored values. Tests
 * set those values, and execute matches the upper-cased command against a chain of prefixes, then
 * reads or changes the same state and fills the reply. Both sides lock m_mutex, so a test may
 * change the network between two commands. The current operator is kept apart from the operator
 * list; a manual +COPS selection copies an entry over by its numeric code.
 */
#include "simulator/modem/NetworkModel.h"

#include <cstdio>

namespace modemsim {

// The first entry equals the default m_current, so the search and +COPS? agree at the start.
NetworkModel::NetworkModel()
    : m_operators{{"26201", "Telekom.de", 2, 7}, {"26202", "Vodafone.de", 1, 7}, {"26203", "o2 - de", 3, 2}} {
}

void NetworkModel::setRegistration(int state, const std::string& lac, const std::string& cid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
    m_lac = lac;
    m_cid = cid;
}

void NetworkModel::setOperator(const std::string& code, const std::string& name, int act) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current = Operator{code, name, 2, act};
}

void NetworkModel::setOperators(std::vector<Operator> ops) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_operators = std::move(ops);
}

void NetworkModel::setCesq(std::array<int, 6> raw) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cesq = raw;
}

void NetworkModel::setCsq(int value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_csq = value;
}

void NetworkModel::setSelectResult(int result, int times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_selectResult = result;
    m_selectTimes = times;
}

int NetworkModel::selectCommands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_selectCommands;
}

bool NetworkModel::execute(const Command& cmd, Reply& reply) {
    const std::string& u = cmd.upper;
    std::lock_guard<std::mutex> lock(m_mutex);
    // In any other state +CREG? leaves out the cell and +COPS? the operator.
    bool registered =
        m_state == 1 || m_state == 5 || m_state == 6 || m_state == 7 || m_state == 9 || m_state == 10;
    if (startsWith(u, "+CREG=")) {
        m_cregMode = toInt(cmd.params, 0, 0);
    } else if (u == "+CREG?") {
        std::string line = "+CREG: " + std::to_string(m_cregMode) + "," + std::to_string(m_state);
        // With the default values mode 2 gives +CREG: 2,1,"1A2B","01C2D3E4",7.
        if (m_cregMode == 2 && registered) {
            line += ",\"" + m_lac + "\",\"" + m_cid + "\"," + std::to_string(m_current.act);
        }
        reply.info(line);
    } else if (u == "+COPS=?") {
        std::string line = "+COPS: ";
        for (const auto& op : m_operators) {
            // The short name is the first 8 characters of the long one, so "Telekom.de" is
            // followed by "Telekom.".
            line += "(" + std::to_string(op.status) + ",\"" + op.name + "\",\"" + op.name.substr(0, 8) +
                    "\",\"" + op.code + "\"," + std::to_string(op.act) + "),";
        }
        // Each entry already ends in a comma, so this one leaves an empty field between the
        // operators and the two ranges.
        reply.info(line + ",(0-4),(0-2)");
    } else if (startsWith(u, "+COPS=3,")) {
        // Must be tested ahead of the general +COPS= branch, or a mere format change would count
        // as a selection.
        m_copsFormat = toInt(cmd.params, 1, 0);
    } else if (startsWith(u, "+COPS=")) {
        ++m_selectCommands;
        // A forced result is used up by one command and leaves mode, state and operator as they
        // were, though the command has been counted.
        if (m_selectTimes > 0) {
            --m_selectTimes;
            reply.result = m_selectResult;
            return true;
        }
        m_copsMode = toInt(cmd.params, 0, 0);
        if (m_copsMode == 2) {
            m_state = 0;
        } else if ((m_copsMode == 1 || m_copsMode == 4) && cmd.params.size() >= 3) {
            // +COPS=1,2,"26202" picks Vodafone.de by code, whatever format the command names. An
            // unknown code keeps the former operator and registration.
            for (const auto& op : m_operators) {
                if (op.code == cmd.params[2]) {
                    m_current = Operator{op.code, op.name, 2, op.act};
                    m_state = 1;
                }
            }
        } else {
            m_state = 1;
        }
    } else if (u == "+COPS?") {
        if (!registered) {
            reply.info("+COPS: " + std::to_string(m_copsMode));
        } else {
            const std::string& oper = m_copsFormat == 2 ? m_current.code : m_current.name;
            reply.info("+COPS: " + std::to_string(m_copsMode) + "," + std::to_string(m_copsFormat) + ",\"" +
                       oper + "\"," + std::to_string(m_current.act));
        }
    } else if (u == "+CESQ") {
        std::string line = "+CESQ: ";
        for (std::size_t i = 0; i < m_cesq.size(); ++i) {
            line += (i ? "," : "") + std::to_string(m_cesq[i]);
        }
        reply.info(line);
    } else if (u == "+CSQ") {
        reply.info("+CSQ: " + std::to_string(m_csq) + ",99");
    } else if (u == "+CIMI") {
        reply.info("262011234567890");
    } else if (startsWith(u, "+UCGED=")) {
    } else if (u == "+UCGED?") {
        // Fixed cell data, which setRegistration and setOperator do not alter.
        reply.info("+UCGED: 2");
        reply.info("4,4,262,01");
        reply.info("6300,3,100,FFFF,1A2B,1C2D3E4,129,50,10,8,45,4,0,0,0,");
    } else if (startsWith(u, "+URAT=")) {
        m_urat = toInt(cmd.params, 0, 3);
    } else if (u == "+URAT?") {
        reply.info("+URAT: " + std::to_string(m_urat) + ",2");
    } else if (startsWith(u, "+CLIR=")) {
        m_clir = toInt(cmd.params, 0, 0);
    } else if (u == "+CLIR?") {
        reply.info("+CLIR: " + std::to_string(m_clir) + ",4");
    } else if (u == "+COPN") {
        for (const auto& op : m_operators) {
            reply.info("+COPN: \"" + op.code + "\",\"" + op.name + "\"");
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace modemsim
