// SMS PDU codec: published vectors, validity periods, part counts and encode/decode round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nad/gsmlib/common/byte_reader.h"
#include "nad/gsmlib/gsm/gsm_pdu.h"

namespace {

// Checks the SMS codec in both directions. Hex strings become octets for the decoder, while
// record() fills a send record that compose() turns into the hex of one part. asDeliver() rewrites
// such a submit as the message a receiver would get, so the encoder's output can be fed to the
// decoder. Composing moves the record on, so the parts of a long text come from repeated calls on
// the same record, in order.
std::vector<uint8_t> octets(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Reads up to the first zero unit, so the buffer must be terminated; the cast relies on uc_char_t
// being 16 bits wide.
std::u16string text(const uc_char_t* t) {
    return std::u16string(reinterpret_cast<const char16_t*>(t));
}

struct Decoded {
    int rc, type, coding, ref, parts, seq, cls;
    std::u16string text;
};

Decoded decode(const std::vector<uint8_t>& pdu) {
    Decoded d{};
    // One unit beyond the longest text leaves room for the terminator. The vector starts zeroed,
    // so a refused PDU that writes nothing still gives an empty text.
    std::vector<uc_char_t> buf(SMS_TEXT_MAX + 1);
    d.rc = gsm_SmsGetucText(pdu.data(), pdu.size(), buf.data(), &d.type, &d.coding, &d.ref, &d.parts, &d.seq,
                            &d.cls);
    d.text = text(buf.data());
    return d;
}

// Builds a record ready for its first compose() call. The text must fit rec.text, as nothing here
// limits the copy.
gsm_smssend_t record(const std::string& number, const std::u16string& t, int alphabet, int validity = 5760) {
    gsm_smssend_t rec;
    // The zeros also terminate the text copied below, which gsm_CheckSMSParts needs because it is
    // given no length.
    std::memset(&rec, 0, sizeof(rec));
    rec.validity = validity;
    rec.cls = 255;
    rec.alphabet = static_cast<uint8_t>(alphabet);
    std::snprintf(rec.number, sizeof(rec.number), "%s", number.c_str());
    std::memcpy(rec.text, t.data(), t.size() * 2);
    rec.length = static_cast<uint16_t>(t.size());
    int parts = gsm_CheckSMSParts(rec.text, alphabet);
    // A text of one part keeps total at 0; roundTrip() relies on that. The reference 42 is
    // arbitrary, but roundTrip() expects it back from the decoder.
    if (parts > 1) {
        rec.total = static_cast<uint8_t>(parts);
        rec.next = 1;
        rec.fill = 1;
        rec.ref = 42;
    }
    return rec;
}

// Returns the hex of the record's next part, or an empty string when composing fails. The count
// handed out through tpdu leaves out the service-centre octet: the published submit below has 24
// octets and gives 23.
std::string compose(gsm_smssend_t& rec, int* tpdu = nullptr) {
    char out[SMS_PDU_TEXT_SIZE];
    int n = gsm_ComposePDU_L(&rec, out, sizeof(out));
    if (tpdu != nullptr) {
        *tpdu = n;
    }
    return n > 0 ? std::string(out) : std::string();
}

// The SMS-DELIVER a recipient would get for a composed SMS-SUBMIT (same address and user data).
std::vector<uint8_t> asDeliver(const std::string& submitHex) {
    // The hex ends at the 0x1A that closes the PDU; that character and the line end after it are
    // not hex digits, and std::stoi would throw on them.
    auto s = octets(submitHex.substr(0, submitHex.find('\x1a')));
    std::size_t i = 1;  // after the empty service-centre address
    uint8_t fo = s[i++];
    i++;  // message reference
    // The address length counts digits, two to an octet, with an odd one filling its own octet.
    // Eleven digits take 6 octets, so with i at 3 the address ends before index 11.
    std::size_t addrEnd = i + 2 + (s[i] + 1) / 2;
    std::vector<uint8_t> d;
    d.reserve(s.size() + 16);
    d.push_back(0x00);
    // The low bits change from submit to deliver, and 0x40 is carried over because it announces a
    // header in the user data. A first octet of 0x15 becomes 0x04; without the 0x40 the decoder
    // would take a part's header for text.
    d.push_back(static_cast<uint8_t>(0x04 | (fo & 0x40)));
    for (std::size_t k = i; k < addrEnd; ++k) {
        d.push_back(s[k]);
    }
    i = addrEnd;
    d.push_back(s[i++]);  // protocol identifier
    d.push_back(s[i++]);  // coding scheme
    // Only the relative validity format has a single octet, which is what the composer writes; a
    // deliver has no such field.
    i++;                  // validity period
    // A deliver has a seven-octet timestamp here. Repeated 0x11 reads the same with its digits
    // swapped and is a valid date.
    for (int k = 0; k < 7; ++k) {
        d.push_back(0x11);
    }
    d.insert(d.end(), s.begin() + static_cast<long>(i), s.end());
    return d;
}

TEST(PduTest, PublishedVectors) {
    const std::string deliver = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    auto pdu = octets(deliver);
    char number[SMS_NUMBER_SIZE], name[SMS_NAME_SIZE];
    ASSERT_EQ(gsm_SmsGetSender(pdu.data(), pdu.size(), number, name), 0);
    // Digits are stored in swapped pairs: 72 38 88 09 00 F1 reads 27 83 88 90 00 1, with F as
    // filler. The address type is C8, not 91, so no plus sign is put in front.
    EXPECT_STREQ(number, "27838890001");
    EXPECT_STREQ(name, "");
    Decoded d = decode(pdu);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.text, u"hellohello");
    EXPECT_EQ(d.coding, SMS_CODING_GSM);
    EXPECT_EQ(d.type, SMS_TYPE_MESSAGE);
    EXPECT_EQ(d.ref, SMS_NOT_CONCATENATED);
    EXPECT_EQ(d.parts, 1);
    struct tm tm;
    ASSERT_EQ(SmsGetDate_(pdu.data(), pdu.size(), &tm), 0);
    // The timestamp starts 99 30 92, read as 99-03-29. The year counts from 1900, so 199 means
    // 2099, and the month counts from 0, so March is 2.
    EXPECT_EQ(tm.tm_year, 199);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 15);
    EXPECT_EQ(tm.tm_min, 16);
    EXPECT_EQ(tm.tm_sec, 59);

