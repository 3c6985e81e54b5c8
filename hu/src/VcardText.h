// Text work on vCard objects from the gateways: splitting an object into cards, the call date
// of a call-history card, the listing name of a card, the handle of an entry name, and the
// vCard listing of a history. Every input is outside data; no search recurses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vcard {

// Offset and length of one card in a text.
struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// The cards, from "BEGIN:VCARD" up to and including the next "END:VCARD" CR LF, left to right;
// text outside them (a card without its end) is not part of any.
std::vector<Span> splitCards(const std::string& data);

// Date and time of a call-history card as one number (yyyymmddhhmmss), from the first of
// "DIALED:", "RECEIVED:", "MISSED:" followed by 8 digits, 'T', 6 digits; 0 without one.
uint64_t callKey(const std::string& card);

// The name a listing shows for a card: the formatted name, else the name, else the first number.
// False when the card has none of them.
bool listingName(const std::string& card, std::string& name);

// The handle of an entry name ("telecom/ich/3.vcf" gives 3); 0 when there is none.
uint32_t entryHandle(const std::string& name);

// The text as XML attribute content: & < > " ' as entities, characters XML 1.0 does not allow
// left out, and each byte of invalid UTF-8 replaced by U+FFFD.
std::string xmlEscape(const std::string& text);

// The cards of the data ordered by call date, newest first (equal dates keep their order),
// appended to result; count is their number.
void orderByCallDate(const std::string& data, std::string& result, uint16_t& count);

// The vCard listing of a history and, for handle h, entry h - 1 locating its card.
void buildListing(const std::string& history, std::string& listing, std::vector<Span>& entries);

}  // namespace vcard
