/*
 * Builds and reads the texts that a message access server exchanges with its client: XML listings
 * and event reports, bMessages going out and a pushed bMessage coming in. An entry may be one part
 * of a long message, so the text builders take a PartLookup and gather the sibling parts through
 * it. listedPart picks the single entry that speaks for a message, and both messageListingEntry
 * and bMessage ask it first, so a long message appears once. The functions share no state; results
 * depend on the arguments, the lookup and the local time zone.
 */
#include "nad/src/MapTexts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/src/XmlText.h"

namespace nad {

namespace {

// These limits cut and do not reject: a number longer than 48 bytes or a pushed text longer than
// 1100 is shortened by after().
constexpr size_t kNumberMax = 48;
constexpr size_t kTextMax = 1100;
constexpr size_t kSizeLimit = 1100;
constexpr size_t kEventSubjectLimit = 30;
// Period texts are compared within their 50-byte fields.
constexpr size_t kPeriodField = 49;

template <size_t N>
std::string field(const char (&text)[N]) {
    // strnlen stops at the end of the array, so a field filled to its last byte without a
    // terminator is still read within its bounds.
    return std::string(text, strnlen(text, N));
}

std::string attribute(const char* name, const std::string& value) {
    // The value goes in as it stands, so callers must pass free text through encodeXml first. The
    // trailing blank separates this attribute from the next one.
    return std::string(name) + "=\"" + value + "\" ";
}

bool has(const map::GetMsgListingParams& params, map::MapParameterFlags flag) {
    return std::find(params.parameterMask.begin(), params.parameterMask.end(), flag) !=
           params.parameterMask.end();
}

std::string addressing(const gsm_smsentry_t& entry) {
    // The number wins and the name only stands in when the number is empty. The result is already
    // encoded, so callers must not encode it again.
    std::string number = field(entry.number);
    return encodeXml(!number.empty() ? number : field(entry.name));
}

// A period text up to its first "+", within its field.
std::string periodBound(const map::TextField& text) {
    std::string value = map::getText(text);
    // The zone offset is dropped because mapDateText writes local time without one:
    // "20240105T080000+0100" becomes "20240105T080000". Without a "+", find gives npos and the
    // whole text stays.
    value = value.substr(0, value.find('+'));
    if (value.size() > kPeriodField) {
        value.resize(kPeriodField);
    }
    return value;
}

bool unread(const gsm_smsentry_t& entry) {
    return (entry.flags & 1u) != 0;
}

bool passesFilters(const gsm_smsentry_t& entry, const map::GetMsgListingParams& params) {
    std::string date = mapDateText(entry.date);
    std::string begin = periodBound(params.filterBegin);
    std::string end = periodBound(params.filterEnd);
    // Comparing as text works because the dates have a fixed width with the largest unit first.
    // Both bounds are inclusive, and an empty one does not filter. A bound without a time sorts
    // before every time of that day: "20240105" as begin lets 20240105T080000 through, but as end
    // it shuts that message out.
    if (!begin.empty() && begin.compare(date) > 0) {
        return false;
    }
    if (!end.empty() && date.compare(end) > 0) {
        return false;
    }
    std::string originator = map::getText(params.filterOriginator);
    // The originator has to equal the stored number or name in full; a part of either does not
    // match.
    if (!originator.empty() && field(entry.number) != originator && field(entry.name) != originator) {
        return false;
    }
    // Filter values other than unread and read let both kinds through.
    if (params.filterReadStatus == map::MapReadStatusFlags::unread && !unread(entry)) {
        return false;
    }
    if (params.filterReadStatus == map::MapReadStatusFlags::read && unread(entry)) {
        return false;
    }
    return true;
}

// The parts of the message from this entry on, each as make(part).
template <class F>
std::string eachPart(const gsm_smsentry_t& entry, const PartLookup& lookup, F make) {
    // A one-part message is its own whole, so it is made without asking the lookup.
    if (entry.ref == 256) {
        return make(entry);
    }
    std::string out;
    // Counting starts at this entry, so earlier parts are left out. A missing part is skipped
    // without a mark: with parts 1 and 3 of 3 present, the result is part 1 directly followed by
    // part 3.
    for (int seq = entry.seq; seq <= entry.parts; ++seq) {
        const gsm_smsentry_t* part = lookup ? lookup(entry, seq) : nullptr;
        if (part != nullptr) {
            out += make(*part);
        }
    }
    return out;
}

// Whether every part of the message is there.
bool complete(const gsm_smsentry_t& entry, const PartLookup& lookup) {
    // Counts from 1 whatever part the entry is, unlike eachPart. A one-part message never enters
    // the loop and is complete; a long one without a lookup is not.
    for (int seq = 1; entry.ref != SMS_NOT_CONCATENATED && seq <= entry.parts; ++seq) {
        if (!lookup || lookup(entry, seq) == nullptr) {
            return false;
        }
    }
    return true;
}

// The characters after marker up to the first end (or the end of data), at most max.
std::string after(const std::string& data, size_t from, const std::string& end, size_t max) {
    // from must not lie beyond the end of data, or the subtraction would wrap and substr would
    // throw. The callers keep to this by passing the position just behind a marker they have
    // found.
    size_t stop = data.find(end, from);
    size_t n = (stop == std::string::npos ? data.size() : stop) - from;
    return data.substr(from, std::min(n, max));
}

std::string numberAt(const std::string& data, size_t tel) {
    return after(data, tel + 4, "\r\n", kNumberMax);
}

}  // namespace

std::string mapHandleText(uint32_t handle) {
    char text[16];
    // Four digits are the minimum, not the limit: 0x1A gives "001A" and 0x12345 gives "12345". The
    // buffer holds the eight digits of the largest handle.
    std::snprintf(text, sizeof(text), "%04X", static_cast<unsigned>(handle));
    return text;
}

bool parseMapHandle(const std::string& text, uint32_t& handle) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
        i += 2;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) != 0; ++i, ++digits) {
        value = value * 16 +
                static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                          ? text[i] - '0'
                                          : std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 10);
        // Checked after each digit, so value is at most 32 bits wide before the next
        // multiplication and cannot overflow its 64 bits. Leading zeros do no harm, as the value
        // is limited and not the digit count.
        if (value > 0xFFFFFFFFull) {
            return false;
        }
    }
    // Blanks or a bare "0x" end here. handle is written only on success, so a caller's value
    // survives a failed parse.
    if (digits == 0) {
        return false;
    }
    handle = static_cast<uint32_t>(value);
    return true;
}

