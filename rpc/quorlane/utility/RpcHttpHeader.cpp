/*
 * Splits HTTP header text into the three fields of its first line and a map of headers. Both
 * constructors hand their own members to parseHttpHeader, in the order a request or a response has
 * them, and it leaves the lines after the first to parseHeaderLines. Parsing stops at the first
 * thing that does not fit, and what was stored by then remains.
 */
#include "quorlane/utility/RpcHttpHeader.h"

#include <algorithm>
#include <cctype>

namespace quorlane {
namespace utility {

namespace {

const char kLineEnd[] = "\r\n";

// True when a line end found at pos is the blank line closing the block (within the last two characters).
bool isFinal(const std::string& text, size_t pos) {
    return pos + 2 >= text.size();
}

std::string lowerCase(std::string text) {
    // std::tolower needs an unsigned char value; a negative char would be undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void parseHeaderLines(const std::string& text, size_t pos, std::map<std::string, std::string>& headers) {
    auto previous = headers.end();
    for (;;) {
        size_t end = text.find(kLineEnd, pos);
        // No line end, the closing blank line, or an empty line: the block ends.
        if (end == std::string::npos || isFinal(text, end) || end == pos) {
            return;
        }
        std::string line = text.substr(pos, end - pos);
        // A line starting with a space or tab continues the previous value: "A: x" followed by "
        // y" gives "x y".
        if (line[0] == ' ' || line[0] == '\t') {
            size_t start = line.find_first_not_of(" \t");
            // previous is still end() when no header came before, so there is no value to extend.
            if (start == std::string::npos || previous == headers.end()) {
                return;
            }
            previous->second += " " + line.substr(start);
        } else {
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                return;
            }
            size_t valueStart = line.find_first_not_of(' ', colon + 1);
            std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
            // previous stays usable in later rounds because inserting into a map does not
            // invalidate its iterators.
            previous = headers.insert_or_assign(lowerCase(line.substr(0, colon)), value).first;
        }
        pos = end + 2;
    }
}

}  // namespace

void parseHttpHeader(const std::string& text, std::string& first, std::string& second, std::string& third,
                     std::map<std::string, std::string>& headers) {
    size_t lineEnd = text.find(kLineEnd);
    if (lineEnd == std::string::npos || isFinal(text, lineEnd)) {
        return;
    }
    size_t space1 = text.find(' ');
    // The search runs over the whole text, so a space past the first line counts as missing.
    if (space1 == std::string::npos || space1 > lineEnd) {
        return;
    }
    first = text.substr(0, space1);
    size_t space2 = text.find(' ', space1 + 1);
    if (space2 == std::string::npos || space2 > lineEnd) {
        return;
    }
    second = text.substr(space1 + 1, space2 - space1 - 1);
    // Only the first two spaces separate fields, so "HTTP/1.1 404 Not Found" gives the reason "Not
    // Found".
    third = text.substr(space2 + 1, lineEnd - space2 - 1);
    parseHeaderLines(text, lineEnd + 2, headers);
}

RpcHttpRequest::RpcHttpRequest(const std::string& text) {
    parseHttpHeader(text, method, path, version, headers);
}

RpcHttpRequest::~RpcHttpRequest() = default;

RpcHttpResponse::RpcHttpResponse(const std::string& text) {
    parseHttpHeader(text, version, statusCode, reason, headers);
}

RpcHttpResponse::~RpcHttpResponse() = default;

}  // namespace utility
}  // namespace quorlane
