/*
 * Hands each thread its own reusable output objects, reset to four zero bytes at every call.
 */
#include "tarn/armi/Serialization.h"

namespace tarn::armi::detail {

std::ostringstream& initSerializationStream() {
    thread_local std::ostringstream stream(std::ios::out | std::ios::binary);
    stream.str(std::string());
    stream.clear();
    stream.write("\0\0\0\0", 4);
    return stream;
}

MessageBuilder& MessageBuilder::begin() {
    thread_local MessageBuilder builder;
    builder.m_buffer.text.assign(4, '\0');
    // An error flag left set would block later writes.
    builder.m_stream.clear();
    return builder;
}

}  // namespace tarn::armi::detail
