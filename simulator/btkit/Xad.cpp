// Value names for logs: the kit's own types and the tables registered by the programs.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "bluesdk/btkit.h"
#include "bt/BtTypes.h"

namespace {

// One row of a fixed table; the text is a literal, so its pointer can be handed out freely.
struct Name {
    uint32_t value;
    const char* name;
};

// The numbering has gaps; a value without a row, such as 5, decodes to "UNKNOWN".
const Name kEventTypes[] = {
    {1, "INQUIRY_RESULT"},
    {2, "INQUIRY_COMPLETE"},
    {3, "INQUIRY_CANCELED"},
    {4, "LINK_CONNECT_IND"},
    {6, "LINK_DISCONNECT"},
    {7, "LINK_CONNECT_CNF"},
    {9, "MODE_CHANGE"},
    {10, "ACCESSIBLE_CHANGE"},
    {14, "ROLE_CHANGE"},
    {17, "SIMPLE_PAIRING_COMPLETE"},
    {18, "REMOTE_FEATURES"},
    {20, "REM_HOST_FEATURES"},
    {22, "SET_SNIFF_SUBRATING_PARMS_CNF"},
    {23, "SNIFF_SUBRATE_INFO"},
    {24, "SET_INQUIRY_MODE_CNF"},
    {31, "NAME_RESULT"},
    {37, "COMMAND_COMPLETE"},
    {53, "PIN_REQ"},
    {54, "PAIRING_COMPLETE"},
    {57, "SECURITY3_COMPLETE"},
    {61, "CONFIRM_NUMERIC_REQ"},
    {64, "BOND_REQ"},
    {70, "SDEVENT_QUERY_RSP"},
    {71, "SDEVENT_QUERY_ERR"},
    {72, "SDEVENT_QUERY_FAILED"},
    {101, "HCI_INITIALIZED"},
    {102, "HCI_FATAL_ERROR"},
    {103, "HCI_DEINITIALIZED"},
    {104, "HCI_FAILED"},
};

const Name kCmgrEvents[] = {
    {CMEVENT_DATA_LINK_CON_CNF, "CMEVENT_DATA_LINK_CON_CNF"},
    {CMEVENT_DATA_LINK_CON_IND, "CMEVENT_DATA_LINK_CON_IND"},
    {CMEVENT_DATA_LINK_DIS, "CMEVENT_DATA_LINK_DIS"},
    {CMEVENT_AUDIO_LINK_REQ, "CMEVENT_AUDIO_LINK_REQ"},
    {CMEVENT_AUDIO_LINK_CON, "CMEVENT_AUDIO_LINK_CON"},
    {CMEVENT_AUDIO_LINK_DIS, "CMEVENT_AUDIO_LINK_DIS"},
    {CMEVENT_AUDIO_DATA, "CMEVENT_AUDIO_DATA"},
    {CMEVENT_AUDIO_DATA_SENT, "CMEVENT_AUDIO_DATA_SENT"},
};

const char kUnknown[] = "UNKNOWN";

// Scans the rows in order, so the tables need no sorting; the array reference lets N follow the
// table when rows are added.
template <std::size_t N>
const char* lookUp(const Name (&table)[N], uint32_t value) {
    for (const Name& entry : table) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    return kUnknown;
}

// Tables registered at run time; names are kept for the life of the process, so a returned
// pointer stays valid even when its table is registered again.
struct Registry {
    std::mutex mutex;
    // Set nodes do not move when others are inserted, so the c_str() of an element stays valid as
    // long as nothing is erased. Equal texts from several tables share one element.
    std::set<std::string> names;
    // Type name to value to text; the text pointers lead into names above.
    std::map<std::string, std::map<uint32_t, const char*>> tables;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The lock covers only the search. The pointer may be used after it is released because it refers
// to names, not to the table, which another thread may replace.
const char* registered(const char* type, uint32_t value) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto table = r.tables.find(type);
    if (table == r.tables.end()) {
        return kUnknown;
    }
    auto entry = table->second.find(value);
    return entry == table->second.end() ? kUnknown : entry->second;
}

}  // namespace

extern "C" {

// Refuses a null or empty type, and null entries with a nonzero count. A count of 0 is accepted
// and leaves the type with an empty table.
BtStatus XAD_RegisterDecoder(const char* type, const XadEntry* entries, uint16_t count) {
    if (type == nullptr || *type == '\0' || (entries == nullptr && count != 0)) {
        return BT_STATUS_FAILED;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::map<uint32_t, const char*> table;
    for (uint16_t i = 0; i < count; ++i) {
        if (entries[i].name != nullptr) {
            // The text is copied into names, so the caller's strings need not outlive the call.
            // Entries without a name are skipped, and of two entries with the same value the later
            // one wins.
            table[entries[i].value] = r.names.insert(entries[i].name).first->c_str();
        }
    }
    // Replaces the whole table of that type rather than merging, so values missing from the new
    // entries decode to "UNKNOWN" afterwards.
    r.tables[type] = std::move(table);
    return BT_STATUS_SUCCESS;
}

const char* XAD_Decode(const char* type, uint32_t value) {
    if (type == nullptr) {
        return kUnknown;
    }
    // The built-in types are tested first, so a table registered under one of these four names is
    // stored but not consulted here.
    if (std::strcmp(type, "BtStatus") == 0) {
        return bt::btStatusToString(value);
    }
    if (std::strcmp(type, "HcStatus") == 0) {
        // The range is tested before the cast; otherwise 0x113 would be cut to 0x13 and get the
        // name of a different code.
        return value <= 0xFF ? bt::btErrCodeToString(static_cast<unsigned char>(value)) : kUnknown;
    }
    if (std::strcmp(type, "BtEventType") == 0) {
        return lookUp(kEventTypes, value);
    }
    if (std::strcmp(type, "CmgrEvent") == 0) {
        return lookUp(kCmgrEvents, value);
    }
    return registered(type, value);
}

}  // extern "C"
