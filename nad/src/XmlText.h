// Text escaped for XML attribute values and content.
#pragma once

#include <cstddef>
#include <string>

namespace nad {

// Replaces the quotation mark, ampersand, apostrophe, less-than and greater-than signs by their
// entities. With a limit above 0 the text ends before the first (UTF-8) character whose written
// form would make it longer than limit bytes; a character is never cut.
std::string encodeXml(const std::string& text, std::size_t limit = 0);

}  // namespace nad