std::string mapDateText(uint32_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%S", &local);
    return text;
}

std::string mapFullText(const gsm_smsentry_t& entry, const PartLookup& lookup) {
    return eachPart(entry, lookup, [](const gsm_smsentry_t& part) { return field(part.text); });
}

bool listedPart(const gsm_smsentry_t& entry, const PartLookup& lookup) {
    if (entry.seq == 1) {
        return true;
    }
    // A later part may stand for its message only once the entry is flagged partial; until then
    // the message stays unlisted while its first part is missing.
    if (entry.ref == SMS_NOT_CONCATENATED || (entry.flags & SMS_F_PARTIAL) == 0) {
        return false;
    }
    // Any earlier part that is present takes precedence. With parts 2 and 3 of 3 stored, part 2 is
    // listed and part 3 finds it and steps back.
    for (int seq = 1; seq < entry.seq; ++seq) {
        if (lookup && lookup(entry, seq) != nullptr) {
            return false;
        }
    }
    return true;
}

std::string folderListingHeader() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\r\n"
           "<folder-listing version=\"1.0\">\r\n";
}

std::string folderListingEntry(const std::string& name) {
    return "<folder name = \"" + encodeXml(name) + "\"/>\r\n";
}

std::string folderListingEnd() {
    return "</folder-listing>\r\n";
}

std::string messageListingHeader() {
    return "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\r\n"
           "<MAP-msg-listing version=\"1.0\">\r\n";
}

std::string messageListingEnd() {
    return "</MAP-msg-listing>";
}

