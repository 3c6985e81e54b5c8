/*
 * Keeps phonebook storages as maps from location to entry, and two remote-SIM settings in a second
 * small model. +CPBS picks the storage that later +CPBW and +CPBR commands work on, while fill
 * writes to "SM" whichever is picked. A storage comes into being, empty, on its first use. Nothing
 * here takes a lock.
 */
#include "simulator/modem/PhonebookModel.h"

#include <cstdio>

namespace modemsim {

void PhonebookModel::fill(int count) {
    auto& book = m_books["SM"];
    // A count above total stops at total, and entries already at these locations are replaced.
    for (int n = 1; n <= count && n <= total; ++n) {
        char name[32];
        char number[32];
        std::snprintf(name, sizeof(name), "Contact %03d", n);
        std::snprintf(number, sizeof(number), "+4930100%04d", n);
        Entry e;
        e.number = number;
        e.type = 145;
        for (const char* c = name; *c != '\0'; ++c) {
            char hex[8];
            // An ASCII character has the same value in UCS2, so "Co" becomes 0043006F.
            std::snprintf(hex, sizeof(hex), "%04X", static_cast<unsigned char>(*c));
            e.name += hex;
        }
        book[n] = e;
    }
}

bool PhonebookModel::execute(const Command& cmd, Reply& reply) {
    const std::string& u = cmd.upper;
    const auto& p = cmd.params;
    if (startsWith(u, "+CSCS")) {
        return true;
    }
    if (u == "+CPBS?") {
        reply.info("+CPBS: \"" + m_selected + "\"," + std::to_string(m_books[m_selected].size()) + "," +
                   std::to_string(total));
        return true;
    }
    if (startsWith(u, "+CPBS=")) {
        // The busy counter comes before the name check, so selecting an unknown storage uses it up
        // too.
        if (busySelections > 0) {
            --busySelections;
            reply.result = 14;
        } else if (p.empty() || (upper(p[0]) != "SM" && upper(p[0]) != "FD")) {
            reply.result = 3;
        } else {
            m_selected = upper(p[0]);
        }
        return true;
    }
    if (u == "+CPBW=?") {
        reply.info("+CPBW: (1-" + std::to_string(total) + "),40,(129,145),18");
        return true;
    }
    if (startsWith(u, "+CPBW=")) {
        auto& book = m_books[m_selected];
        int index = toInt(p, 0, 0);
        // An index alone deletes the entry; an already empty location is no error.
        if (p.size() == 1) {
            book.erase(index);
            return true;
        }
        if (index == 0) {
            // Location 0 asks for the lowest free one: with 1, 2 and 4 taken it is 3. If all up to
            // total are taken, the loop ends beyond total and the next check refuses the entry.
            for (index = 1; book.count(index) != 0; ++index) {
            }
        }
        if (index > total || p.size() < 4) {
            reply.result = 21;
            return true;
        }
        book[index] = Entry{p[1], toInt(p, 2, 129), p[3]};
        return true;
    }
    if (startsWith(u, "+CPBR=")) {
        int first = toInt(p, 0, 0);
        // Without a second index just the one location is read.
        int last = toInt(p, 1, first);
        if (first < 1 || last > total || last < first) {
            reply.result = 21;
            return true;
        }
        bool any = false;
        for (const auto& [index, e] : m_books[m_selected]) {
            if (index >= first && index <= last) {
                reply.info("+CPBR: " + std::to_string(index) + ",\"" + e.number + "\"," +
                           std::to_string(e.type) + ",\"" + e.name + "\"");
                any = true;
            }
        }
        // Empty locations are skipped, and a range without a single entry fails with 22.
        if (!any) {
            reply.result = 22;
        }
        return true;
    }
    return false;
}

bool SapModel::execute(const Command& cmd, Reply& reply) {
    (void)reply;
    // Only the set forms are recognised; other commands return false and change nothing.
    if (startsWith(cmd.upper, "+USAPIND=")) {
        indications = toInt(cmd.params, 0, 0);
        return true;
    }
    if (startsWith(cmd.upper, "+USAPMODE=")) {
        mode = toInt(cmd.params, 0, 0);
        return true;
    }
    return false;
}

}  // namespace modemsim
