// One field of the profiles' log texts: "label[value]".
#pragma once

#include <string>

namespace logtext {

inline std::string field(const char* label, const std::string& value) {
    return std::string(label) + "[" + value + "]";
}

// A further field after the first: ", label[value]".
inline std::string nextField(const char* label, const std::string& value) {
    return ", " + field(label, value);
}

}  // namespace logtext
