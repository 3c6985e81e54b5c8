#include "nad/src/XmlText.h"

namespace nad {

namespace {

// Bytes of the character that starts with the byte.
std::size_t characterLength(unsigned char first) {
    if (first >= 0xC0 && first <= 0xDF) {
        return 2;
    }
    if (first >= 0xE0 && first <= 0xEF) {
        return 3;
    }
    if (first >= 0xF0 && first <= 0xF7) {
        return 4;
    }
    return 1;
}

const char* entity(char c) {
    switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return nullptr;
    }
}

}  // namespace

std::string encodeXml(const std::string& text, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = characterLength(static_cast<unsigned char>(text[i]));
        if (n > text.size() - i) {
            n = text.size() - i;
        }
        const char* replaced = n == 1 ? entity(text[i]) : nullptr;
        std::string piece = replaced != nullptr ? std::string(replaced) : text.substr(i, n);
        if (limit > 0 && out.size() + piece.size() > limit) {
            break;
        }
        out += piece;
        i += n;
    }
    return out;
}

}  // namespace nad
