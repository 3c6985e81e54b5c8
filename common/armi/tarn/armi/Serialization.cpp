#include "tarn/armi/Serialization.h"

namespace tarn::armi::detail {

std::ostringstream& initSerializationStream() {
    thread_local std::ostringstream stream(std::ios::out | std::ios::binary);
    stream.str(std::string());
    stream.clear();
    stream.write("\0\0\0\0", 4);
    return stream;
}

MessageInput::BodyBuffer::BodyBuffer(const std::string& body) {
    char* begin = const_cast<char*>(body.data());
    setg(begin, begin, begin + body.size());
}

MessageInput::MessageInput(const std::string& body)
    : m_buffer(body), m_stream(&m_buffer), m_archive(m_stream) {}

std::string MessageInput::readMethodName() {
    return read<std::string>();
}

}  // namespace tarn::armi::detail