std::string messageListingEntry(const gsm_smsentry_t& entry, const MessageListingRequest& request,
                                const PartLookup& lookup) {
    const map::GetMsgListingParams& p = request.params;
    // An empty result lets the caller append the return value for each entry without testing it.
    if (!listedPart(entry, lookup) || !passesFilters(entry, p)) {
        return "";
    }
    using F = map::MapParameterFlags;
    std::string full = mapFullText(entry, lookup);
    std::string name = encodeXml(field(entry.name));
    // The handle is written whatever the parameter mask says, since the client needs it to name
    // the message later; parseMapHandle reads this form back.
    std::string out = "<msg " + attribute("handle", mapHandleText(entry.uid));
    if (has(p, F::subject)) {
        out += attribute("subject", encodeXml(full, p.subjectLen));
    }
    if (has(p, F::dateTime)) {
        out += attribute("datetime", mapDateText(entry.date));
    }
    if (has(p, F::senderName)) {
        // An entry stores only the other party, who is the recipient in a sent folder and the
        // sender elsewhere. The attribute for the opposite role is still written when asked for,
        // but empty.
        out += attribute("sender_name", request.sentFolder ? "" : name);
    }
    if (has(p, F::senderAddr)) {
        out += attribute("sender_addressing", request.sentFolder ? "" : addressing(entry));
    }
    if (has(p, F::recipientName)) {
        out += attribute("recipient_name", request.sentFolder ? name : "");
    }
    if (has(p, F::recipientAddr)) {
        out += attribute("recipient_addressing", request.sentFolder ? addressing(entry) : "");
    }
    if (has(p, F::type)) {
        out += attribute("type", "SMS_GSM");
    }
    if (has(p, F::size)) {
        // The size is that of the encoded text under the 1100 limit, not of the stored characters.
        out += attribute("size", std::to_string(encodeXml(full, kSizeLimit).size()));
    }
    if (has(p, F::receptionsStatus)) {
        out += attribute("reception_status", complete(entry, lookup) ? "complete" : "fractioned");
    }
    if (has(p, F::attachSize)) {
        out += attribute("attachment_size", "0");
    }
    if (has(p, F::text)) {
        out += attribute("text", "yes");
    }
    if (has(p, F::priority)) {
        out += attribute("priority", "no");
    }
    if (has(p, F::read)) {
        out += attribute("read", unread(entry) ? "no" : "yes");
    }
    if (has(p, F::sent)) {
        out += attribute("sent", "no");
    }
    if (has(p, F::protect)) {
        out += attribute("protected", "no");
    }
    return out + "/>\r\n";
}

std::string bMessage(const gsm_smsentry_t& entry, map::CharsetFlags charset, const std::string& currentFolder,
                     const PartLookup& lookup) {
    if (!listedPart(entry, lookup)) {
        return "BEGIN:BMSG\r\nEND:BMSG";
    }
    std::string body;
    // UTF-8 joins the texts of all parts in one MSG block, while native gives each part's PDU a
    // block of its own.
    if (charset == map::CharsetFlags::utf8) {
        body = "BEGIN:MSG\r\n" + mapFullText(entry, lookup) + "\r\nEND:MSG\r\n";
    } else {
        body = eachPart(entry, lookup, [](const gsm_smsentry_t& part) {
            return "BEGIN:MSG\r\n" + field(part.pdu) + "END:MSG\r\n";
        });
    }
    std::string out = "BEGIN:BMSG\r\nVERSION:1.0\r\n";
    out += std::string("STATUS:") + (unread(entry) ? "UNREAD" : "READ") + "\r\n";
    out += "TYPE:SMS_GSM\r\n";
    out += "FOLDER:telecom/msg/" + currentFolder + "\r\n";
    out += "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" + field(entry.name) + "\r\nTEL:" + field(entry.number) +
           "\r\nEND:VCARD\r\n";
    out += "BEGIN:BENV\r\nBEGIN:BBODY\r\n";
    out += std::string("ENCODING:") + (charset == map::CharsetFlags::utf8 ? "UTF-8" : "NATIVE") + "\r\n";
    // LENGTH includes the BEGIN:MSG and END:MSG lines: the UTF-8 text "Hi" counts 11 + 2 + 11 =
    // 24. The body is therefore built before the header.
    out += "LENGTH:" + std::to_string(body.size()) + "\r\n";
    out += body;
    out += "END:BBODY\r\nEND:BENV\r\nEND:BMSG";
    return out;
}

