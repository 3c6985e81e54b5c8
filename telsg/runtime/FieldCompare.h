#pragma once

// Comparison rules of the records: a field counts only while set, an unset field is the
// smaller, lists take part in == but not in ordering. Included by generated .cpp files.

#include <string>
#include <vector>

namespace telsg {
namespace codec {

template <class T>
bool equalField(bool setA, const T& a, bool setB, const T& b) {
    return setA == setB && (!setA || a == b);
}

// -1, 0 or 1; a pair that is neither smaller nor greater (a tie, or a NaN) gives 0.
template <class T>
int orderValue(const T& a, const T& b) {
    if (a < b) {
        return -1;
    }
    return a > b ? 1 : 0;
}

inline int orderValue(const std::string& a, const std::string& b) {
    int c = a.compare(b);  // char_traits<char> compares as unsigned char
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int orderField(bool setA, const T& a, bool setB, const T& b) {
    if (setA != setB) {
        return setA ? 1 : -1;
    }
    return setA ? orderValue(a, b) : 0;
}

template <class T>
int orderField(bool, const std::vector<T>&, bool, const std::vector<T>&) {
    return 0;
}

}  // namespace codec
}  // namespace telsg
