/*
 * Builds the element tree in a single pass over the bytes, mending faults as it meets them instead
 * of stopping. A Parser keeps a stack of open elements with the document at the bottom; run cuts
 * the input at each '<', gives the text before it to addText and the rest to markup. Start tags
 * reach open, which uses the grammar to pick the parent, and end tags reach closeElement, which
 * decides which open element they end. Elements leave the stack through pop, where white space is
 * trimmed and missing end tags are marked. Mends and merely unusual text go to two separate
 * DamageNotes, which keep the first few notes and count the others.
 */
#include "config/src/ConfigXmlTree.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

namespace config {

namespace {

// What an element is in the file's grammar: it tells which children belong in it.
enum class Role { Document, Root, Configuration, Collection, Property, Value, Text, Other };

// Compared with a stack that also holds the document, so 64 elements can be open at once and the
// 65th is refused.
constexpr size_t kMaxDepth = 64;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Wider than XML names: control bytes and bytes above 0x7F count too, so a name with one damaged
// byte still comes out as one name that nearlyEqual can match.
bool isNameChar(char c) {
    return c != '\0' && !isSpace(c) && std::strchr("/<>?!=\"'&", c) == nullptr;
}

// An empty range counts as blank.
bool allBlank(const std::string& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (!isSpace(text[i])) {
            return false;
        }
    }
    return true;
}

// True when it removed any.
bool trim(std::string& text) {
    // Text of white space alone ends with end at 0, so begin stays 0, the result is empty and the
    // return is true.
    size_t end = text.size();
    while (end > 0 && isSpace(text[end - 1])) {
        --end;
    }
    size_t begin = 0;
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    const bool trimmed = begin > 0 || end < text.size();
    text = text.substr(begin, end - begin);
    return trimmed;
}

// One character changed, added or removed.
bool nearlyEqual(const std::string& a, const std::string& b) {
    // Skips the common start, then steps over one character of the longer name, and one of the
    // shorter too when the lengths are equal, and wants the rest to match. "Propery" against
    // "Property" first differs at index 6; "y" from index 7 of the longer equals "y" from index 6
    // of the shorter, so they are nearly equal.
    const std::string& longer = a.size() >= b.size() ? a : b;
    const std::string& shorter = a.size() >= b.size() ? b : a;
    if (longer.size() - shorter.size() > 1) {
        return false;
    }
    size_t i = 0;
    while (i < shorter.size() && longer[i] == shorter[i]) {
        ++i;
    }
    // The shorter is a prefix of the longer: the two are equal, or the longer has one more
    // character at its end.
    if (i == shorter.size()) {
        return true;
    }
    const size_t skip = longer.size() == shorter.size() ? 1 : 0;
    return longer.compare(i + 1, std::string::npos, shorter, i + skip, std::string::npos) == 0;
}

// The caller has limited code to 1..0x10FFFF, so four bytes are enough. 0xE9 gives 0xC0 | 3 and
// 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// An element that has not ended yet. node points into its parent's children vector and stays valid
// because children are only added to or moved within the innermost open element, whose own
// children have all ended.
struct Open {
    XmlNode* node;
    Role role;
    // Its name belongs where it stands; an element that does not is taken for the one its end tag
    // names.
    bool fits;
    // Set by xml:space="preserve"; pop then leaves the text untrimmed.
    bool preserve;
};

// Serves one run: it keeps references to the text, the grammar and both note lists, which must
// outlive it, and run moves the finished tree out.
class Parser {
public:
    Parser(const std::string& text, const XmlGrammar& grammar, DamageNotes& mended, DamageNotes& unwritten)
        : m_text(text), m_grammar(grammar), m_mended(mended), m_unwritten(unwritten) {}