    auto rec = record("+46708251358", u"hellohello", SMS_ALPHA_GSM, 5760);
    int tpdu = 0;
    EXPECT_EQ(compose(rec, &tpdu), "0015000B916407281553F80000AA0AE8329BFD4697D9EC37\x1a\r\n");
    EXPECT_EQ(tpdu, 23);
    // Seven digits: length 07, type 91, the last octet holds the filler.
    auto seven = record("+1234567", u"hi", SMS_ALPHA_GSM);
    // Six hex digits are skipped: the empty service centre, the first octet and the message
    // reference. The address starts after them.
    EXPECT_EQ(compose(seven).substr(6, 12), "0791214365F7");
    auto national = record("0123", u"hi", SMS_ALPHA_GSM);
    EXPECT_EQ(compose(national).substr(6, 8), "04811032");
}

TEST(PduTest, ValidityPeriods) {
    // Periods are rounded down to what one octet can express, and the steps widen with the range:
    // 5 minutes up to 720, then 30 minutes up to a day, then days, then weeks. So 721 stays at 143
    // until 750 gives 144, and whatever exceeds 63 weeks is held at 255.
    const std::vector<std::pair<int, int>> table = {
        {0, 0},       {9, 0},       {10, 1},       {720, 143},     {721, 143},   {750, 144},
        {1440, 167},  {1441, 167},  {2880, 168},   {5760, 170},    {10080, 173}, {43200, 196},
        {43201, 196}, {60480, 198}, {635040, 255}, {9999999, 255},
    };
    for (const auto& [minutes, octet] : table) {
        EXPECT_EQ(gsm_SmsValidity(minutes), octet) << minutes;
    }
}

