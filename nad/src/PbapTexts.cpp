/*
 * Turns one step of a library load into the text for the client. pbEntryText() picks the form by
 * operation, pbVcard() for phonebook and single-entry pulls or pbListing() for listings, and
 * limits its length. pbStorageOf() maps a requested name to the storage number, which in turn
 * decides the call kind in a vCard and whether a listing shows names or numbers. The functions
 * keep no state, so they need no lock.
 */
#include "nad/src/PbapTexts.h"

#include <algorithm>

#include "nad/src/XmlText.h"

namespace nad {

namespace {

using Bit = pbap::VcardSelectorBit;

// These are bits, so one step can carry several: flags of 10 mean an entry that is also the end.
constexpr uint32_t kInfo = 1;
constexpr uint32_t kEnd = 2;
constexpr uint32_t kEntry = 8;
// Escaped name in a listing line: header, line and footer stay within one piece.
constexpr std::size_t kListedNameMax = 300;

bool has(const VcardRequest& request, Bit bit) {
    return std::find(request.filter.begin(), request.filter.end(), bit) != request.filter.end();
}

const char* callKind(int storage) {
    switch (storage) {
        case kStoreReceived:
            return "RECEIVED:";
        case kStoreDialled:
            return "DIALED:";
        case kStoreMissed:
            return "MISSED:";
        default:
            return "";
    }
}

}  // namespace

std::string stripTimestamp(const std::string& text) {
    std::string out;
    bool comma = false;
    for (char c : text) {
        if (c == ':' || c == '/') {
            continue;
        }
        // Only the first comma becomes the T; a later one is copied as it is.
        if (c == ',' && !comma) {
            comma = true;
            out += 'T';
            continue;
        }
        out += c;
    }
    return out;
}

std::string pbVcard(const PbStep& step, const VcardRequest& request) {
    if ((step.flags & kEntry) == 0) {
        return "";
    }
    bool v30 = request.format == pbap::VcardFormat::f30;
    std::string out = "BEGIN:VCARD\r\n";
    if (has(request, Bit::ver)) {
        out += std::string("VERSION:") + (v30 ? "3.0" : "2.1") + "\r\n";
    }
    if (has(request, Bit::fName) && v30) {
        out += "FN:" + step.name + "\r\n";
    }
    if (has(request, Bit::name)) {
        out += "N:" + step.name + "\r\n";
    }
    if (has(request, Bit::tel)) {
        out += "TEL;WORK;CELL:" + step.number + "\r\n";
    }
    if (has(request, Bit::timrstamp)) {
        // A missed call in 3.0 gives "X-IRMC-CALL-DATETIME;TYPE=MISSED:20170503T123045"; 2.1
        // leaves out "TYPE=".
        out += std::string("X-IRMC-CALL-DATETIME;") + (v30 ? "TYPE=" : "") + callKind(step.storage) +
               stripTimestamp(step.date) + "\r\n";
    }
    out += "END:VCARD\r\n";
    return out;
}

std::string pbListing(const PbStep& step) {
    std::string out;
    if ((step.flags & kInfo) != 0) {
        out +=
            "<?xml version=\"1.0\"?>\r\n"
            "<!DOCTYPE vcard-listing SYSTEM \"vcard-listing.dtd\">\r\n"
            "<vCard-listing version=\"1.0\">\r\n";
    }
    if ((step.flags & kEntry) != 0) {
        // Entries of the call histories are listed by number, those of the phonebook by name.
        const std::string& name = step.storage == kStorePhonebook ? step.name : step.number;
        // Index 12 becomes "12.vcf", the name a client sends back to pull that single entry.
        out += "<card handle =\"" + std::to_string(step.index) + ".vcf\" name = \"" +
               encodeXml(name, kListedNameMax) + "\"/>\r\n";
    }
    if ((step.flags & kEnd) != 0) {
        out += "</vCard-listing>\r\n";
    }
    return out;
}

std::string pbEntryText(pbap::OperId operation, const PbStep& step, const VcardRequest& phonebook,
                        const VcardRequest& single) {
    std::string out;
    switch (operation) {
        case pbap::OperId::pullPhonebook:
            out = pbVcard(step, phonebook);
            break;
        case pbap::OperId::pullVcardListing:
            out = pbListing(step);
            break;
        case pbap::OperId::pullVcardEntry:
            out = pbVcard(step, single);
            break;
        // Other operations give an empty text, for which the caller posts no data event.
        default:
            break;
    }
    if (out.size() > kPbPieceMax) {
        out.resize(kPbPieceMax);
    }
    return out;
}

int pbStorageOf(const std::string& name) {
    // Matches anywhere in the name, and the first hit wins: "telecom/ich.vcf" gives 3,
    // "telecom/cch.vcf" gives 8, and a name with both "pb" and "ich" is the phonebook.
    if (name.find("pb") != std::string::npos) {
        return kStorePhonebook;
    }
    if (name.find("ich") != std::string::npos) {
        return kStoreReceived;
    }
    if (name.find("och") != std::string::npos) {
        return kStoreDialled;
    }
    if (name.find("mch") != std::string::npos) {
        return kStoreMissed;
    }
    return kStoreNone;
}

}  // namespace nad