    XmlNode run() {
        m_stack.push_back({&m_document, Role::Document, true, false});
        // A UTF-8 byte order mark is skipped, but offsets still count from the start of the file,
        // so the first element after it is at byte 3.
        size_t at = m_text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        while (at < m_text.size()) {
            const size_t lt = std::min(m_text.find('<', at), m_text.size());
            // Text before the '<' goes in first, while the element it belongs to is still on top
            // of the stack.
            addText(at, lt);
            if (lt == m_text.size()) {
                break;
            }
            at = lt;
            if (!markup(at)) {
                // Not markup: the '<' is a damaged byte of the text.
                note(lt, "a '<' that starts no markup");
                // Only the '<' itself is dropped; what follows is read as text again. "5 < 6"
                // keeps "5 " and " 6", and the element is marked because its text is no longer
                // whole. Stepping one byte on also keeps the loop from meeting the same '<'
                // forever.
                m_stack.back().node->damaged = true;
                at = lt + 1;
            }
        }
        // More than the document on the stack means elements without an end tag. One note covers
        // them all, while the pops below mark each of them as damaged.
        if (m_stack.size() > 1) {
            note(m_text.size(), "the file ends inside <" + m_stack.back().node->name + ">");
        }
        while (m_stack.size() > 1) {
            pop(true);
        }
        return std::move(m_document);
    }

private:
    void note(size_t at, const std::string& what) {
        m_mended.add("byte " + std::to_string(at) + ": " + what);
    }

    bool isGrammarName(const std::vector<std::string>& names, const std::string& name) const {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // hasChildren matters only for the document and the root, which take a single child of
    // whatever name. Elsewhere the name alone decides, so a second child of the same name is still
    // allowed here.
    bool allows(Role role, bool hasChildren, const std::string& name) const {
        switch (role) {
            case Role::Document:
            case Role::Root:
                return !hasChildren;
            case Role::Configuration:
                return name == "cereal_class_version" || isGrammarName(m_grammar.collections, name) ||
                       isGrammarName(m_grammar.texts, name);
            // A value may hold a whole nested collection, so it takes the same children as one.
            case Role::Collection:
            case Role::Value:
                return name == "cereal_class_version" || name == "PropertyCount" || name == "Property";
            case Role::Property:
                return name == "cereal_class_version" || name == "name" || name == "type" || name == "value";
            case Role::Text:
            case Role::Other:
                break;
        }
        return false;
    }

    bool allows(const Open& open, const std::string& name) const {
        return allows(open.role, !open.node->children.empty(), name);
    }

    // By its name where the grammar knows it, otherwise what is expected in the parent.
    // The role of a name the grammar has, or of one it has nearly (a damaged name); nullopt for
    // none.
    std::optional<Role> knownRole(const std::string& name, bool nearly) const {
        // Reads nearly on each call, so the same list of names serves both the exact and the near
        // search.
        const auto is = [&](const std::string& known) {
            return nearly ? nearlyEqual(name, known) : name == known;
        };
        if (is("Property")) {
            return Role::Property;
        }
        if (is("value")) {
            return Role::Value;
        }
        for (const char* text : {"name", "type", "PropertyCount", "cereal_class_version"}) {
            if (is(text)) {
                return Role::Text;
            }
        }
        for (const std::string& text : m_grammar.texts) {
            if (is(text)) {
                return Role::Text;
            }
        }
        for (const std::string& collection : m_grammar.collections) {
            if (is(collection)) {
                return Role::Collection;
            }
        }
        return std::nullopt;
    }

    // By its name where the grammar knows it (or nearly), otherwise what the parent holds.
    Role roleOf(const std::string& name, const Open& parent) const {
        // Position goes before name here: the first top-level element is the root and its first
        // child the configuration element, even if they carry a name the grammar uses elsewhere.
        if (parent.role == Role::Document && parent.node->children.empty()) {
            return Role::Root;
        }
        if (parent.role == Role::Root && parent.node->children.empty()) {
            return Role::Configuration;
        }
        // The exact search must finish before the near one starts; otherwise a correct name could
        // be taken for a similar one that stands earlier in the list.
        if (auto role = knownRole(name, false)) {
            return *role;
        }
        if (auto role = knownRole(name, true)) {
            return *role;
        }
        // For an unknown name the parent decides. An unrecognised element in a collection is
        // treated as a property, so the "name", "type" and "value" inside it still find their
        // place.
        switch (parent.role) {
            case Role::Document:
                return Role::Root;
            case Role::Root:
                return Role::Configuration;
            case Role::Configuration:
                return Role::Collection;
            case Role::Collection:
            case Role::Value:
                return Role::Property;
            case Role::Property:
            case Role::Text:
            case Role::Other:
                break;
        }
        return Role::Other;
    }

    // An element that does not fit may stand for a text element.
    bool holdsText(const Open& open) const {
        // A value is among them because it holds either plain text or nested properties; the
        // indentation between such properties is trimmed away in pop.
        return !open.fits || open.role == Role::Text || open.role == Role::Value || open.role == Role::Other;
    }

    // Raw text [from, to) into the open element, entities translated.
    void addText(size_t from, size_t to) {
        if (from >= to) {
            return;
        }
        Open& top = m_stack.back();
        if (!holdsText(top)) {
            // Containers hold no text: indentation between their children is dropped silently,
            // anything else is dropped with a note and marks the element.
            if (!allBlank(m_text, from, to)) {
                note(from, "text in <" + top.node->name + ">");
                top.node->damaged = true;
            }
            return;
        }
        std::string& out = top.node->text;
        for (size_t i = from; i < to; ++i) {
            const char c = m_text[i];
            // The zero byte is left out of the text; the characters on both sides of it stay.
            if (c == '\0') {
                note(i, "a zero byte");
                top.node->damaged = true;
            } else if (c != '&') {
                // On 0 and 1 entity has already appended to out. On -1 it has changed nothing, so
                // the '&' is added here and the following characters arrive as plain text, which
                // keeps a bad reference such as "&#xZZ;" word for word.
                out += c;
            } else if (const int translated = entity(i, to, out); translated < 0) {
                note(i, "a bad character reference");
                top.node->damaged = true;
                out += c;
            } else if (translated == 0) {
                m_unwritten.add("byte " + std::to_string(i) + ": a '&' that starts no entity");
            }
        }
    }

    // The reference at i (a '&' in [i, to)) into out, i moved to its ';': 1. A '&' that starts no
    // entity (an unknown name) stays as it is: 0. -1 for a numeric reference that is not one.
    int entity(size_t& i, size_t to, std::string& out) const {
        static const struct {
            const char* text;
            char c;
        } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& named : kNamed) {
            const size_t length = std::strlen(named.text);
            // The whole reference must lie before to, so one that is cut by a '<' is not
            // recognised.
            if (i + length <= to && m_text.compare(i, length, named.text) == 0) {
                out += named.c;
                // Leaves i on the ';', since the loop in addText steps past it.
                i += length - 1;
                return 1;
            }
        }
        if (i + 1 >= to || m_text[i + 1] != '#') {
            out += '&';
            return 0;
        }
        // Only a lower-case 'x' starts a hexadecimal reference. "&#x41;" reads 4, then 4 * 16 + 1
        // = 65, and gives "A".
        const bool hex = i + 2 < to && m_text[i + 2] == 'x';
        size_t at = i + (hex ? 3 : 2);
        uint32_t code = 0;
        size_t digits = 0;
        // Stops once a ninth digit is taken, which makes the check below reject the reference. Up
        // to eight digits, decimal or hexadecimal, fit in 32 bits, so an accepted code has never
        // wrapped.
        for (; at < to && digits <= 8; ++at, ++digits) {
            const char c = m_text[at];
            int value = -1;
            if (c >= '0' && c <= '9') {
                value = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                value = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                value = c - 'A' + 10;
            }
            if (value < 0) {
                break;
            }
            code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
        }
        // Needs one to eight digits, a ';' inside the run and a code from 1 to 0x10FFFF; zero is
        // refused so that no zero byte enters the text this way.
        if (digits == 0 || digits > 8 || at >= to || m_text[at] != ';' || code == 0 || code > 0x10FFFF) {
            return -1;
        }
        appendUtf8(out, code);
        i = at;
        return 1;
    }

