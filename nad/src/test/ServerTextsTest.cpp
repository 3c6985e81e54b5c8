// Texts of the phonebook and message servers: every XML piece is parsed with pugixml, every
// vCard split by a strict line splitter; escaping, limits, filters and push reading.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/src/MapTexts.h"
#include "nad/src/PbapTexts.h"
#include "nad/src/XmlText.h"

namespace {

using Bit = pbap::VcardSelectorBit;

// Lines of a vCard; each must end in CR LF, contain no bare CR or LF, and the card must be
// framed by BEGIN:VCARD and END:VCARD. Fails the test otherwise.
std::vector<std::string> vcardLines(const std::string& text) {
    // The checks here are EXPECT, not ASSERT: gtest's ASSERT macros need a function returning
    // void, and this one returns the lines. After a failed check the code therefore runs on and
    // has to guard itself.
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\r\n", from);
        EXPECT_NE(end, std::string::npos) << "unterminated line in " << text;
        // Without this break an unterminated last line would never end the loop: npos + 2 wraps
        // around to 1, and the search would start again near the front.
        if (end == std::string::npos) {
            break;
        }
        std::string line = text.substr(from, end - from);
        // The cut is at the first CR LF, so a CR or LF still inside the line stands alone, which a
        // strict vCard reader would not accept.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        lines.push_back(line);
        from = end + 2;
    }
    EXPECT_FALSE(lines.empty());
    // EXPECT_FALSE above does not stop the function, and front() or back() of an empty vector is
    // undefined.
    if (!lines.empty()) {
        EXPECT_EQ(lines.front(), "BEGIN:VCARD");
        EXPECT_EQ(lines.back(), "END:VCARD");
    }
    return lines;
}

// Parses a piece and fails the running test if it is not well-formed; a text without any element
// fails too. Nodes and attributes taken from the result point into the document, so callers keep
// it in a named variable for as long as they read them. The xml text may be a temporary, since
// load_buffer works on a copy.
pugi::xml_document parsed(const std::string& xml) {
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size());
    EXPECT_TRUE(result) << result.description() << "\n" << xml;
    return doc;
}

// One step that carries an entry and neither header nor footer; tests add PB_INFO or PB_END to the
// flags where they need them. The date is the same for each entry, so the call stamps expected
// below all read 20170503T123045.
nad::PbStep entryStep(int storage, const std::string& name, const std::string& number, int index) {
    nad::PbStep step;
    step.flags = PB_ENTRY;
    step.storage = storage;
    step.name = name;
    step.number = number;
    step.index = index;
    step.date = "2017/05/03,12:30:45";
    return step;
}

