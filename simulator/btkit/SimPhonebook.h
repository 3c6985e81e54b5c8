// The simulated phone's phonebooks and call histories as vCard texts: a main phonebook of a few
// hundred contacts, some of them hostile (an overlong name, an unterminated card, a
// quoted-printable name over two lines), the four histories and a small SIM phonebook.
#pragma once

#include <string>
#include <vector>

namespace btkit {
namespace phonebook {

constexpr std::size_t kContacts = 300;

// The cards of a book path ("telecom/pb", "telecom/ich", "SIM1/telecom/pb", ...); false when no
// book has that path.
bool cards(const std::string& path, std::vector<std::string>& out);
// Whether the path is a folder of the phone's tree ("", "telecom", "SIM1", "SIM1/telecom", or a
// book path).
bool isFolder(const std::string& path);
// The vCard-listing object of cards [offset, offset + max) that match the search (attribute 0
// name, 1 number; an empty value matches all).
std::string listing(const std::vector<std::string>& cards, unsigned offset, unsigned max, unsigned attribute,
                    const std::string& value);
// The number of cards the search matches.
unsigned matches(const std::vector<std::string>& cards, unsigned attribute, const std::string& value);
// Missed calls the phone has not yet reported.
unsigned newMissedCalls();

}  // namespace phonebook
}  // namespace btkit
