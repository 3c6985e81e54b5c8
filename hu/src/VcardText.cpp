/*
 * Works on a string of concatenated vCards without parsing them fully. splitCards finds the cards
 * as offset and length, and the other steps cut their text from the same string through these
 * spans. orderByCallDate copies the cards newest first, while buildListing writes an XML listing
 * and records the span of each listed card. entryHandle reads the number back from an entry name
 * such as "3.vcf", which belongs to the third recorded span.
 */
#include "hu/src/VcardText.h"

#include <algorithm>
#include <cctype>

namespace vcard {
namespace {

constexpr char kBegin[] = "BEGIN:VCARD";
// Includes the line end, so a last card without its closing CR LF is not recognised.
constexpr char kEnd[] = "END:VCARD\r\n";
constexpr char kCrLf[] = "\r\n";

bool digits(const std::string& s, std::size_t pos, std::size_t count) {
    if (pos + count > s.size()) {
        return false;
    }
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// Expects digits to have approved the same range; it checks neither characters nor bounds.
uint64_t number(const std::string& s, std::size_t pos, std::size_t count) {
    uint64_t v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    return v;
}

// The first "<tag>dddddddd'T'dddddd" of the card; true with the key.
bool dated(const std::string& card, const std::string& tag, uint64_t& key) {
    for (std::size_t p = card.find(tag); p != std::string::npos; p = card.find(tag, p + 1)) {
        const std::size_t d = p + tag.size();
        if (digits(card, d, 8) && d + 8 < card.size() && card[d + 8] == 'T' && digits(card, d + 9, 6)) {
            // Date and time become one number that sorts by time: 20240102T030405 gives 20240102 *
            // 1000000 + 30405 = 20240102030405.
            key = number(card, d, 8) * 1000000 + number(card, d + 9, 6);
            return true;
        }
    }
    return false;
}

// "\r\n<tag>...:value\r\n" with the shortest parts: the first tag with a colon and a line end
// after it. matchLength is the whole match's length.
bool property(const std::string& card, const std::string& tag, bool colonInTag, std::string& value,
              std::size_t& matchLength) {
    // The leading CR LF ties the tag to the start of a line, so "N:" does not match inside "FN:".
    const std::string head = kCrLf + tag;
    const std::size_t p = card.find(head);
    if (p == std::string::npos) {
        return false;
    }
    // A tag that brings its own colon ends with it: for "N:" the head has 4 characters and the
    // colon is at p + 3. Otherwise the search below skips parameters between tag and colon.
    std::size_t colon = p + head.size() - 1;
    if (colonInTag) {
        colon = card.find(':', p + head.size());
        if (colon == std::string::npos) {
            return false;
        }
    }
    const std::size_t end = card.find(kCrLf, colon + 1);
    if (end == std::string::npos) {
        return false;
    }
    value = card.substr(colon + 1, end - colon - 1);
    matchLength = end + 2 - p;
    return true;
}

}  // namespace

std::vector<Span> splitCards(const std::string& data) {
    std::vector<Span> cards;
    std::size_t pos = 0;
    const std::size_t beginLen = sizeof kBegin - 1;
    const std::size_t endLen = sizeof kEnd - 1;
    while (true) {
        const std::size_t b = data.find(kBegin, pos);
        if (b == std::string::npos) {
            break;
        }
        // A card without an end stops the split and is dropped with what follows; cards found
        // before it are kept.
        const std::size_t e = data.find(kEnd, b + beginLen);
        if (e == std::string::npos) {
            break;
        }
        cards.push_back(Span{b, e + endLen - b});
        pos = e + endLen;
    }
    return cards;
}

uint64_t callKey(const std::string& card) {
    uint64_t key = 0;
    // The order of the tests sets the priority: a dated DIALED wins over RECEIVED and MISSED
    // wherever they stand in the card.
    if (dated(card, "DIALED:", key) || dated(card, "RECEIVED:", key) || dated(card, "MISSED:", key)) {
        return key;
    }
    return 0;
}

bool listingName(const std::string& card, std::string& name) {
    std::size_t length = 0;
    if (!property(card, "FN", true, name, length)) {
        return false;
    }
    // An empty "FN:" line matches 2 + 2 + 1 + 2 = 7 characters with both line ends, so more means
    // there is something to use. An empty one falls back to N, whose empty match is 6, and then to
    // TEL; a card with no FN line is refused at once.
    if (length > 7) {
        return true;
    }
    if (!property(card, "N:", false, name, length)) {
        return false;
    }
    if (length > 6) {
        return true;
    }
    return property(card, "TEL", true, name, length) && length > 6;
}

// Takes the number before ".vcf": "pb/12.vcf" gives 12. Returns 0 when there is none, which cannot
// clash with a listed card because handles start at 1.
uint32_t entryHandle(const std::string& name) {
    auto inClass = [](char c) { return c == '[' || std::isdigit(static_cast<unsigned char>(c)); };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!inClass(name[i])) {
            continue;
        }
        std::size_t run = i;
        while (run < name.size() && inClass(name[run])) {
            ++run;
        }
        // Tries the end of the run first, then shorter ones. Only the full run can be followed by
        // a dot, so a shorter match, as in "123vcf", ends in 0.
        for (std::size_t k = run; k > i; --k) {
            if (k + 4 > name.size() || name[k] == '\n' || name[k] == '\r' ||
                name.compare(k + 1, 3, "vcf") != 0) {
                continue;
            }
            if (name[k] != '.') {
                return 0;
            }
            uint64_t h = 0;
            for (std::size_t j = i; j < k; ++j) {
                if (name[j] == '[') {
                    return 0;
                }
                h = h * 10 + static_cast<uint64_t>(name[j] - '0');
                // Checked after each digit, so the 64-bit value cannot wrap however long the
                // number is; 4294967296 already gives 0.
                if (h > UINT32_MAX) {
                    return 0;
                }
            }
            return static_cast<uint32_t>(h);
        }
    }
    return 0;
}

