/*
 * Simulates the packet-data side of the module: attach state, access point, context activation and
 * the events that go with them. execute works under m_mutex and puts its +CGEV lines into
 * reply.after, so they travel with the reply, while pdnEvent and psState inject a line into the
 * modem and leave the stored state alone. Results set for activation and detach stay in force
 * until they are set again. Several preparation commands are accepted without any effect.
 */
#include "simulator/modem/PacketModel.h"

#include "simulator/modem/ModemSim.h"

namespace modemsim {

void PacketModel::setReportActivation(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reportActivation = on;
}

void PacketModel::setActivateResult(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_activateResult = result;
}

void PacketModel::setDetachResult(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_detachResult = result;
}

void PacketModel::setUsbConfig(int value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_usbConfig = value;
}

std::string PacketModel::apn() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_apn;
}

bool PacketModel::attached() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attached;
}

void PacketModel::pdnEvent(const std::string& originator, bool active, int cid) {
    m_modem.inject("+CGEV: " + originator + " PDN " + (active ? "ACT " : "DEACT ") + std::to_string(cid));
}

void PacketModel::psState(int state) {
    m_modem.inject("+UREG: " + std::to_string(state));
}

// Expects m_mutex to be held by the caller. Resetting the cid to 0 keeps a deactivation followed
// by a detach from reporting the same end twice.
void PacketModel::endContext(Reply& reply) {
    if (m_activeCid != 0) {
        reply.after.push_back("+CGEV: ME PDN DEACT " + std::to_string(m_activeCid));
        m_activeCid = 0;
    }
}

bool PacketModel::execute(const Command& cmd, Reply& reply) {
    const std::string& u = cmd.upper;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (startsWith(u, "+CGATT=")) {
        int v = toInt(cmd.params, 0, 0);
        // Only a detach can be refused, and a refused one leaves the attach state and the context
        // as they were.
        if (v == 0 && m_detachResult != kOk) {
            reply.result = m_detachResult;
        } else {
            m_attached = v == 1;
            if (!m_attached) {
                endContext(reply);  // a detach ends the active context
            }
        }
    } else if (startsWith(u, "+UCGATT=") || startsWith(u, "+CGEREP=") || startsWith(u, "+UREG=") ||
               startsWith(u, "+CGDEL=") || startsWith(u, "+UHSDUPA=") || startsWith(u, "+UBMCONF=")) {
    } else if (startsWith(u, "+UCGDFLT=")) {
        // This command and +CGDCONT= write the same two fields, so the later one wins. With fewer
        // than three parameters nothing changes.
        if (cmd.params.size() >= 3) {
            m_pdpType = cmd.params[1];
            m_apn = cmd.params[2];
        }
    } else if (startsWith(u, "+CGDCONT=")) {
        if (cmd.params.size() >= 3) {
            m_pdpType = cmd.params[1];
            m_apn = cmd.params[2];
        }
    } else if (u == "+CGDCONT?") {
        reply.info("+CGDCONT: 1,\"" + m_pdpType + "\",\"" + m_apn + "\",\"0.0.0.0\",0,0");
    } else if (u == "+UHSDUPA?") {
        reply.info("+UHSDUPA: 1,8");
    } else if (u == "+UBMCONF?") {
        reply.info("+UBMCONF: 2");
    } else if (u == "+UUSBCONF?") {
        reply.info("+UUSBCONF: " + std::to_string(m_usbConfig) + ",\"\",");
    } else if (startsWith(u, "+UUSBCONF=")) {
        m_usbConfig = toInt(cmd.params, 0, 13);
    } else if (startsWith(u, "+CGACT=")) {
        // Checked before the requested state, so a set failure hits deactivation as well.
        if (m_activateResult != kOk) {
            reply.result = m_activateResult;
        } else if (m_reportActivation && toInt(cmd.params, 0) == 1) {
            // The module reports the context it brought up.
            m_activeCid = toInt(cmd.params, 1, 1);
            // +CGACT=1,2 stores 2 and reports ME PDN ACT 2; without a number the context is 1.
            reply.after.push_back("+CGEV: ME PDN ACT " + std::to_string(m_activeCid));
        } else if (toInt(cmd.params, 0) == 0) {
            // Ends the stored context whatever number the command carries; with none stored, no
            // event follows.
            endContext(reply);
        }
    } else if (u == "+UIPADDR=" || u == "+UIPADDR") {
        reply.info("+UIPADDR: 1,\"inm0\",\"10.20.30.1\",\"\"");
    } else if (u == "+CGCONTRDP") {
        // Only the access point varies; the rest is fixed text, given even when detached.
        reply.info("+CGCONTRDP: 1,5,\"" + m_apn +
                   "\",\"10.20.30.40.255.255.255.0\",\"10.20.30.1\",\"8.8.8.8\",\"32.1.72.96.72.96.0.0.0.0.0."
                   "0.0.0.136.68\"");
    } else {
        return false;
    }
    return true;
}

}  // namespace modemsim