TEST(PduTest, AlphabetAndPartCounts) {
    std::u16string euro = u"\u20AC";
    // A single GSM part holds 160 septets, but each of several holds 153, as the header takes the
    // rest; hence 306 is two parts and 307 three. The euro sign costs two septets, so 158 letters
    // plus one just fit. In UCS2 the limits are 70 and 67 units. The 8-bit alphabet gives 0 parts.
    const struct {
        std::u16string text;
        int alphabet;
        int parts;
    } table[] = {
        {std::u16string(160, u'a'), SMS_ALPHA_GSM, 1},
        {std::u16string(161, u'a'), SMS_ALPHA_GSM, 2},
        {std::u16string(306, u'a'), SMS_ALPHA_GSM, 2},
        {std::u16string(307, u'a'), SMS_ALPHA_GSM, 3},
        {std::u16string(158, u'a') + euro, SMS_ALPHA_GSM, 1},
        {std::u16string(159, u'a') + euro, SMS_ALPHA_GSM, 2},
        {std::u16string(70, u'\u0411'), SMS_ALPHA_UCS2, 1},
        {std::u16string(71, u'\u0411'), SMS_ALPHA_UCS2, 2},
        {std::u16string(134, u'\u0411'), SMS_ALPHA_UCS2, 2},
        {std::u16string(135, u'\u0411'), SMS_ALPHA_UCS2, 3},
        {std::u16string(10, u'a'), SMS_ALPHA_8BIT, 0},
    };
    for (const auto& c : table) {
        std::vector<uc_char_t> buf(c.text.begin(), c.text.end());
        buf.push_back(0);
        EXPECT_EQ(gsm_CheckSMSParts(buf.data(), c.alphabet), c.parts) << c.text.size();
    }
    // One character outside the GSM table turns the whole text to UCS2, given as 2. The no-break
    // space still counts as GSM because it is sent as a plain space, and small ç passes where
    // capital Ç does not.
    const struct {
        std::u16string text;
        int alphabet;
    } alpha[] = {
        {u"hello @$_", 0},
        {u"\u00E9\u00E7\u00C5\u0394", 0},
        {u"[]{}~^|\\\u20AC\f", 0},
        {u"\u00A0", 0},
        {u"\u00C7", 2},
        {u"`", 2},
        {u"\u0411", 2},
        {u"\U0001F600", 2},
    };
    for (const auto& c : alpha) {
        std::vector<uc_char_t> buf(c.text.begin(), c.text.end());
        buf.push_back(0);
        EXPECT_EQ(gsm_CheckSMSAlphabet(buf.data()), c.alphabet);
    }
}

// Composes every part of a text, delivers each and joins the decoded texts.
std::u16string roundTrip(const std::u16string& t, int alphabet, int* partsOut = nullptr) {
    auto rec = record("+4915112345", t, alphabet);
    int parts = rec.total > 1 ? rec.total : 1;
    std::u16string joined;
    for (int p = 1; p <= parts; ++p) {
        // Each call composes the part at the record's current position and moves it on, so the
        // loop must make exactly one call per part.
        std::string hex = compose(rec);
        EXPECT_FALSE(hex.empty());
        Decoded d = decode(asDeliver(hex));
        EXPECT_EQ(d.rc, 0);
        // A text of one part carries no concatenation header, so there is no reference or sequence
        // to compare.
        if (parts > 1) {
            EXPECT_EQ(d.ref, 42);
            EXPECT_EQ(d.parts, parts);
            EXPECT_EQ(d.seq, p);
        }
        joined += d.text;
    }
    // The position reaches the length only if the parts together consumed the whole text.
    EXPECT_EQ(rec.pos, rec.length);
    if (partsOut != nullptr) {
        *partsOut = parts;
    }
    return joined;
}