    // The markup that starts with the '<' at at; at moves past it. False when it is none.
    bool markup(size_t& at) {
        // The two longer "<!" forms must be tested before the general '!' case, which would
        // otherwise end a comment or CDATA section at its first '>'.
        const std::string& t = m_text;
        if (at + 1 >= t.size()) {
            return false;
        }
        const char kind = t[at + 1];
        if (kind == '/') {
            return endTag(at);
        }
        if (t.compare(at, 4, "<!--") == 0) {
            // A comment may contain '<', so the search does not stop at one. Without an end it is
            // no markup, and the bytes after its '<' are read as content.
            return skipTo(at, at + 4, "-->", false);
        }
        if (t.compare(at, 9, "<![CDATA[") == 0) {
            const size_t end = find("]]>", at + 9, t.size());
            if (end == std::string::npos) {
                return false;
            }
            // CDATA content is appended as it stands, without translating entities, and follows
            // the same rule as addText on which elements may hold text.
            Open& top = m_stack.back();
            if (holdsText(top)) {
                top.node->text.append(t, at + 9, end - at - 9);
            } else if (!allBlank(t, at + 9, end)) {
                note(at, "text in <" + top.node->name + ">");
                top.node->damaged = true;
            }
            at = end + 3;
            return true;
        }
        if (kind == '?') {
            return skipTo(at, at + 2, "?>", true);
        }
        if (kind == '!') {
            // skipTo moves at, so the start is kept for the note.
            const size_t from = at;
            if (!skipTo(at, at + 2, ">", true)) {
                return false;
            }
            note(from, "markup <!...> passed over");
            return true;
        }
        return startTag(at);
    }