TEST(PbapTexts, VcardLinesByFilterAndFormat) {
    nad::VcardRequest v21{{Bit::ver, Bit::name, Bit::tel}, pbap::VcardFormat::f21};
    auto lines = vcardLines(nad::pbVcard(entryStep(nad::kStorePhonebook, "Anna", "0171 234", 1), v21));
    EXPECT_EQ(lines, (std::vector<std::string>{"BEGIN:VCARD", "VERSION:2.1", "N:Anna",
                                               "TEL;WORK;CELL:0171 234", "END:VCARD"}));

    // The bits choose the lines and the format the VERSION value: adding fName puts FN before N,
    // and the TEL line stays as in 2.1.
    nad::VcardRequest v30{{Bit::ver, Bit::fName, Bit::name, Bit::tel}, pbap::VcardFormat::f30};
    lines = vcardLines(nad::pbVcard(entryStep(nad::kStorePhonebook, "Anna", "0171 234", 1), v30));
    EXPECT_EQ(lines, (std::vector<std::string>{"BEGIN:VCARD", "VERSION:3.0", "FN:Anna", "N:Anna",
                                               "TEL;WORK;CELL:0171 234", "END:VCARD"}));

    // The storage picks the call word in the stamp and the format how it is written: a missed call
    // is TYPE=MISSED in 3.0 and a bare MISSED in 2.1.
    const struct {
        int storage;
        pbap::VcardFormat format;
        const char* line;
    } stamps[] = {
        {nad::kStoreMissed, pbap::VcardFormat::f30, "X-IRMC-CALL-DATETIME;TYPE=MISSED:20170503T123045"},
        {nad::kStoreMissed, pbap::VcardFormat::f21, "X-IRMC-CALL-DATETIME;MISSED:20170503T123045"},
        {nad::kStoreReceived, pbap::VcardFormat::f21, "X-IRMC-CALL-DATETIME;RECEIVED:20170503T123045"},
        {nad::kStoreDialled, pbap::VcardFormat::f21, "X-IRMC-CALL-DATETIME;DIALED:20170503T123045"},
        {nad::kStorePhonebook, pbap::VcardFormat::f21, "X-IRMC-CALL-DATETIME;20170503T123045"},
    };
    for (const auto& s : stamps) {
        // With the time stamp as its single bit the filter drops even VERSION, so the card is
        // three lines: BEGIN, the stamp, END. The size is an ASSERT because the next check reads
        // lines[1].
        lines = vcardLines(nad::pbVcard(entryStep(s.storage, "A", "1", 1), {{Bit::timrstamp}, s.format}));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], s.line);
    }
    // An empty filter gives the frame only; a step without an entry gives nothing.
    EXPECT_EQ(nad::pbVcard(entryStep(0, "A", "1", 1), {}), "BEGIN:VCARD\r\nEND:VCARD\r\n");
    // Header information without PB_ENTRY has no card to write, whatever the filter asks for.
    nad::PbStep info;
    info.flags = PB_INFO;
    EXPECT_EQ(nad::pbVcard(info, v21), "");
    // Slashes and colons go and the first comma becomes T; a later comma stays, as in the ",9"
    // below. Text without separators comes back unchanged.
    EXPECT_EQ(nad::stripTimestamp("20170503"), "20170503");
    EXPECT_EQ(nad::stripTimestamp("2017/05/03,12:30:45,9"), "20170503T123045,9");
}

TEST(PbapTexts, ListingIsWellFormedWithEscapedNames) {
    // The listing is built as the steps arrive: PB_INFO gives the opening, each PB_ENTRY a card,
    // PB_END the closing. Only the joined text is a document, so it is parsed once at the end.
    nad::PbStep head;
    head.flags = PB_INFO;
    std::string xml = nad::pbListing(head);
    xml += nad::pbListing(entryStep(nad::kStorePhonebook, "Tom & \"Jerry\" <x>", "1", 1));
    // A hundred ampersands would be 500 bytes once escaped. This name is not compared below; the
    // entry is here to show that a long name leaves the XML well-formed and costs no card.
    xml += nad::pbListing(entryStep(nad::kStorePhonebook, std::string(100, '&'), "2", 2));
    nad::PbStep last = entryStep(nad::kStorePhonebook, "Ann", "3", 3);
    last.flags = PB_ENTRY | PB_END;
    xml += nad::pbListing(last);
    auto doc = parsed(xml);
    auto cards = doc.child("vCard-listing").children("card");
    std::vector<std::string> names, handles;
    for (const auto& card : cards) {
        names.push_back(card.attribute("name").value());
        handles.push_back(card.attribute("handle").value());
    }
    ASSERT_EQ(names.size(), 3u);
    // The parser undoes the escaping, so the name must come back exactly as it was given.
    EXPECT_EQ(names[0], "Tom & \"Jerry\" <x>");
    EXPECT_EQ(names[2], "Ann");
    EXPECT_EQ(handles, (std::vector<std::string>{"1.vcf", "2.vcf", "3.vcf"}));

    // Call histories list the number; header and footer alone are a valid empty listing.
    nad::PbStep both;
    both.flags = PB_INFO | PB_END;
    // The result is dropped on purpose: the check is the EXPECT inside parsed().
    parsed(nad::pbListing(both));
    EXPECT_NE(nad::pbListing(entryStep(nad::kStoreDialled, "x", "+4930", 4)).find("name = \"+4930\""),
              std::string::npos);
    // One step's piece stays within its bound, and still parses.
    nad::PbStep whole = entryStep(nad::kStorePhonebook, std::string(100, '<'), "1", 1);
    // All three flags put header, card and footer into one piece, with a name that grows from 100
    // to 400 bytes when escaped.
    whole.flags = PB_INFO | PB_ENTRY | PB_END;
    std::string piece = nad::pbEntryText(pbap::OperId::pullVcardListing, whole, {}, {});
    EXPECT_LE(piece.size(), nad::kPbPieceMax);
    // Staying within the bound is not enough: a piece cut in the middle of an entity or before its
    // closing tag would fail here.
    parsed(piece);
}