TEST(PduTest, EncodeThenDecodeKeepsTheText) {
    const std::u16string euro = u"\u20AC";
    const std::u16string cases[] = {
        u"hellohello",
        u"Grüße aus Köln: 5€ [Δ] {x} ~ ^ | \\",
        std::u16string(152, u'a') + euro + std::u16string(10, u'b'),  // escape pair at a part end
        std::u16string(200, u'z'),
        std::u16string(460, u'q') + euro + euro,
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roundTrip(c, SMS_ALPHA_GSM), c);
    }
    int parts = 0;
    // The 66 letters leave one unit free in a part of 67, too little for the pair. The first part
    // ends there, and the second takes the pair and the ten letters.
    const std::u16string emoji = std::u16string(66, u'a') + u"\U0001F600" + std::u16string(10, u'b');
    EXPECT_EQ(roundTrip(emoji, SMS_ALPHA_UCS2, &parts), emoji);  // surrogate pair at a part end
    EXPECT_EQ(parts, 2);
    // 140 units split into 67, 67 and 6.
    const std::u16string cyr = std::u16string(140, u'\u0411');
    EXPECT_EQ(roundTrip(cyr, SMS_ALPHA_UCS2, &parts), cyr);
    EXPECT_EQ(parts, 3);
}

TEST(PduTest, EscapePairStaysInOnePart) {
    auto rec = record("+4915112345", std::u16string(152, u'a') + u"\u20AC" + std::u16string(10, u'b'),
                      SMS_ALPHA_GSM);
    // 152 letters, two septets for the euro sign and ten letters make 164, over the 160 of a
    // single part. The first part stops at 152 and leaves its last septet unused, since half an
    // escape pair could not be decoded.
    ASSERT_EQ(rec.total, 2);
    Decoded first = decode(asDeliver(compose(rec)));
    EXPECT_EQ(first.text, std::u16string(152, u'a'));
    Decoded second = decode(asDeliver(compose(rec)));
    EXPECT_EQ(second.text, u"\u20AC" + std::u16string(10, u'b'));
}

TEST(PduTest, NoBreakSpaceIsSentAsSpace) {
    auto rec = record("+4915112345", u"a\u00A0b", SMS_ALPHA_GSM);
    EXPECT_EQ(decode(asDeliver(compose(rec))).text, u"a b");
    // An escape followed by a code without extension decodes to "?".
    EXPECT_EQ(decode(octets("0004038121F300001111111111111102"
                            "9B30"))
                  .text,
              u"?");
}

TEST(PduTest, DecodeThenEncodeReproducesTheUserData) {
    const std::string deliver = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    Decoded d = decode(octets(deliver));
    auto rec = record("27838890001", d.text, SMS_ALPHA_GSM);
    std::string hex = compose(rec);
    // Only the user data can match, from the length 0A onwards: the fields before it differ
    // between a submit and a deliver.
    EXPECT_NE(hex.find("0AE8329BFD4697D9EC37\x1a"), std::string::npos);
}

TEST(PduTest, StatusReports) {
    // fo 06, MR, recipient +46708251358, SCTS, discharge 12-01-13 12:34:56, status.
    const std::string head =
        "000601"
        "0B916407281553F8"
        "11111111111111"
        "21103121436500";
    // The values sit at the edges of the ranges: 1F still counts as delivered, 20 is already
    // pending, and 41 is a failure. The time in the text comes from the second timestamp, not from
    // the run of 11s before it.
    const struct {
        std::string status;
        int type;
        std::u16string text;
    } table[] = {
        {"00", SMS_TYPE_DELIVERED, u"DELIVERED TO +46708251358 ON 12-01-13 12:34:56"},
        {"1F", SMS_TYPE_DELIVERED, u"DELIVERED TO +46708251358 ON 12-01-13 12:34:56"},
        {"20", SMS_TYPE_OTHER, u"PENDING TO +46708251358 ON 12-01-13 12:34:56"},
        {"41", SMS_TYPE_UNDELIVERED, u"UNDELIVERED TO +46708251358 ON 12-01-13 12:34:56"},
    };
    for (const auto& c : table) {
        auto pdu = octets(head + c.status);
        Decoded d = decode(pdu);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.type, c.type) << c.status;
        EXPECT_EQ(d.text, c.text);
        char number[SMS_NUMBER_SIZE], name[SMS_NAME_SIZE];
        ASSERT_EQ(gsm_SmsGetSender(pdu.data(), pdu.size(), number, name), 0);
        // The recipient's address shows up only in the text, so the sender is a fixed name with no
        // number.
        EXPECT_STREQ(name, "REPORT");
        EXPECT_STREQ(number, "");
    }
}

