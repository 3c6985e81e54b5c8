/*
 * Answers the SMS commands of the simulated module from fields that a test can set beforehand.
 * execute() tries one command prefix after another and returns false when none fits; true means
 * the command was handled, even if the reply carries an error number in result with cms set.
 * Sending takes two steps: +CMGS notes the length and asks for the prompt, then data() takes the
 * text and gives the answer. route() relies on the values stored by the last accepted +CNMI.
 */
#include "simulator/modem/SmsModel.h"

#include <cstdio>

namespace modemsim {

namespace {
// Writes each byte as four hex digits, so "+4" becomes "002B0034".
std::string ucs2Hex(const std::string& text) {
    std::string out;
    char buf[8];
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof(buf), "%04X", c);
        out += buf;
    }
    return out;
}

std::string ucs2Text(const std::string& hex) {
    std::string out;
    // Takes whole groups of four digits and keeps the low byte, so "002B" gives "+"; one to three
    // digits left at the end are dropped.
    for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
        out += static_cast<char>(std::stoi(hex.substr(i, 4), nullptr, 16) & 0xFF);
    }
    return out;
}
}  // namespace

bool SmsModel::execute(const Command& cmd, Reply& reply) {
    const std::string& u = cmd.upper;
    const auto& p = cmd.params;
    if (startsWith(u, "+CMGF=")) {
        return true;
    }
    if (startsWith(u, "+CSMS=")) {
        service = toInt(p, 0, 0);
        if (service != 0 && service != 1) {
            service = 0;
            reply.result = 303;
            reply.cms = true;
            return true;
        }
        reply.info("+CSMS: 1,1,1");
        return true;
    }
    if (u == "+CSMS?") {
        reply.info("+CSMS: " + std::to_string(service) + ",1,1,1");
        return true;
    }
    if (u == "+CNMA" || startsWith(u, "+CNMA=")) {
        if (service != 1) {
            reply.result = 340;  // no acknowledgement expected
            reply.cms = true;
            return true;
        }
        acknowledgements.push_back(toInt(p, 0, 0) == 2 ? "nack" : "ack");
        return true;
    }
    if (startsWith(u, "+CPMS=")) {
        if (p.empty() || upper(p[0]) != "SM") {
            reply.result = 302;
            reply.cms = true;
        }
        return true;
    }
    if (u == "+CPMS?") {
        // With 3 messages stored, a phantom of 2 and a total of 20, each of the three groups reads
        // "SM",5,20.
        std::string n =
            std::to_string(storage.size() + static_cast<std::size_t>(phantom)) + "," + std::to_string(total);
        reply.info("+CPMS: \"SM\"," + n + ",\"SM\"," + n + ",\"SM\"," + n);
        return true;
    }
    if (u == "+CSCA?") {
        reply.info("+CSCA: \"" + ucs2Hex(serviceCentre) + "\",145");
        return true;
    }
    if (startsWith(u, "+CSCA=")) {
        serviceCentre = p.empty() ? "" : ucs2Text(p[0]);
        return true;
    }
    if (startsWith(u, "+CNMI=")) {
        int mode = toInt(p, 0, 0);
        int mt = toInt(p, 1, 0);
        // Checked before anything is stored, so a refused setting leaves the previous routing in
        // force.
        if (mode < 0 || mode > 3 || mt < 0 || mt > 3) {
            reply.result = 303;  // operation not supported
            reply.cms = true;
            return true;
        }
        cnmi = cmd.text.substr(6);
        cnmiMode = mode;
        cnmiMt = mt;
        return true;
    }
    bool ucmgp = startsWith(u, "+UCMGP=");
    if (ucmgp || startsWith(u, "+CMGR=")) {
        auto it = storage.find(toInt(p, 0, 0));
        if (it == storage.end()) {
            reply.result = 321;
            reply.cms = true;
            return true;
        }
        // Comes after the lookup, so reading an unknown location does not use up a prepared
        // failure.
        if (failReads > 0) {
            --failReads;
            reply.result = 500;
            reply.cms = true;
            return true;
        }
        // The PDU is hexadecimal text, two digits to a byte: 40 digits are reported as length 20.
        reply.info(std::string(ucmgp ? "+UCMGP: " : "+CMGR: ") + std::to_string(it->second.status) + ",," +
                   std::to_string(it->second.pdu.size() / 2));
        reply.info(it->second.pdu);
        // Changed only after the reply is built, so the first read still reports the message as
        // unread.
        if (it->second.status == 0) {
            it->second.status = 1;
        }
        return true;
    }
    if (startsWith(u, "+CMGD=")) {
        // Busy answers are used up before failures. With both counters at 1, three deletions give
        // 769, then 500, then the real erase.
        if (busyDeletes > 0) {
            --busyDeletes;
            reply.result = 769;
            reply.cms = true;
        } else if (failDeletes > 0) {
            --failDeletes;
            reply.result = 500;
            reply.cms = true;
        } else if (storage.erase(toInt(p, 0, 0)) == 0) {
            reply.result = 321;
            reply.cms = true;
        }
        return true;
    }
    if (startsWith(u, "+CMGS=")) {
        announcedLengths.push_back(toInt(p, 0, 0));
        reply.prompt = true;
        return true;
    }
    return false;
}

SmsModel::Route SmsModel::route(int messageClass) const {
    // Mode 0 keeps indications in the module; there is no terminal they reach.
    if (cnmiMode == 0 || cnmiMt == 0) {
        return Route::store;
    }
    // With mt 2, a class 2 message falls through to announce, while kNoClass (-1) goes direct.
    if (cnmiMt == 2 && messageClass != 2) {
        return Route::direct;
    }
    if (cnmiMt == 3 && messageClass == 3) {
        return Route::direct;
    }
    return Route::announce;
}

void SmsModel::data(const std::string& text, Reply& reply) {
    // Recorded before the failure check, so refused submissions are kept too; the reference number
    // grows only on success and starts at 1.
    submitted.push_back(text);
    if (failSubmits > 0) {
        --failSubmits;
        reply.result = sendError;
        reply.cms = true;
        return;
    }
    reply.info("+CMGS: " + std::to_string(++m_reference));
}

}  // namespace modemsim
