#pragma once

// Byte helpers for the tests: hex tables, encoding into and decoding from message buffers.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcMessageBuffer.h"

namespace telsg {
namespace test {

using Bytes = std::vector<uint8_t>;

// "08 00 01 'abc' 00": hex bytes separated by blanks; a quoted run stands for its characters.
inline Bytes hexBytes(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '\'') {
            size_t end = text.find('\'', i + 1);
            out.insert(out.end(), text.begin() + static_cast<long>(i) + 1,
                       text.begin() + static_cast<long>(end));
            i = end + 1;
        } else {
            out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

inline std::string hexText(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A received message holding exactly these body bytes.
inline std::unique_ptr<quorlane::transport::RpcMessageBuffer> received(const Bytes& body) {
    auto buffer = std::make_unique<quorlane::transport::RpcMessageBuffer>(static_cast<uint32_t>(body.size()));
    if (!body.empty()) {
        std::memcpy(buffer->data.get() + quorlane::transport::RpcMessageBuffer::kHeaderRoom, body.data(),
                    body.size());
    }
    return buffer;
}

inline Bytes written(const quorlane::transport::RpcMessageBuffer& buffer) {
    return Bytes(buffer.data.get() + quorlane::transport::RpcMessageBuffer::kHeaderRoom,
                 buffer.data.get() + buffer.position);
}

template <class T>
Bytes encode(const T& value) {
    quorlane::protocol::RpcBinaryProtocol protocol;
    quorlane::transport::RpcMessageBuffer buffer;
    value.write(buffer, &protocol);
    return written(buffer);
}

// Reads into `into`; returns the number of bytes left unread.
template <class T>
uint32_t decodeInto(T& into, const Bytes& body) {
    quorlane::protocol::RpcBinaryProtocol protocol;
    auto buffer = received(body);
    into.read(*buffer, &protocol);
    return buffer->remaining();
}

template <class T>
T decode(const Bytes& body) {
    T value;
    decodeInto(value, body);
    return value;
}

}  // namespace test
}  // namespace telsg
