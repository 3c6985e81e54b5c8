/*
 * Moves text in and out of fixed-size character fields and prints the message parameter records
 * for the log. setText always leaves a terminated field, but the readers do not depend on that and
 * stop at the end of the array.
 */
#include "hf/map/MapRecords.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hf/LogField.h"

namespace map {
namespace {

using logtext::field;

// Each name is followed by a space, the last one included; an empty list gives an empty text.
template <class T>
std::string list(const std::vector<T>& values) {
    std::string text;
    for (T value : values) {
        text += std::string(toString(value)) + " ";
    }
    return text;
}

std::string bytes(const TextField& text) {
    std::string out;
    char hex[16];
    for (char c : text) {
        // The cast stops a negative char from being sign-extended: 0xe4 prints as "|0xe4| ", not
        // as 0xffffffe4.
        std::snprintf(hex, sizeof(hex), "|0x%x| ", static_cast<unsigned char>(c));
        out += hex;
    }
    return out;
}

}  // namespace

void setText(TextField& field, const std::string& text) {
    // Clears old content first, so a shorter text leaves no remains and the last byte stays zero
    // after the copy below, which cuts longer texts.
    field.fill('\0');
    std::memcpy(field.data(), text.data(), std::min(text.size(), field.size() - 1));
}

std::string getText(const TextField& field) {
    // strnlen also copes with a field that has no zero byte.
    return std::string(field.data(), strnlen(field.data(), field.size()));
}

std::string GetMsgListingParams::toString() const {
    return field("folderName", folderName) + field("maxListCount", std::to_string(maxListCount)) +
           field("listStartOffset", std::to_string(listStartOffset)) +
           field("subjectLen", std::to_string(subjectLen)) + field("parameterMask", list(parameterMask)) +
           field("filterMsgType", list(filterMsgType)) + field("filterBegin", bytes(filterBegin)) +
           field("filterEnd", bytes(filterEnd));
}

std::string PushMsgParams::toString() const {
    return field("name", name) + field("messageLen", std::to_string(messageLen));
}

std::string ClientParamsRx::toString() const {
    // The shortest of the stated length, the array size and the first zero byte wins: length 4 on
    // "20240101" shows "2024". mseTimeLen itself is printed as received.
    std::size_t length = strnlen(mseTime.data(), std::min<std::size_t>(mseTimeLen, mseTime.size()));
    return field("name", name) + field("type", type) + field("masInstanceId", std::to_string(masInstanceId)) +
           field("fractionDeliver", map::toString(fractionDeliver)) +
           field("folderListingSize", std::to_string(folderListingSize)) +
           field("messageListingSize", std::to_string(messageListingSize)) +
           field("newMessage", newMessage ? "true" : "false") +
           field("mseTime", std::string(mseTime.data(), length)) +
           field("mseTimeLen", std::to_string(mseTimeLen));
}

}  // namespace map