    // Moves at past the next end text from from; a '<' before it (when stopAtLt) or none at all
    // makes it no markup.
    bool skipTo(size_t& at, size_t from, const char* end, bool stopAtLt) {
        // With stopAtLt the end must come before the next '<'. A lost '>' then costs only this
        // piece of markup and not the elements after it.
        const size_t limit = stopAtLt ? std::min(m_text.find('<', from), m_text.size()) : m_text.size();
        const size_t found = find(end, from, limit);
        if (found == std::string::npos) {
            return false;
        }
        at = found + std::strlen(end);
        return true;
    }

    // The first end text in [from, limit), npos for none. Up to the end of the file, a text not
    // found is not looked for again after the same start, so that many starts without an end cost
    // no more than one.
    size_t find(const char* end, size_t from, size_t limit) {
        // The view ends at limit, so an end text that reaches beyond it does not count. Nothing is
        // remembered here, because a miss before limit says nothing about the rest of the file.
        if (limit < m_text.size()) {
            return std::string_view(m_text.data(), limit).find(end, from);
        }
        // emplace leaves an existing entry alone; a new one starts at npos, meaning no miss is
        // known yet.
        size_t& missingFrom = m_missingFrom.emplace(end, std::string::npos).first->second;
        // If the text is missing from some position on, it is missing from every later one too.
        // After a failed search from byte 100, a search from byte 500 returns at once.
        if (from >= missingFrom) {
            return std::string::npos;
        }
        const size_t found = m_text.find(end, from);
        if (found == std::string::npos) {
            missingFrom = from;
        }
        return found;
    }

    size_t skipSpace(size_t i) const {
        while (i < m_text.size() && isSpace(m_text[i])) {
            ++i;
        }
        return i;
    }

    size_t nameEnd(size_t i) const {
        while (i < m_text.size() && isNameChar(m_text[i])) {
            ++i;
        }
        return i;
    }

    // Reads the whole tag before touching the tree, so a false return leaves both at and the stack
    // as they were and run can treat the '<' as text.
    bool startTag(size_t& at) {
        const std::string& t = m_text;
        size_t i = nameEnd(at + 1);
        if (i == at + 1) {
            return false;
        }
        const std::string name = t.substr(at + 1, i - at - 1);
        bool preserve = false;
        bool strange = false;
        for (;;) {
            i = skipSpace(i);
            if (i >= t.size()) {
                return false;
            }
            if (t[i] == '>' || t.compare(i, 2, "/>") == 0) {
                break;
            }
            const size_t attributeEnd = nameEnd(i);
            if (attributeEnd == i) {
                return false;
            }
            const std::string attribute = t.substr(i, attributeEnd - i);
            i = skipSpace(attributeEnd);
            if (i >= t.size() || t[i] != '=') {
                return false;
            }
            i = skipSpace(i + 1);
            if (i >= t.size() || (t[i] != '"' && t[i] != '\'')) {
                return false;
            }
            // Looks for the closing quote or a '<', whichever comes first. Meeting '<' first means
            // the quote was lost, and the tag is refused rather than allowed to swallow the
            // elements that follow.
            const char quote[] = {t[i], '<', '\0'};
            const size_t valueEnd = t.find_first_of(quote, i + 1, 2);
            if (valueEnd == std::string::npos || t[valueEnd] != quote[0]) {
                return false;
            }
            // The writer sets no other attribute.
            if (attribute == "xml:space" && t.compare(i + 1, valueEnd - i - 1, "preserve") == 0) {
                preserve = true;
            } else {
                strange = true;
            }
            i = valueEnd + 1;
        }
        const bool empty = t[i] == '/';
        // Nothing was opened, so there is nothing to mark or pop. The tag is still consumed;
        // returning false would make run report its '<' a second time.
        if (!open(name, at, preserve)) {
            at = i + (empty ? 2 : 1);
            return true;
        }
        // at still stands on the tag's '<' here, and the new element is on top of the stack; both
        // change below.
        if (strange) {
            note(at, "an attribute that does not belong in <" + name + ">");
            m_stack.back().node->damaged = true;
        }
        if (empty) {
            pop(false);
        }
        at = i + (empty ? 2 : 1);
        return true;
    }

