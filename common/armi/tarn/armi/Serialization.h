#pragma once

// Building and reading message bodies. A built message is a buffer whose first
// 4 bytes are reserved for the length (MessageReader::writeMessageWithHeader fills them).
//   call:  name, arguments...
//   reply: name, int32 error value, result (only when the error value is 0)
//   event: broadcast name, int32 0, event value (serializeResult with no error)

#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include "tarn/armi/Flavour.h"

#include "tarn/armi/WireTypes.h"

namespace tarn::armi::detail {

// The calling thread's output stream, emptied and holding the 4 length placeholder bytes.
std::ostringstream& initSerializationStream();

template <class Archive, class... Args>
std::string serializeMethodCall(const std::string& name, const Args&... args) {
    std::ostringstream& os = initSerializationStream();
    {
        Archive ar(os);
        ar(name, args...);
    }
    return os.str();
}

template <class Result, class Archive = cereal::BinaryOutputArchive>
std::string serializeResult(const std::string& name, const Result& result, const ErrorCode& ec) {
    std::ostringstream& os = initSerializationStream();
    {
        Archive ar(os);
        ar(name, ec);
        if (!ec) {
            ar(result);
        }
    }
    return os.str();
}

// A reply of a method whose completion carries only an error code.
template <class Archive = cereal::BinaryOutputArchive>
std::string serializeResult(const std::string& name, const ErrorCode& ec) {
    std::ostringstream& os = initSerializationStream();
    {
        Archive ar(os);
        ar(name, ec);
    }
    return os.str();
}

// Reads one message body in place (no copy); reading past its end throws cereal::Exception.
class MessageInput {
public:
    explicit MessageInput(const std::string& body);
    // The body must outlive the reader.
    explicit MessageInput(std::string&& body) = delete;
    MessageInput(const MessageInput&) = delete;
    MessageInput& operator=(const MessageInput&) = delete;

    cereal::BinaryInputArchive& archive() { return m_archive; }
    std::string readMethodName();
    template <class T>
    T read() {
        T value{};
        m_archive(value);
        return value;
    }

private:
    class BodyBuffer : public std::streambuf {
    public:
        explicit BodyBuffer(const std::string& body);
    };

    BodyBuffer m_buffer;
    std::istream m_stream;
    cereal::BinaryInputArchive m_archive;
};

}  // namespace tarn::armi::detail
