/*
 * Builds vCard texts on demand from nothing but an index, so the same path gives the same cards on
 * each call and no state is kept between calls. A caller turns a path into a list of cards with
 * cards(), then passes that list to listing() or matches(), which search it by reading the FN or
 * TEL text back out of each card. Both searches share one match rule, so the count from matches()
 * agrees with what listing() pages through.
 */
#include "simulator/btkit/SimPhonebook.h"

#include <cstdio>

namespace btkit {
namespace phonebook {
namespace {

constexpr std::size_t kHistory = 20;
constexpr std::size_t kSimContacts = 10;
const char* const kBooks[] = {"pb", "ich", "och", "mch", "cch"};

std::string number(std::size_t i) {
    // Padding to seven digits keeps the numbers equally long for small indexes: 42 gives
    // +491700000042.
    char text[24];
    std::snprintf(text, sizeof text, "+49170%07zu", i);
    return text;
}

std::string contact(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "Contact %04zu", i);
    std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
    // The owner's number is the default subscriber number of PhoneDesc.
    if (i == 0) {
        return card + "FN:Owner\r\nN:;Owner;;;\r\nTEL;TYPE=CELL:+491701234567\r\nEND:VCARD\r\n";
    }
    // Index 7 lies below kSimContacts, so the SIM phonebook has the overlong name too, while cards
    // 13 and 21 occur only in the main one.
    if (i == 7) {
        const std::string longName(700, 'L');
        return card + "FN:" + longName + "\r\nN:" + longName + ";;;;\r\nTEL:" + number(i) +
               "\r\nEND:VCARD\r\n";
    }
    if (i == 13) {
        return card + "FN:Unterminated\r\nN:Unterminated;;;;\r\nTEL:" + number(i) + "\r\n";
    }
    // The N value breaks after a trailing "=", the quoted-printable soft line break, so a reader
    // must join both lines before decoding.
    if (i == 21) {
        return "BEGIN:VCARD\r\nVERSION:2.1\r\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:=C3=96zt=C3=BCrk;J="
               "\r\n"
               "=C3=BCrgen;;;\r\nFN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:J=C3=BCrgen "
               "=C3=96zt=C3=BCrk\r\nTEL:" +
               number(i) + "\r\nEND:VCARD\r\n";
    }
    // name + 8 skips "Contact " and leaves the digits: index 42 gives the family name 0042.
    return card + "FN:" + name + "\r\nN:" + std::string(name + 8) +
           ";Contact;;;\r\nTEL;TYPE=CELL:" + number(i) + "\r\nEND:VCARD\r\n";
}

std::string history(const std::string& kind, std::size_t i) {
    char when[48];
    // Four calls share an hour, and the minutes wrap at 60: entry 9 gets hour 8 + 2 = 10 and
    // minute 63 % 60 = 3, so 100300.
    std::snprintf(when, sizeof when, "20261214T%02zu%02zu00", 8 + i / 4, (i * 7) % 60);
    const char* type = kind == "ich" ? "RECEIVED" : kind == "och" ? "DIALED" : "MISSED";
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Contact " + std::to_string(i + 1) +
           "\r\nN:;;;;\r\nTEL:" + number(i + 1) + "\r\nX-IRMC-CALL-DATETIME;" + type + ":" + when +
           "\r\nEND:VCARD\r\n";
}

// The FN value of a card, or "".
std::string nameOf(const std::string& card) {
    // The leading newline ties the match to the start of a line. Searching for the colon from
    // there skips parameters, so card 21 yields its name still quoted-printable.
    auto pos = card.find("\nFN");
    if (pos == std::string::npos) {
        return "";
    }
    pos = card.find(':', pos);
    const auto end = card.find('\r', pos);
    return pos == std::string::npos ? ""
                                    : card.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
}

std::string numberOf(const std::string& card) {
    auto pos = card.find("\nTEL");
    if (pos == std::string::npos) {
        return "";
    }
    pos = card.find(':', pos);
    const auto end = card.find('\r', pos);
    return card.substr(pos + 1, end - pos - 1);
}

bool matchesOne(const std::string& card, unsigned attribute, const std::string& value) {
    if (value.empty()) {
        return true;
    }
    // Any attribute other than 1 searches the name. The match is a case-sensitive substring, so
    // "0004" finds Contact 0004 and also Contact 0040 only if its text contained it.
    return (attribute == 1 ? numberOf(card) : nameOf(card)).find(value) != std::string::npos;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

bool cards(const std::string& path, std::vector<std::string>& out) {
    out.clear();
    const bool sim = path.rfind("SIM1/", 0) == 0;
    const std::string rest = sim ? path.substr(5) : path;
    if (rest.rfind("telecom/", 0) != 0) {
        return false;
    }
    const std::string book = rest.substr(8);
    if (book == "pb") {
        for (std::size_t i = 0; i < (sim ? kSimContacts : kContacts); ++i) {
            out.push_back(contact(i));
        }
        return true;
    }
    // The SIM prefix makes no difference here: both trees give the same histories.
    if (book == "ich" || book == "och" || book == "mch") {
        for (std::size_t i = 0; i < kHistory; ++i) {
            out.push_back(history(book, i));
        }
        return true;
    }
    if (book == "cch") {
        // The combined history is grouped by kind, not sorted by time: 20 received, 20 dialled,
        // then 20 missed.
        for (const char* kind : {"ich", "och", "mch"}) {
            for (std::size_t i = 0; i < kHistory; ++i) {
                out.push_back(history(kind, i));
            }
        }
        return true;
    }
    return false;
}

bool isFolder(const std::string& path) {
    if (path.empty() || path == "telecom" || path == "SIM1" || path == "SIM1/telecom") {
        return true;
    }
    for (const char* book : kBooks) {
        if (path == std::string("telecom/") + book || path == std::string("SIM1/telecom/") + book) {
            return true;
        }
    }
    return false;
}

std::string listing(const std::vector<std::string>& cards, unsigned offset, unsigned max, unsigned attribute,
                    const std::string& value) {
    std::string out =
        "<?xml version=\"1.0\"?>\r\n<!DOCTYPE vcard-listing SYSTEM \"vcard-listing.dtd\">\r\n"
        "<vCard-listing version=\"1.0\">\r\n";
    unsigned found = 0;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (!matchesOne(cards[i], attribute, value)) {
            continue;
        }
        // Counts matches, not cards: offset 2 and max 3 list the third to fifth match. Subtracting
        // after the first test avoids the overflow that offset + max could have with a large max.
        if (found >= offset && found - offset < max) {
            // The handle is the card's index in the whole book, not its place among the matches,
            // so it still names the same card when a search filters the list.
            out += "<card handle=\"" + std::to_string(i) + ".vcf\" name=\"" + escaped(nameOf(cards[i])) +
                   "\"/>\r\n";
        }
        ++found;
    }
    return out + "</vCard-listing>\r\n";
}

unsigned matches(const std::vector<std::string>& cards, unsigned attribute, const std::string& value) {
    unsigned n = 0;
    for (const auto& c : cards) {
        n += matchesOne(c, attribute, value) ? 1 : 0;
    }
    return n;
}

unsigned newMissedCalls() {
    return 3;
}

}  // namespace phonebook
}  // namespace btkit