namespace {

// Length of the well-formed UTF-8 sequence at pos and its code point; 0 when the bytes there are
// not one (a stray follower, an overlong form, a surrogate, past U+10FFFF or cut by the end).
std::size_t utf8Sequence(const std::string& text, std::size_t pos, uint32_t& cp) {
    // The caller must pass a pos inside the text. The high bits of the lead byte give the length,
    // and min is the smallest code point that needs that length.
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length;
    uint32_t min;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1Fu;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (length > text.size() - pos) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto follower = static_cast<unsigned char>(text[pos + i]);
        if ((follower & 0xC0) != 0x80) {
            return 0;
        }
        // Each follower adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (follower & 0x3Fu);
    }
    // The test against min rejects overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The characters XML 1.0 allows in a document.
bool xmlChar(uint32_t cp) {
    // Needs no upper limit, since utf8Sequence has already refused code points past 0x10FFFF.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        uint32_t cp = 0;
        const std::size_t length = utf8Sequence(text, pos, cp);
        if (length == 0) {
            out += kReplacement;  // one byte that is no character
            // Advances a single byte so that a valid character right after the bad one survives:
            // C3 41 gives U+FFFD and "A".
            ++pos;
            continue;
        }
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // A well-formed character that XML forbids, such as 0x01, is left out without a
                // replacement.
                if (xmlChar(cp)) {
                    out.append(text, pos, length);
                }
        }
        pos += length;
    }
    return out;
}

// Appends to result without clearing it, and leaves out text between cards. count stops at 65535,
// though further cards are still appended.
void orderByCallDate(const std::string& data, std::string& result, uint16_t& count) {
    struct Card {
        uint64_t key;
        Span span;
    };
    std::vector<Card> cards;
    for (const Span& s : splitCards(data)) {
        cards.push_back(Card{callKey(data.substr(s.offset, s.length)), s});
    }
    // Stable, so cards with equal keys keep their order; undated ones have key 0 and come last.
    std::stable_sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return a.key > b.key; });
    for (const Card& c : cards) {
        result.append(data, c.span.offset, c.span.length);
    }
    count = static_cast<uint16_t>(std::min<std::size_t>(cards.size(), UINT16_MAX));
}

void buildListing(const std::string& history, std::string& listing, std::vector<Span>& entries) {
    listing =
        "<?xml version=\"1.0\"?><!DOCTYPE vcard-listing SYSTEM \"vcard-listing.dtd\">"
        "<vCard-listing version=\"1.0\">";
    entries.clear();
    std::size_t handle = 1;
    for (const Span& s : splitCards(history)) {
        std::string name;
        // A card without a usable name takes no handle, which keeps handle h in step with
        // entries[h - 1].
        if (!listingName(history.substr(s.offset, s.length), name)) {
            continue;
        }
        listing += "<card handle=\"" + std::to_string(handle) + ".vcf\" name=\"" + xmlEscape(name) + "\"/>";
        // The span refers to history, so it can be used only with that same, unchanged string.
        entries.push_back(s);
        ++handle;
    }
    listing += "</vCard-listing>";
}

}  // namespace vcard
