#pragma once

// Building and reading message bodies. A built message is a buffer whose first
// 4 bytes are reserved for the length (MessageReader::writeMessageWithHeader fills them).
//   call:  name, arguments...
//   reply: name, int32 error value, result (only when the error value is 0)
//   event: broadcast name, int32 0, event value (serializeResult with no error)

#include <cerrno>
#include <sstream>
#include <string>
#include "debug/OSW_debug.h"
#include "tarn/armi/Flavour.h"
#include "tarn/armi/MessageReader.h"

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

// The reply of a call as build() makes it or, when that reply cannot travel, an error
// reply in its place: EMSGSIZE for a body above the frame limit, EOVERFLOW for a value
// the wire cannot carry. Answering a call never throws for its result.
template <class Build>
std::string replyOrError(const std::string& name, Build&& build) {
    std::string reason;
    int error = EOVERFLOW;
    try {
        std::string message = build();
        if (message.size() - 4 <= MessageReader::kMaxMessageLength) {
            return message;
        }
        reason = std::to_string(message.size() - 4) + " bytes exceed the frame limit";
        error = EMSGSIZE;
    } catch (const cereal::Exception& e) {
        reason = e.what();
    }
    OSW_debugError("armi::Service::sendResult: result of %s cannot be sent (%s), replying error %d",
                   name.c_str(), reason.c_str(), error);
    return serializeResult(name, wireError(error));
}

// Reads one message body in place (no copy) through the bounded archive; reading past
// its end or undecodable bytes throw cereal::Exception.
class MessageInput {
public:
    explicit MessageInput(const std::string& body) : m_archive(body) {}
    // The body must outlive the reader.
    explicit MessageInput(std::string&& body) = delete;
    MessageInput(const MessageInput&) = delete;
    MessageInput& operator=(const MessageInput&) = delete;

    BoundedInputArchive& archive() { return m_archive; }
    std::string readMethodName() { return read<std::string>(); }
    template <class T>
    T read() {
        T value{};
        m_archive(value);
        return value;
    }

private:
    BoundedInputArchive m_archive;
};

}  // namespace tarn::armi::detail
