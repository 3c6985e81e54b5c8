#pragma once

#include <map>
#include <string>
#include <vector>

#include "simulator/modem/CommandModel.h"

namespace modemsim {

// SMS in PDU mode: a SIM storage "SM" (locations from 301), the service centre, +UCMGP and
// +CMGR reads, +CMGD, +CNMI, and +CMGS with its "> " prompt and Ctrl-Z submission.
// Knobs: CMS errors for the next submissions, deletions or reads.
class SmsModel : public CommandModel {
public:
    // Where a received message goes under the last AT+CNMI (27.005 3.4.1).
    enum class Route {
        store,     // stored, no indication
        announce,  // stored and announced by +CMTI
        direct,    // routed to the terminal as +CMT, not stored
    };
    static constexpr int kNoClass = -1;

    struct Stored {
        int status = 0;   // 0 unread, 1 read, 2/3 stored outgoing
        std::string pdu;  // hexadecimal
    };
    bool execute(const Command& cmd, Reply& reply) override;
    void data(const std::string& text, Reply& reply) override;

    // Lock ModemSim::mutex() while using these from a test.
    std::map<int, Stored> storage;
    int total = 20;
    int phantom = 0;  // reported as used without being stored
    std::string serviceCentre = "+491770610000";
    std::vector<std::string> submitted;  // PDUs received after the prompt
    std::vector<int> announcedLengths;   // the lengths given with AT+CMGS
    int failSubmits = 0;                 // next submissions answered with sendError
    int sendError = 500;
    int busyDeletes = 0;                        // next deletions answered with CMS 769
    int failDeletes = 0;                        // next deletions answered with CMS 500
    int failReads = 0;                          // next reads of a stored message answered with CMS 500
    int service = 0;                            // AT+CSMS: 1 when each +CMT waits for AT+CNMA
    std::vector<std::string> acknowledgements;  // "ack" (AT+CNMA) or "nack" (AT+CNMA=2) per +CMT
    std::string cnmi;
    // <mode> and <mt> of the last AT+CNMI (the module starts with 0,0).
    int cnmiMode = 0;
    int cnmiMt = 0;

    // The route of a received message of class 0 to 3 or kNoClass.
    Route route(int messageClass) const;

private:
    int m_reference = 0;
};

}  // namespace modemsim
