#pragma once

// Building and reading message bodies. A built message is a buffer whose first
// 4 bytes are reserved for the length (MessageReader::writeMessageWithHeader fills them).
//   call:  name, arguments...
//   reply: name, int32 error value, result (only when the error value is 0)
//   event: broadcast name, int32 0, event value (serializeResult with no error)

#include <cerrno>
#include <ostream>
#include <sstream>
#include <string>
#include "debug/OSW_debug.h"
#include "tarn/armi/Flavour.h"
#include "tarn/armi/MessageReader.h"

#include "tarn/armi/WireTypes.h"

namespace tarn::armi::detail {

// The calling thread's output stream, emptied and holding the 4 length placeholder bytes.
std::ostringstream& initSerializationStream();

// The calling thread's message buffer, emptied and holding the 4 length placeholder bytes,
// with an output stream that appends to it. The buffer keeps its capacity from message to
// message, so building allocates only for a message larger than any before on the thread.
// A built message stays valid until the thread builds the next one.
class MessageBuilder {
public:
    static MessageBuilder& begin();
    std::ostream& stream() { return m_stream; }
    std::string& message() { return m_buffer.text; }

private:
    struct Appender : std::streambuf {
        std::string text;
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            text.append(s, static_cast<std::size_t>(n));
            return n;
        }
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                text.push_back(traits_type::to_char_type(c));
            }
            return traits_type::not_eof(c);
        }
    };
    MessageBuilder() : m_stream(&m_buffer) {}

    Appender m_buffer;
    std::ostream m_stream;
};

// A call message in the thread's message buffer: name, arguments.
template <class Archive, class... Args>
std::string& buildMethodCall(const std::string& name, const Args&... args) {
    MessageBuilder& builder = MessageBuilder::begin();
    {
        Archive ar(builder.stream());
        ar(name, args...);
    }
    return builder.message();
}

// A reply (or event) in the thread's message buffer: name, error value, the result when
// the error value is 0.
template <class Result, class Archive = cereal::BinaryOutputArchive>
std::string& buildResult(const std::string& name, const Result& result, const ErrorCode& ec) {
    MessageBuilder& builder = MessageBuilder::begin();
    {
        Archive ar(builder.stream());
        ar(name, ec);
        if (!ec) {
            ar(result);
        }
    }
    return builder.message();
}

// A reply of a method whose completion carries only an error code.
template <class Archive = cereal::BinaryOutputArchive>
std::string& buildResult(const std::string& name, const ErrorCode& ec) {
    MessageBuilder& builder = MessageBuilder::begin();
    {
        Archive ar(builder.stream());
        ar(name, ec);
    }
    return builder.message();
}

template <class Archive, class... Args>
std::string serializeMethodCall(const std::string& name, const Args&... args) {
    return buildMethodCall<Archive>(name, args...);
}

template <class Result, class Archive = cereal::BinaryOutputArchive>
std::string serializeResult(const std::string& name, const Result& result, const ErrorCode& ec) {
    return buildResult<Result, Archive>(name, result, ec);
}

template <class Archive = cereal::BinaryOutputArchive>
std::string serializeResult(const std::string& name, const ErrorCode& ec) {
    return buildResult<Archive>(name, ec);
}

// The reply of a call as build() makes it in the thread's message buffer or, when that
// reply cannot travel, an error reply in its place: EMSGSIZE for a body above the frame
// limit, EOVERFLOW for a value the wire cannot carry. Answering a call never throws for
// its result.
template <class Build>
std::string& replyOrError(const std::string& name, Build&& build) {
    std::string reason;
    int error = EOVERFLOW;
    try {
        std::string& message = build();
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
    return buildResult(name, wireError(error));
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
    // Into a text that keeps its capacity from message to message.
    void readMethodName(std::string& name) { m_archive(name); }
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
