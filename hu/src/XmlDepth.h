// How deep the elements of an XML text nest, told without building its tree: the depth a
// recursive parser (the XML archive's) reaches on it, never less.
#pragma once

#include <cstddef>
#include <string>

namespace autoconnect {

// The deepest nesting of elements in text (1 for a root alone), or a number above limit once it
// goes deeper than limit. Declarations, processing instructions, comments, character data
// sections and document types are passed over as the parser passes them; quoted attribute values
// may hold any markup.
std::size_t xmlElementDepth(const std::string& text, std::size_t limit);

}  // namespace autoconnect