TEST(PduTest, AlphanumericSender) {
    // "Tarnlab" packed as 7 septets in 7 octets, 13 semi-octets, type D0.
    const char* name = "Tarnlab";
    uint8_t packed[7] = {};
    for (int i = 0; i < 7; ++i) {
        int bit = i * 7;
        packed[bit / 8] |= static_cast<uint8_t>(name[i] << (bit % 8));
        // A septet that starts at bit 0 or 1 ends within its octet; a later start spills over. The
        // second letter starts at bit 7, leaving one bit there and six for the next octet.
        if (bit % 8 > 1) {
            packed[bit / 8 + 1] |= static_cast<uint8_t>(name[i] >> (8 - bit % 8));
        }
    }
    // Seven septets are 49 bits, which need 13 semi-octets, and the length field counts those
    // rather than letters.
    std::vector<uint8_t> pdu{0x00, 0x04, 13, 0xD0};
    pdu.insert(pdu.end(), packed, packed + 7);
    auto tail = octets(
        "000011111111111111"
        "00");
    pdu.insert(pdu.end(), tail.begin(), tail.end());
    char number[SMS_NUMBER_SIZE], out[SMS_NAME_SIZE];
    ASSERT_EQ(gsm_SmsGetSender(pdu.data(), pdu.size(), number, out), 0);
    EXPECT_STREQ(out, "Tarnlab");
    EXPECT_STREQ(number, "");
    // The user data length is 0, so no coding is reported even though the coding scheme octet is
    // present.
    EXPECT_EQ(decode(pdu).coding, SMS_CODING_NONE);
}

TEST(PduTest, BadLengthsAreRefusedWithoutOverread) {
    const std::string deliver = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    auto full = octets(deliver);
    for (std::size_t n = 0; n < full.size(); ++n) {
        // Each prefix is copied into a vector of its own length, so a read past the cut leaves the
        // allocation instead of landing in the rest of the message.
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
        EXPECT_EQ(decode(cut).rc, -1) << n;
    }
    // In the first string 11 septets need 10 octets and only 9 follow. In the header case the
    // header takes 10 octets with its length, but ten septets span only 9. The last one does carry
    // its 146 octets, so only the 140-octet limit can refuse it.
    const std::string bad[] = {
        "00040BC87238880900F10000993092516195800BE8329BFD4697D9EC37",            // UDL beyond the data
        "0004FFC87238880900F10000993092516195800AE8329BFD4697D9EC37",            // address of 255 digits
        "0004159172388809001111111111110000993092516195800AE8329BFD4697D9EC37",  // 21 digits
        "FF04",                                                                  // service centre too long
        "00440BC87238880900F10000993092516195800A09E8329BFD4697D9EC37",          // header longer than data
        "00040BC87238880900F100089930925161958092" + std::string(292, '4'),      // UCS2 over 140 octets
    };
    for (const auto& hex : bad) {
        auto pdu = octets(hex);
        EXPECT_EQ(decode(pdu).rc, -1) << hex;
    }
}

TEST(PduTest, EmptySpanIsAnEmptyReaderNotAFailure) {
    byte_reader_t r;
    // A null pointer with length 0 is valid, so taking nothing succeeds. With length 4 the reader
    // is failed from the start, and even taking nothing gives null.
    br_Init(&r, nullptr, 0);
    EXPECT_EQ(br_Left(&r), 0u);
    EXPECT_NE(br_Take(&r, 0), nullptr);
    EXPECT_EQ(br_Take(&r, 1), nullptr);
    br_Init(&r, nullptr, 4);
    EXPECT_EQ(br_Take(&r, 0), nullptr);
    char number[SMS_NUMBER_SIZE], name[SMS_NAME_SIZE];
    EXPECT_EQ(gsm_SmsGetSender(nullptr, 0, number, name), -1);
    struct tm tm;
    EXPECT_EQ(SmsGetDate_(nullptr, 0, &tm), -1);
    EXPECT_EQ(decode({}).rc, -1);
}

}  // namespace