TEST(PbapTexts, StorageFromFolderOrName) {
    const std::vector<std::pair<const char*, int>> table = {
        {"SIM1/telecom/pb.vcf", 0},
        {"SIM1\\telecom\\pb", 0},
        {"telecom/ich.vcf", 3},
        {"telecom/och", 5},
        {"telecom/mch", 4},
        {"telecom/cch", 8},
        {"", 8},
    };
    // The last part of the path decides, after a slash or a backslash and with or without .vcf. An
    // empty name gives the same storage as cch, 8.
    for (const auto& row : table) {
        EXPECT_EQ(nad::pbStorageOf(row.first), row.second) << row.first;
    }
}

TEST(XmlText, EscapesAndLimitsWholeCharacters) {
    // The limit counts bytes after escaping: "a" and "&amp;" make 6, so at 5 the ampersand is left
    // out. Output stops there; the "b" that would still fit is not taken.
    EXPECT_EQ(nad::encodeXml("a&b", 5), "a");
    EXPECT_EQ(nad::encodeXml("a&b", 6), "a&amp;");
    EXPECT_EQ(nad::encodeXml("<'\">"), "&lt;&apos;&quot;&gt;");
    // A three-byte character that would pass the limit by one byte is left out whole.
    EXPECT_EQ(nad::encodeXml("ab\xE2\x82\xAC", 4), "ab");
    // Two letters and the three-byte character make exactly 5, so the limit itself is still
    // allowed.
    EXPECT_EQ(nad::encodeXml("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
    // A limit of 0 means no limit, not an empty result.
    EXPECT_EQ(nad::encodeXml("x", 0), "x");
}

// A message in one part (parts and seq are 1) with a fixed PDU text. Tests that need a long
// message change ref, parts and seq afterwards.
gsm_smsentry_t smsEntry(uint32_t uid, const char* number, const char* name, const char* text, uint32_t date,
                        bool unread) {
    gsm_smsentry_t e;
    // Fields not set below must be zero: the comparisons read the texts as C strings, and a stray
    // flag could change how the entry is listed.
    std::memset(&e, 0, sizeof(e));
    std::snprintf(e.number, sizeof(e.number), "%s", number);
    std::snprintf(e.name, sizeof(e.name), "%s", name);
    std::snprintf(e.text, sizeof(e.text), "%s", text);
    std::snprintf(e.pdu, sizeof(e.pdu), "%s", "0791AB\r\n");
    e.uid = uid;
    e.date = date;
    e.ref = 256;
    e.parts = 1;
    e.seq = 1;
    e.flags = unread ? 1 : 0;
    return e;
}

map::GetMsgListingParams allAttributes() {
    map::GetMsgListingParams p;
    // Sets each single bit from 1 to 16384, fifteen in all, so that a listing entry carries every
    // attribute a mask of these bits can ask for.
    for (uint32_t bit = 1; bit <= 16384; bit <<= 1) {
        p.parameterMask.push_back(static_cast<map::MapParameterFlags>(bit));
    }
    p.maxListCount = 10;
    return p;
}

TEST(MapTexts, HandlesAreHexBothWays) {
    // Upper-case hex, padded to at least four digits: 26 is 1A and becomes 001A, while a large
    // handle takes the eight digits it needs.
    EXPECT_EQ(nad::mapHandleText(5), "0005");
    EXPECT_EQ(nad::mapHandleText(26), "001A");
    EXPECT_EQ(nad::mapHandleText(4294967295u), "FFFFFFFF");
    uint32_t h = 0;
    // Leading space, the 0x prefix and lower case are accepted, and so is text after the digits,
    // as the next case shows.
    EXPECT_TRUE(nad::parseMapHandle(" 0x001a", h));
    EXPECT_EQ(h, 26u);
    EXPECT_TRUE(nad::parseMapHandle("FFFFFFFFzz", h));
    EXPECT_EQ(h, 4294967295u);
    // Refused: no digit at all, a prefix without digits, nine digits (1FFFFFFFF does not fit in 32
    // bits), and a sign.
    for (const char* bad : {"", "zz", "0x", "1FFFFFFFF", "-1"}) {
        EXPECT_FALSE(nad::parseMapHandle(bad, h)) << bad;
    }
}

// A long message is read by the parts of its own sender; one that stands without its missing parts
// is listed by its first part present, as fractioned.
TEST(MapTexts, LongMessagesByTheirOwnParts) {
    gsm_smsentry_t first = smsEntry(0x10, "+4930", "", "one ", 1500000000, true);
    first.ref = 7;
    first.parts = 3;
    first.seq = 1;
    // The copy keeps sender, reference 7 and the count of three parts. Part 3 is never made, so
    // this message stays incomplete throughout the test.
    gsm_smsentry_t second = first;
    second.uid = 0x11;
    second.seq = 2;
    std::snprintf(second.text, sizeof(second.text), "%s", "two");
    gsm_smsentry_t other = second;  // another sender's part with the same reference
    std::snprintf(other.number, sizeof(other.number), "%s", "+4940");
    std::snprintf(other.text, sizeof(other.text), "%s", "xxx");
    // The foreign part comes first, so a lookup that ignored the sender would find it before the
    // right one and the text would read "one xxx".
    std::vector<const gsm_smsentry_t*> store{&other, &first, &second};
    // The store is captured by reference: replacing its contents further down changes what this
    // same lookup finds.
    nad::PartLookup lookup = [&store](const gsm_smsentry_t& of, int seq) -> const gsm_smsentry_t* {
        for (const gsm_smsentry_t* e : store) {
            if (e->seq == seq && e->ref == of.ref && std::strcmp(e->number, of.number) == 0) {
                return e;
            }
        }
        return nullptr;
    };
    // Joining begins at part 1 and takes the parts that are found; the missing third adds nothing.
    EXPECT_EQ(nad::mapFullText(first, lookup), "one two");
    nad::MessageListingRequest request{allAttributes(), false};
    auto listedDoc = parsed(nad::messageListingEntry(first, request, lookup));
    auto listed = listedDoc.child("msg");
    EXPECT_STREQ(listed.attribute("reception_status").value(), "fractioned");

    // Part 1 never came: the message stands from its second part once it is no longer waited for.
    store = {&second};
    // Without the partial flag a later part gives no element of its own, even when part 1 is
    // absent.
    EXPECT_EQ(nad::messageListingEntry(second, request, lookup), "");
    // With the flag set, the part itself stands for the message: handle 0011 and subject "two" are
    // its own.
    second.flags |= SMS_F_PARTIAL;
    auto partialDoc = parsed(nad::messageListingEntry(second, request, lookup));
    auto partial = partialDoc.child("msg");
    EXPECT_STREQ(partial.attribute("handle").value(), "0011");
    EXPECT_STREQ(partial.attribute("subject").value(), "two");
    EXPECT_STREQ(partial.attribute("reception_status").value(), "fractioned");
}

TEST(MapTexts, ListingsAndReportsAreWellFormed) {
    gsm_smsentry_t e = smsEntry(0x1A, "+4930", "O'Neil & <Co>", "Hi \"you\" & me", 1500000000, true);
    nad::MessageListingRequest request{allAttributes(), false};
    std::string xml = nad::messageListingHeader() + nad::messageListingEntry(e, request, nullptr) +
                      nad::messageListingEnd();
    auto doc = parsed(xml);
    auto msg = doc.child("MAP-msg-listing").child("msg");
    EXPECT_STREQ(msg.attribute("handle").value(), "001A");
    EXPECT_STREQ(msg.attribute("subject").value(), "Hi \"you\" & me");
    EXPECT_STREQ(msg.attribute("sender_name").value(), "O'Neil & <Co>");
    EXPECT_STREQ(msg.attribute("sender_addressing").value(), "+4930");
    // pugixml returns an empty string for an attribute that is not there, so this holds whether
    // the name is left out or written empty.
    EXPECT_STREQ(msg.attribute("recipient_name").value(), "");
    EXPECT_STREQ(msg.attribute("read").value(), "no");
    // The size is that of the escaped text: 13 characters here, plus 5 for each of the two quotes
    // and 4 for the ampersand, make 27.
    EXPECT_STREQ(msg.attribute("size").value(), std::to_string(nad::encodeXml(e.text).size()).c_str());
    // The expected text comes from the same function, so this checks which time is listed, not how
    // it is written.
    EXPECT_EQ(std::string(msg.attribute("datetime").value()), nad::mapDateText(1500000000));

    // In sent folders the names move to the recipient side.
    request.sentFolder = true;
    auto sentDoc = parsed(nad::messageListingEntry(e, request, nullptr));
    auto sent = sentDoc.child("msg");
    EXPECT_STREQ(sent.attribute("recipient_name").value(), "O'Neil & <Co>");
    EXPECT_STREQ(sent.attribute("sender_name").value(), "");

    // A second part gives no element; an empty mask gives the handle alone.
    gsm_smsentry_t second = e;
    second.seq = 2;
    EXPECT_EQ(nad::messageListingEntry(second, request, nullptr), "");
    nad::MessageListingRequest bare{};
    EXPECT_EQ(nad::messageListingEntry(e, bare, nullptr), "<msg handle=\"001A\" />\r\n");

    std::string folders = nad::folderListingHeader() + nad::folderListingEntry("inbox") +
                          nad::folderListingEntry("sent") + nad::folderListingEnd();
    auto folderDoc = parsed(folders);
    auto folderNodes = folderDoc.child("folder-listing").children("folder");
    EXPECT_EQ(std::distance(folderNodes.begin(), folderNodes.end()), 2);

    // Each kind gets the entry, although some concern the memory and not a message; each must give
    // a complete document with an event element.
    for (int kind : {MA_NEW, MA_SENT, MA_SEND_FAILED, MA_MEMFULL, MA_MEMAVAIL, MA_DELETED, MA_TO_INBOX}) {
        std::string report = nad::eventReport(kind, 0x1A, &e, nullptr);
        auto reportDoc = parsed(report);
        EXPECT_TRUE(reportDoc.child("MAP-event-report").child("event")) << report;
    }
    auto freshDoc = parsed(nad::eventReport(MA_NEW, 0x1A, &e, nullptr));
    auto fresh = freshDoc.child("MAP-event-report").child("event");
    EXPECT_STREQ(fresh.attribute("type").value(), "NewMessage");
    EXPECT_STREQ(fresh.attribute("handle").value(), "001A");
    // A new message whose entry cannot be supplied gives no report at all, not one with empty
    // fields.
    EXPECT_EQ(nad::eventReport(MA_NEW, 0x1A, nullptr, nullptr), "");
}

TEST(MapTexts, FiltersPeriodOriginatorAndReadStatus) {
    gsm_smsentry_t e = smsEntry(1, "+4930", "Ann", "x", 1500000000, false);
    // The period rows are built from this text, so they fit the message in whatever time zone the
    // test runs.
    std::string date = nad::mapDateText(1500000000);
    // One filter setting each, with the other filters empty. A begin equal to the message's own
    // time still lists it, also with a zone offset appended; the last second of its day as begin,
    // or midnight as end, leaves it out. The originator may match the name or the number. The
    // 127-character rows put very long texts through the comparison.
    struct Row {
        std::string begin, end, originator;
        map::MapReadStatusFlags read;
        bool listed;
    } table[] = {
        {"", "", "", map::MapReadStatusFlags::none, true},
        {date + "+0100", "", "", map::MapReadStatusFlags::none, true},
        {date.substr(0, 8) + "T235959", "", "", map::MapReadStatusFlags::none, false},
        {"", date.substr(0, 8) + "T000000", "", map::MapReadStatusFlags::none, false},
        {"", "", "Ann", map::MapReadStatusFlags::none, true},
        {"", "", "+4930", map::MapReadStatusFlags::none, true},
        {"", "", "Bob", map::MapReadStatusFlags::none, false},
        {"", "", "", map::MapReadStatusFlags::unread, false},
        {"", "", "", map::MapReadStatusFlags::read, true},
        {std::string(127, '9'), "", "", map::MapReadStatusFlags::none, false},
        {std::string(127, '1'), std::string(127, '9'), "", map::MapReadStatusFlags::none, true},
    };
    for (const auto& row : table) {
        // A new request for each row, so no filter carries over. Its mask is empty, but a listed
        // message still gives its handle, so an empty text means filtered out.
        nad::MessageListingRequest request{};
        map::setText(request.params.filterBegin, row.begin);
        map::setText(request.params.filterEnd, row.end);
        map::setText(request.params.filterOriginator, row.originator);
        request.params.filterReadStatus = row.read;
        EXPECT_EQ(!nad::messageListingEntry(e, request, nullptr).empty(), row.listed)
            << row.begin << "|" << row.end << "|" << row.originator;
    }
}

TEST(MapTexts, BMessageAndPushReading) {
    gsm_smsentry_t e = smsEntry(7, "+4930", "Ann", "Hello", 1500000000, false);
    std::string utf8 = nad::bMessage(e, map::CharsetFlags::utf8, "inbox", nullptr);
    EXPECT_NE(utf8.find("STATUS:READ\r\n"), std::string::npos);
    EXPECT_NE(utf8.find("FOLDER:telecom/msg/inbox\r\n"), std::string::npos);
    // LENGTH covers the frame lines as well: 11 bytes for BEGIN:MSG, 7 for Hello and 9 for
    // END:MSG, each with its CR LF, make 27.
    EXPECT_NE(utf8.find("LENGTH:27\r\nBEGIN:MSG\r\nHello\r\nEND:MSG\r\nEND:BBODY"), std::string::npos)
        << utf8;
    std::string native = nad::bMessage(e, map::CharsetFlags::native, "inbox", nullptr);
    // The native form carries the PDU text, which already ends in CR LF; no second one is added,
    // so the sum is 11 + 8 + 9 = 28.
    EXPECT_NE(native.find("LENGTH:28\r\nBEGIN:MSG\r\n0791AB\r\nEND:MSG\r\n"), std::string::npos) << native;
    EXPECT_EQ(native.substr(native.size() - 8), "END:BMSG");

    // Two cards, the first with a 60-digit number: it is cut to 48 digits, and the flag decides
    // whether the second card's number is read too.
    std::string push =
        "BEGIN:BMSG\r\nBEGIN:VCARD\r\nTEL:" + std::string(60, '1') +
        "\r\nEND:VCARD\r\nBEGIN:VCARD\r\nTEL:+4930\r\nEND:VCARD\r\nBEGIN:BENV\r\nBEGIN:MSG\r\nHi "
        "there\r\nEND:MSG\r\nEND:BMSG";
    nad::PushedMessage one = nad::readPushedMessage(push, false);
    EXPECT_EQ(one.numbers, std::vector<std::string>{std::string(48, '1')});
    EXPECT_EQ(one.text, "Hi there");
    nad::PushedMessage all = nad::readPushedMessage(push, true);
    EXPECT_EQ(all.numbers, (std::vector<std::string>{std::string(48, '1'), "+4930"}));
    EXPECT_EQ(nad::readPushedMessage("BEGIN:MSG\r\n\r\nEND:MSG\r\n", false).text, "");
    EXPECT_EQ(nad::readPushedMessage("TEL:1\r\n", false).text, "");
    // Without a message text the numbers are dropped as well, so a push never yields recipients
    // with nothing to send.
    EXPECT_TRUE(nad::readPushedMessage("BEGIN:VCARD\r\nTEL:1\r\n", true).numbers.empty()) << "no text";
}

}  // namespace
