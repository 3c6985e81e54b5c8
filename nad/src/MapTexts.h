// The texts of the modem's message access server: folder and message listings (XML),
// bMessages of a pull, the reading of a pushed bMessage and event reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hf/map/MapRecords.h"
#include "hf/map/MapTypes.h"
#include "nad/gsmlib/gsm/gsm_sms.h"

namespace nad {

// Finds the part with a sequence number of the message an entry belongs to (null when missing).
using PartLookup = std::function<const gsm_smsentry_t*(const gsm_smsentry_t& of, int seq)>;

// "%04X" of a handle.
std::string mapHandleText(uint32_t handle);
// A handle text read as hexadecimal (leading blanks and "0x" allowed, up to the first other
// character); false when it has no digit or does not fit 32 bits.
bool parseMapHandle(const std::string& text, uint32_t& handle);
// Local time "%Y%m%dT%H%M%S".
std::string mapDateText(uint32_t seconds);
// The text of the message from this part on (the part's own text for a one-part message).
std::string mapFullText(const gsm_smsentry_t& entry, const PartLookup& lookup);
// Whether the entry stands for its message: a first part, or the first part present of a long
// message that is no longer waited for.
bool listedPart(const gsm_smsentry_t& entry, const PartLookup& lookup);

std::string folderListingHeader();
std::string folderListingEntry(const std::string& name);
std::string folderListingEnd();

// The listing request as the texts read it.
struct MessageListingRequest {
    map::GetMsgListingParams params;
    bool sentFolder = false;  // the current folder is outbox, sent or draft
};
std::string messageListingHeader();
// The element of a first-part entry that passes the filters; empty otherwise.
std::string messageListingEntry(const gsm_smsentry_t& entry, const MessageListingRequest& request,
                                const PartLookup& lookup);
std::string messageListingEnd();

std::string bMessage(const gsm_smsentry_t& entry, map::CharsetFlags charset, const std::string& currentFolder,
                     const PartLookup& lookup);

// A pushed bMessage: the recipients (one, or every vCard's number in the outbox) and the text.
struct PushedMessage {
    std::vector<std::string> numbers;
    std::string text;
};
PushedMessage readPushedMessage(const std::string& data, bool outbox);

// The event report of a store notification; entry is the notified entry for new messages.
std::string eventReport(int kind, uint32_t handle, const gsm_smsentry_t* entry, const PartLookup& lookup);

}  // namespace nad