PushedMessage readPushedMessage(const std::string& raw, bool outbox) {
    // The data are read as one zero-terminated text.
    std::string data = raw.substr(0, raw.find('\0'));
    PushedMessage out;
    const std::string begin = "BEGIN:MSG\r\n";
    size_t msg = data.find(begin);
    bool hasText = msg != std::string::npos;
    if (hasText) {
        out.text = after(data, msg + begin.size(), "\r\nEND:MSG\r\n", kTextMax);
    }
    // Outside the outbox there is exactly one number, the first TEL in the data, or an empty
    // string when there is none.
    if (!outbox) {
        size_t tel = data.find("TEL:");
        out.numbers.push_back(tel != std::string::npos ? numberAt(data, tel) : std::string());
        return out;
    }
    size_t from = 0;
    while (true) {
        size_t card = data.find("BEGIN:VCARD", from);
        if (card == std::string::npos) {
            break;
        }
        size_t tel = data.find("TEL:", card);
        if (tel == std::string::npos) {
            break;
        }
        // Without a MSG block the list stays empty, so an outbox push with nothing to send names
        // no recipients.
        if (hasText) {
            out.numbers.push_back(numberAt(data, tel));
        }
        // Going on from the number just read makes each round start further along, which ends the
        // loop. A vCard without TEL takes the number of the next one, and that next card is then
        // passed over.
        from = tel;
    }
    return out;
}

std::string eventReport(int kind, uint32_t handle, const gsm_smsentry_t* entry, const PartLookup& lookup) {
    std::string handleText = mapHandleText(handle);
    std::string event;
    switch (kind) {
        case MA_NEW:
            // A new message is described from its entry, so without one no report is made. The
            // other kinds need the handle at most.
            if (entry != nullptr) {
                event = attribute("type", "NewMessage") + attribute("handle", handleText) +
                        attribute("folder", "telecom/msg/inbox") + attribute("msg_type", "SMS_GSM") +
                        attribute("subject", encodeXml(mapFullText(*entry, lookup), kEventSubjectLimit)) +
                        attribute("datetime", mapDateText(entry->date)) +
                        attribute("sender_name", encodeXml(field(entry->name))) + attribute("priority", "no");
            }
            break;
        case MA_SENT:
            event = attribute("type", "SendingSuccess") + attribute("handle", handleText) +
                    attribute("folder", "telecom/msg/sent") + attribute("msg_type", "SMS_GSM");
            break;
        case MA_SEND_FAILED:
            event = attribute("type", "SendingFailure") + attribute("handle", handleText) +
                    attribute("folder", "telecom/msg/outbox") + attribute("msg_type", "SMS_GSM");
            break;
        case MA_MEMFULL:
            event = attribute("type", "MemoryFull");
            break;
        case MA_MEMAVAIL:
            event = attribute("type", "MemoryAvailable");
            break;
        case MA_DELETED:
            event = attribute("type", "MessageDeleted") + attribute("handle", handleText) +
                    attribute("folder", "telecom/msg/inbox") + attribute("msg_type", "SMS_GSM");
            break;
        case MA_TO_INBOX:
            event = attribute("type", "MessageShift") + attribute("handle", handleText) +
                    attribute("folder", "telecom/msg/inbox") + attribute("old_folder", "telecom/msg/outbox") +
                    attribute("msg_type", "SMS_GSM");
            break;
        default:
            break;
    }
    // Reached with an empty event for unknown kinds and for a new message without its entry; the
    // caller gets an empty text and not an empty envelope.
    if (event.empty()) {
        return "";
    }
    return "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\r\n<MAP-event-report "
           "version=\"1.1\"><event " +
           event + "/></MAP-event-report>";
}

}  // namespace nad
