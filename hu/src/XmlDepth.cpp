/*
 * Measures element nesting in one pass with a cursor and a counter, so its own stack use does not
 * grow with the text. xmlElementDepth jumps from '<' to '<', lets the Scanner pass each construct
 * whole, and raises or lowers the depth on start and end tags. It stops at the first level beyond
 * the limit, so a huge limit means a full scan.
 */
#include "hu/src/XmlDepth.h"

#include <cstring>

namespace autoconnect {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class Scanner {
public:
    explicit Scanner(const std::string& text) : m_text(text) {}

    bool at(const char* word) const { return m_text.compare(m_at, std::strlen(word), word) == 0; }
    char peek(std::size_t ahead = 0) const {
        // Past the end this gives NUL, which isSpace refuses, so a text cut off after "<?xml" is
        // handled as a plain "<?".
        return m_at + ahead < m_text.size() ? m_text[m_at + ahead] : '\0';
    }
    void skip(std::size_t n) { m_at += n; }
    // To the next '<'; false when there is none.
    bool toMarkup() {
        m_at = m_text.find('<', m_at);
        return m_at != std::string::npos;
    }
    // Past the next end, or to the end of the text.
    void past(const char* end) {
        const std::size_t found = m_text.find(end, m_at);
        m_at = found == std::string::npos ? m_text.size() : found + std::strlen(end);
    }
    // Past the '>' that ends a tag, over quoted values; true when it closes an empty element.
    bool pastTag(bool quoted) {
        char quote = '\0';
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (quote != '\0') {
                quote = c == quote ? '\0' : quote;
            } else if (quoted && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == '>') {
                // The cursor is already past the '>', so the slash sits two back: in "<a/>" it
                // stands at 4 and looks at index 2.
                return m_at >= 2 && m_text[m_at - 2] == '/';
            }
        }
        return false;
    }
    // Past a document type: to its '>', over bracketed declarations.
    void pastDocumentType() {
        int brackets = 0;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '[') {
                ++brackets;
            } else if (c == ']' && brackets > 0) {
                --brackets;
            } else if (c == '>' && brackets == 0) {
                return;
            }
        }
    }

private:
    const std::string& m_text;
    std::size_t m_at = 0;
};

}  // namespace

std::size_t xmlElementDepth(const std::string& text, std::size_t limit) {
    Scanner s(text);
    std::size_t depth = 0;
    std::size_t deepest = 0;
    while (deepest <= limit && s.toMarkup()) {
        // Longer prefixes are tested first, since "<?" and "<!" would also match them.
        if (s.at("<?xml") && isSpace(s.peek(5))) {
            s.skip(5);
            (void)s.pastTag(true);
        } else if (s.at("<?")) {
            s.skip(2);
            s.past("?>");
        } else if (s.at("<!--")) {
            s.skip(4);
            s.past("-->");
        } else if (s.at("<![CDATA[")) {
            s.skip(9);
            s.past("]]>");
        } else if (s.at("<!DOCTYPE") && isSpace(s.peek(9))) {
            s.skip(9);
            s.pastDocumentType();
        } else if (s.at("<!")) {
            s.skip(2);
            s.past(">");
        } else if (s.at("</")) {
            depth = depth > 0 ? depth - 1 : 0;
            s.skip(2);
            s.past(">");
        } else {
            s.skip(1);
            // An empty element counts as a level but leaves depth alone: "<a><b/></a>" gives
            // deepest 2 and ends at depth 0.
            deepest = depth + 1 > deepest ? depth + 1 : deepest;
            if (!s.pastTag(true)) {
                ++depth;
            }
        }
    }
    return deepest;
}

}  // namespace autoconnect
