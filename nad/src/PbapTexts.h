// The text of the modem's phonebook entries: a vCard per entry for the phonebook and
// single-entry pulls, and the XML vCard listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hf/pbap/PbapTypes.h"

namespace nad {

// Storages of the modem library's books.
enum PbStorage : int {
    kStorePhonebook = 0,
    kStoreReceived = 3,
    kStoreMissed = 4,
    kStoreDialled = 5,
    kStoreNone = 8
};

// One step of a load as the texts need it.
struct PbStep {
    uint32_t flags = 0;  // library event flags: 1 information, 2 end, 8 entry
    std::string name;
    std::string number;
    std::string date;  // "YYYY/MM/DD,hh:mm:ss" in the call histories
    int index = 0;     // position in the storage, from 1
    int storage = kStoreNone;
};

struct VcardRequest {
    std::vector<pbap::VcardSelectorBit> filter;
    pbap::VcardFormat format = pbap::VcardFormat::f21;
};

// Longest text piece of one step.
constexpr std::size_t kPbPieceMax = 499;

// The vCard of an entry step; empty for other steps.
std::string pbVcard(const PbStep& step, const VcardRequest& request);
// The listing pieces of a step: header, entry line and footer as its flags say.
std::string pbListing(const PbStep& step);
// The text of a step for the current operation, at most kPbPieceMax bytes.
std::string pbEntryText(pbap::OperId operation, const PbStep& step, const VcardRequest& phonebook,
                        const VcardRequest& single);
// "2017/05/03,12:30:45" becomes "20170503T123045".
std::string stripTimestamp(const std::string& text);
// Storage named by a folder or object name: pb, ich, och or mch; kStoreNone otherwise.
int pbStorageOf(const std::string& name);

}  // namespace nad