    // White space is allowed between the name and the '>', but nothing else; otherwise the caller
    // takes the '<' for text.
    bool endTag(size_t& at) {
        const size_t end = nameEnd(at + 2);
        const size_t close = skipSpace(end);
        if (end == at + 2 || close >= m_text.size() || m_text[close] != '>') {
            return false;
        }
        closeElement(m_text.substr(at + 2, end - at - 2), at);
        at = close + 1;
        return true;
    }

    // Opens the element in the nearest open one it belongs in; false when it nests too deep.
    bool open(const std::string& name, size_t at, bool preserve) {
        if (m_stack.size() > kMaxDepth) {
            note(at, "elements nested too deep");
            m_stack.back().node->damaged = true;
            return false;
        }
        // Searches outwards for the nearest element that accepts the name. If a property's end tag
        // is lost, the next <Property> is refused by the open property but accepted by the
        // collection around it, so the first is closed and the second becomes its sibling.
        size_t parent = m_stack.size();
        while (parent > 0 && !allows(m_stack[parent - 1], name)) {
            --parent;
        }
        // When no open element accepts the name, none is closed: the stranger goes into the
        // innermost one, so it cannot end elements that are still being read.
        const bool fits = parent > 0;
        if (fits) {
            while (m_stack.size() > parent) {
                note(at, "<" + m_stack.back().node->name + "> left open before <" + name + ">");
                pop(true);
            }
        } else {
            note(at, "<" + name + "> does not belong in <" + m_stack.back().node->name + ">");
        }
        // Taken after the pops, so this is the chosen parent. Adding a child may move its siblings
        // in memory, which is harmless because none of them is open any more.
        Open& top = m_stack.back();
        const Role role = roleOf(name, top);
        top.node->children.emplace_back();
        XmlNode& node = top.node->children.back();
        node.name = name;
        node.offset = at;
        m_stack.push_back({&node, role, fits, preserve});
        return true;
    }

    // Tries the explanations for an end tag in order of likelihood: the innermost element, a
    // nearly equal damaged name, an element further out, some other damaged name, a lost start
    // tag. The order matters, since each step assumes the ones before it failed.
    void closeElement(const std::string& name, size_t at) {
        Open& top = m_stack.back();
        if (m_stack.size() > 1 && top.node->name == name) {
            pop(false);
            return;
        }
        // A start tag that was damaged: the end tag names the element; unless the name is that of
        // an element further out, when only a nearly equal one is taken.
        const bool renames =
            m_stack.size() > 2 && !top.fits && allows(m_stack[m_stack.size() - 2].role, false, name);
        // Tested before the search further out: in a nested collection, <Propexty> ended by
        // </Property> must end itself and not the outer property of that name.
        if (renames && nearlyEqual(top.node->name, name)) {
            renameAndPop(name, at);
            return;
        }
        // An element further out: those inside it were left open.
        for (size_t i = m_stack.size() - 1; i-- > 1;) {
            if (m_stack[i].node->name == name) {
                while (m_stack.size() > i + 1) {
                    note(at, "<" + m_stack.back().node->name + "> left open before </" + name + ">");
                    pop(true);
                }
                pop(false);
                return;
            }
        }
        if (renames) {
            renameAndPop(name, at);
            return;
        }
        // An element whose start tag was lost: the open one's last children that belong in it.
        if (m_stack.size() > 1 && allows(top, name)) {
            const Role role = roleOf(name, top);
            std::vector<XmlNode>& children = top.node->children;
            size_t first = children.size();
            // Walks back over the children that the lost element could have held and stops at one
            // that could not belong or that has the same name. With a complete property followed
            // by loose "name", "type" and "value" elements, </Property> gathers those three and
            // leaves the complete one alone.
            while (first > 0 && children[first - 1].name != name &&
                   allows(role, true, children[first - 1].name)) {
                --first;
            }
            if (first < children.size()) {
                XmlNode adopted;
                adopted.name = name;
                // The real start is unknown, so the first adopted child's position stands in for
                // it.
                adopted.offset = children[first].offset;
                adopted.children.assign(std::make_move_iterator(children.begin() + first),
                                        std::make_move_iterator(children.end()));
                // The moved-from children must go before the new element is added, so that it
                // takes their place at the end.
                children.erase(children.begin() + first, children.end());
                children.push_back(std::move(adopted));
                note(at, "</" + name + "> without its start tag: the elements from byte " +
                             std::to_string(children.back().offset) + " taken as <" + name + ">");
                return;
            }
        }
        note(at, "</" + name + "> ends no open element");
        top.node->damaged = true;
    }

