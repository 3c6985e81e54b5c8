#pragma once

#include <map>
#include <string>

#include "simulator/modem/CommandModel.h"

namespace modemsim {

// SIM phonebook storages ("SM", "FD") answering +CSCS, +CPBS, +CPBR and +CPBW; names are
// kept as the UCS2 hex text the engine sends. Knob: the next storage selections fail with
// CME 14 (SIM busy).
class PhonebookModel : public CommandModel {
public:
    struct Entry {
        std::string number;
        int type = 129;
        std::string name;  // UCS2 hex
    };
    bool execute(const Command& cmd, Reply& reply) override;
    // Fills "SM" with count entries "Contact <n>" / "+4930100<nnnn>" at locations 1..count.
    void fill(int count);

    // Lock ModemSim::mutex() while using these from a test.
    std::map<int, Entry>& storage(const std::string& name) { return m_books[name]; }
    int total = 250;
    int busySelections = 0;

private:
    std::map<std::string, std::map<int, Entry>> m_books;
    std::string m_selected = "SM";
};

// Remote-SIM commands: +USAPIND and +USAPMODE (the test injects +UUSAPMODE/+UUSAPREMOTE).
class SapModel : public CommandModel {
public:
    bool execute(const Command& cmd, Reply& reply) override;
    int mode = 0;
    int indications = 0;
};

}  // namespace modemsim
