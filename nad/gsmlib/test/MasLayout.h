// The message store's file as its writer lays it out, built by the tests themselves: a header
// ("settings", version), then per record (inbox, outbox, draft, sent and, while it holds any, the
// deletions still owed to the SIM) its box record and its entries. Where each entry's own bytes
// lie comes from this layout, not from the reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The library's inner headers are plain C without linkage blocks of their own.
extern "C" {
#include "nad/gsmlib/gsm/gsm_mas_int.h"
}

namespace mastest {

constexpr std::size_t kHeader = 20;
constexpr std::size_t kRecord = 28;
constexpr std::size_t kEntry = SMS_ENTRY_SIZE;

// Records in file order, their boxes and capacities.
constexpr int kRecords = 5;
const char* const kRecordNames[kRecords] = {"inbox", "outbox", "draft", "sent", "deleted"};
constexpr int kRecordBoxes[kRecords] = {B_INBOX, B_OUTBOX, B_DRAFT, B_SENT, B_DELETED};
constexpr uint32_t kCapacities[kRecords] = {200, 30, 30, 30, 20};

using Boxes = std::vector<std::vector<gsm_smsentry_t>>;  // per record

// A message of its own: number, texts, PDU, date and id all tell it apart. onSim: it has a SIM
// location (as every deletion still owed to the SIM has).
inline gsm_smsentry_t message(int n, bool onSim = false) {
    gsm_smsentry_t e{};
    std::snprintf(e.number, sizeof(e.number), "+49170000%04d", n);
    std::snprintf(e.text, sizeof(e.text), "message %d", n);
    for (std::size_t i = 0; e.text[i] != '\0'; ++i) {
        e.ucText[i] = static_cast<uc_char_t>(e.text[i]);
    }
    std::snprintf(e.pdu, sizeof(e.pdu), "07917283010010F5040BC872388809%04X", n);
    e.date = 1700000000u + static_cast<uint32_t>(n);
    e.index = onSim ? SMS_FIRST_INDEX + n : 0;
    e.ref = SMS_NOT_CONCATENATED;
    e.parts = 1;
    e.seq = 1;
    e.flags = 1;
    e.status = onSim ? 1 : 2;
    e.uid = 0xA0000u + static_cast<uint32_t>(n);
    return e;
}

// Equal but for the position in the box, which a reader sets anew.
inline bool sameMessage(gsm_smsentry_t a, gsm_smsentry_t b) {
    a.pos = b.pos = 0;
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

struct Range {
    int record;
    std::size_t index;  // in its record
    std::size_t begin, end;
};

struct Layout {
    std::string bytes;
    std::vector<std::size_t> recordAt;  // where each record present begins
    std::vector<Range> entries;
};

inline void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(v >> (8 * i));
    }
}

// The file of boxes (four records, a fifth when given and not empty).
inline Layout layout(const Boxes& boxes) {
    Layout l;
    l.bytes = std::string("settings") + std::string(8, '\0');
    putU32(l.bytes, MAS_VERSION);
    for (int rec = 0; rec < kRecords && rec < static_cast<int>(boxes.size()); ++rec) {
        if (rec == kRecords - 1 && boxes[rec].empty()) {
            break;
        }
        l.recordAt.push_back(l.bytes.size());
        std::string name(kRecordNames[rec]);
        l.bytes += name + std::string(16 - name.size(), '\0');
        putU32(l.bytes, static_cast<uint32_t>(boxes[rec].size()));
        putU32(l.bytes, kCapacities[rec]);
        putU32(l.bytes, 0);
        for (std::size_t i = 0; i < boxes[rec].size(); ++i) {
            gsm_smsentry_t e = boxes[rec][i];
            e.pos = static_cast<int32_t>(i);
            l.entries.push_back({rec, i, l.bytes.size(), l.bytes.size() + kEntry});
            l.bytes.append(reinterpret_cast<const char*>(&e), sizeof(e));
        }
    }
    return l;
}

}  // namespace mastest