    // The note is made first because it needs the old name; pop then uses the new one. The element
    // is not marked as damaged by this.
    void renameAndPop(const std::string& name, size_t at) {
        XmlNode& node = *m_stack.back().node;
        note(at, "<" + node.name + "> ended by </" + name + ">: taken as <" + name + ">");
        node.name = name;
        pop(false);
    }

    // Ends the innermost open element; implicit when its end tag is missing.
    void pop(bool implicit) {
        // A copy, because pop_back destroys the entry.
        const Open top = m_stack.back();
        m_stack.pop_back();
        XmlNode& node = *top.node;
        if (implicit) {
            node.damaged = true;
        }
        // trim must run first in this condition, so that text is also trimmed in an element with
        // children; only the note is limited to elements without them. The check below relies on
        // it, or the indentation around nested properties would count as text.
        if (!top.preserve && trim(node.text) && node.children.empty()) {
            m_unwritten.add("byte " + std::to_string(node.offset) + ": white space around the text of <" +
                            node.name + ">");
        }
        if (!node.text.empty() && !node.children.empty()) {
            note(node.offset, "<" + node.name + "> holds text and elements");
            node.damaged = true;
        }
    }

    const std::string& m_text;
    const XmlGrammar& m_grammar;
    DamageNotes& m_mended;
    DamageNotes& m_unwritten;
    XmlNode m_document;
    std::vector<Open> m_stack;
    // For each end text, the earliest position from which it is known to be missing.
    std::map<std::string, size_t> m_missingFrom;
};

}  // namespace

// With several children of that name the first wins. The pointer leads into children and holds
// only while that vector is unchanged.
const XmlNode* XmlNode::child(const std::string& childName) const {
    for (const XmlNode& c : children) {
        if (c.name == childName) {
            return &c;
        }
    }
    return nullptr;
}

// Checks a node before its children and goes depth first, so an element is reported ahead of
// anything inside it.
const XmlNode* XmlNode::firstDamaged() const {
    if (damaged) {
        return this;
    }
    for (const XmlNode& c : children) {
        if (const XmlNode* found = c.firstDamaged()) {
            return found;
        }
    }
    return nullptr;
}

// The tree owns its strings and keeps no reference to text, which may be released afterwards.
XmlNode parseConfigXml(const std::string& text, const XmlGrammar& grammar, DamageNotes& mended,
                       DamageNotes& unwritten) {
    return Parser(text, grammar, mended, unwritten).run();
}

// The count rises even when the note is not kept, so m_count is never below m_kept.size() and list
// can subtract the two.
void DamageNotes::add(const std::string& what) {
    if (m_kept.size() < kKept) {
        m_kept.push_back(what);
    }
    ++m_count;
}

// Kept notes go through add, which counts them; the rest are added as a number. With 15 notes here
// and 30 there, of which 20 are kept, the count goes to 35 and then 45, and list gives 20 notes
// and "25 more".
void DamageNotes::add(const DamageNotes& other) {
    for (const std::string& what : other.m_kept) {
        add(what);
    }
    m_count += other.m_count - other.m_kept.size();
}

std::vector<std::string> DamageNotes::list() const {
    std::vector<std::string> notes = m_kept;
    if (m_count > m_kept.size()) {
        notes.push_back(std::to_string(m_count - m_kept.size()) + " more");
    }
    return notes;
}

}  // namespace config
