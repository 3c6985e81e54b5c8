#pragma once

// Value texts and the one-line text form of the records. Included by .cpp files only.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "telsg/runtime/TextForm.h"

namespace telsg {
namespace text {

inline void appendValue(std::string& out, bool v) {
    appendBool(out, v);
}
inline void appendValue(std::string& out, int8_t v) {
    appendNumber(out, v);
}
inline void appendValue(std::string& out, int16_t v) {
    appendNumber(out, v);
}
inline void appendValue(std::string& out, int32_t v) {
    appendNumber(out, v);
}
inline void appendValue(std::string& out, double v) {
    appendDouble(out, v);
}
inline void appendValue(std::string& out, const std::string& v) {
    out += v;
}

// Enumerations: valueNames() of the enumeration's namespace gives its map (or nullptr).
template <class E, std::enable_if_t<std::is_enum<E>::value, int> = 0>
void appendValue(std::string& out, E v) {
    appendEnum(out, valueNames(v), static_cast<int>(v));
}

// Nested records print their own text form.
template <class R, std::enable_if_t<std::is_class<R>::value, int> = 0>
void appendValue(std::string& out, const R& v) {
    out += v.toString();
}

template <class T>
void appendValue(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        appendValue(out, v[i]);
    }
    out += ']';
}

// "Name(field: value, ...)" with the set fields only.
class TextBuilder {
public:
    explicit TextBuilder(const char* recordName) : m_text(recordName) { m_text += '('; }

    template <class T>
    void field(const char* name, const T& value, bool isSet) {
        if (isSet) {
            label(name);
            appendValue(m_text, value);
        }
    }

    // A password or user id: a fixed mask in place of the value.
    void secret(const char* name, bool isSet) {
        if (isSet) {
            label(name);
            m_text += kSecretMask;
        }
    }

    std::string finish() {
        m_text += ')';
        return std::move(m_text);
    }

private:
    void label(const char* name) {
        if (m_printed) {
            m_text += ", ";
        }
        m_printed = true;
        m_text += name;
        m_text += ": ";
    }

    std::string m_text;
    bool m_printed = false;
};

}  // namespace text
}  // namespace telsg
