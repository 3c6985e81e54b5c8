/*
 * Encodes and decodes RPC messages in a compact binary form: big-endian numbers, fields marked by
 * type and id, and strings and containers preceded by a 32-bit size. Each write method has a read
 * method that must take the same parts in the same order, because the data holds no names or
 * padding to recover from a mismatch. Fixed-width values pass through writeBig and readBig. Sizes
 * from the wire pass through readLength or readContainerCount, which check them against the
 * configured limits and the bytes left before a caller uses them.
 */
#include "quorlane/protocol/RpcBinaryProtocol.h"

#include <algorithm>
#include <cstring>

#include "quorlane/transport/RpcMessageBuffer.h"

namespace quorlane {
namespace protocol {

using exceptions::RpcErrorCode;
using exceptions::RpcException;
using transport::RpcMessageBuffer;

namespace {

// The first word of a message holds the version in its upper 16 bits and the message type in its
// lowest byte. The version has the top bit set, so the word is negative when read as int32_t.
constexpr uint32_t kVersionMask = 0xFFFF0000u;
constexpr uint32_t kVersion1 = 0x80010000u;

template <typename T>
void writeBig(RpcMessageBuffer& buffer, T value) {
    uint8_t bytes[sizeof(T)];
    // The unsigned copy keeps the shifts free of sign extension.
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Stores the lowest byte last, whatever the host's byte order: an int16_t of 258 (0x0102)
        // becomes 01 02.
        bytes[sizeof(T) - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    buffer.write(bytes, sizeof(T));
}

template <typename T>
T readBig(RpcMessageBuffer& buffer) {
    uint8_t bytes[sizeof(T)];
    buffer.read(bytes, sizeof(T));
    std::make_unsigned_t<T> bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Small types are promoted to int by the shift, so the result is cast back to the type's
        // width. Bytes FF FE give 0xFFFE, which is returned as -2 for int16_t.
        bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | bytes[i]);
    }
    return static_cast<T>(bits);
}

}  // namespace

// Negative limits become 0, which readLength and readContainerCount treat as no limit. Inside the
// parentheses the names mean the parameters, not the members.
RpcBinaryProtocol::RpcBinaryProtocol(int32_t stringLimit, int32_t containerLimit)
    : stringLimit(std::max(stringLimit, 0)), containerLimit(std::max(containerLimit, 0)) {}

void RpcBinaryProtocol::writeMessageBegin(RpcMessageBuffer& buffer, const RpcMessageHeader& header) {
    // A message type of 1 gives 0x80010001. With the three ids below, the header takes 4 * 4 = 16
    // bytes.
    writeBig<uint32_t>(buffer, kVersion1 | static_cast<uint32_t>(header.messageType));
    writeBig<int32_t>(buffer, header.serviceId);
    writeBig<int32_t>(buffer, header.functionId);
    writeBig<int32_t>(buffer, header.sequenceId);
}

// Message and structure boundaries take no bytes in this encoding; a structure ends at its stop
// marker. The empty methods exist to satisfy the protocol interface.
void RpcBinaryProtocol::writeMessageEnd(RpcMessageBuffer&) {}
void RpcBinaryProtocol::writeStructBegin(RpcMessageBuffer&, const char*) {}
void RpcBinaryProtocol::writeStructEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::writeFieldBegin(RpcMessageBuffer& buffer, const char*, RpcType::type type,
                                        int16_t id) {
    // A field header takes 3 bytes, one for the type and two for the id; id 4 is sent as 00 04.
    // The name is not sent.
    writeBig<int8_t>(buffer, static_cast<int8_t>(type));
    writeBig<int16_t>(buffer, id);
}

void RpcBinaryProtocol::writeFieldEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::writeFieldStop(RpcMessageBuffer& buffer) {
    // One byte with no id after it; readFieldBegin relies on this.
    writeBig<int8_t>(buffer, RpcType::T_STOP);
}

void RpcBinaryProtocol::writeMapBegin(RpcMessageBuffer& buffer, RpcType::type keyType,
                                      RpcType::type valueType, uint32_t count) {
    // The map header takes 1 + 1 + 4 = 6 bytes. The caller must then write exactly count key and
    // value pairs, since no end marker follows.
    writeBig<int8_t>(buffer, static_cast<int8_t>(keyType));
    writeBig<int8_t>(buffer, static_cast<int8_t>(valueType));
    writeBig<uint32_t>(buffer, count);
}

void RpcBinaryProtocol::writeMapEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::writeListBegin(RpcMessageBuffer& buffer, RpcType::type elementType, uint32_t count) {
    writeBig<int8_t>(buffer, static_cast<int8_t>(elementType));
    writeBig<uint32_t>(buffer, count);
}

void RpcBinaryProtocol::writeListEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::writeSetBegin(RpcMessageBuffer& buffer, RpcType::type elementType, uint32_t count) {
    // Sets share the list layout, a 5-byte header and then the elements; uniqueness is not
    // checked.
    writeListBegin(buffer, elementType, count);
}

void RpcBinaryProtocol::writeSetEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::writeBool(RpcMessageBuffer& buffer, bool value) {
    writeBig<int8_t>(buffer, value ? 1 : 0);
}

void RpcBinaryProtocol::writeByte(RpcMessageBuffer& buffer, int8_t value) {
    writeBig<int8_t>(buffer, value);
}

void RpcBinaryProtocol::writeI16(RpcMessageBuffer& buffer, int16_t value) {
    writeBig<int16_t>(buffer, value);
}

void RpcBinaryProtocol::writeI32(RpcMessageBuffer& buffer, int32_t value) {
    writeBig<int32_t>(buffer, value);
}

void RpcBinaryProtocol::writeI64(RpcMessageBuffer& buffer, int64_t value) {
    writeBig<int64_t>(buffer, value);
}

void RpcBinaryProtocol::writeDouble(RpcMessageBuffer& buffer, double value) {
    uint64_t bits;
    // Copies the bit pattern so that the integer path can order the bytes; a numeric conversion
    // would lose the fraction.
    std::memcpy(&bits, &value, sizeof(bits));
    writeBig<uint64_t>(buffer, bits);
}

void RpcBinaryProtocol::writeString(RpcMessageBuffer& buffer, const std::string& value) {
    // The prefix counts bytes and no terminator is sent: "ab" takes 4 + 2 = 6 bytes.
    writeBig<uint32_t>(buffer, static_cast<uint32_t>(value.size()));
    buffer.write(value.data(), static_cast<uint32_t>(value.size()));
}

void RpcBinaryProtocol::writeBinary(RpcMessageBuffer& buffer, const std::vector<uint8_t>& value) {
    writeBig<uint32_t>(buffer, static_cast<uint32_t>(value.size()));
    buffer.write(value.data(), static_cast<uint32_t>(value.size()));
}

void RpcBinaryProtocol::writeBinaryPtr(RpcMessageBuffer& buffer,
                                       const std::shared_ptr<std::vector<uint8_t>>& value) {
    if (value) {
        writeBinary(buffer, *value);
    } else {
        // A null pointer is sent as length 0. readBinaryPtr creates a vector for that, so null and
        // empty can't be told apart after a round trip.
        writeBinary(buffer, std::vector<uint8_t>());
    }
}

void RpcBinaryProtocol::readMessageBegin(RpcMessageBuffer& buffer, RpcMessageHeader& header) {
    int32_t word = readBig<int32_t>(buffer);
    // A non-negative word lacks the top bit that marks a versioned header, so it is reported
    // separately from a wrong version.
    if (word >= 0) {
        throw RpcException(RpcErrorCode::E_PROTOCOL_UNKOWN_VERSION);
    }
    // The comparison ignores the lower 16 bits, which hold the type. 0x80020001 fails here, while
    // 0x80010001 passes and yields type 1.
    if ((static_cast<uint32_t>(word) & kVersionMask) != kVersion1) {
        throw RpcException(RpcErrorCode::E_PROTOCOL_BAD_VERSION);
    }
    header.messageType = static_cast<RpcMessageType::type>(word & 0xFF);
    header.serviceId = readBig<int32_t>(buffer);
    header.functionId = readBig<int32_t>(buffer);
    header.sequenceId = readBig<int32_t>(buffer);
}

void RpcBinaryProtocol::readMessageEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::readStructBegin(RpcMessageBuffer&, std::string& name) {
    name.clear();
}

void RpcBinaryProtocol::readStructEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::readFieldBegin(RpcMessageBuffer& buffer, std::string&, RpcType::type& type,
                                       int16_t& id) {
    type = readType(buffer);
    // A stop marker carries no id, so reading one would consume bytes that belong to whatever
    // follows the structure.
    if (type == RpcType::T_STOP) {
        id = 0;
        return;
    }
    id = readBig<int16_t>(buffer);
}

void RpcBinaryProtocol::readFieldEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::readMapBegin(RpcMessageBuffer& buffer, RpcType::type& keyType,
                                     RpcType::type& valueType, uint32_t& count) {
    keyType = readType(buffer);
    valueType = readType(buffer);
    // Both types have to be read first, because the smallest possible size of a pair bounds the
    // believable count.
    count = readContainerCount(buffer, minimumWireSize(keyType) + minimumWireSize(valueType));
}

void RpcBinaryProtocol::readMapEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::readListBegin(RpcMessageBuffer& buffer, RpcType::type& elementType, uint32_t& count) {
    elementType = readType(buffer);
    count = readContainerCount(buffer, minimumWireSize(elementType));
}

void RpcBinaryProtocol::readListEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::readSetBegin(RpcMessageBuffer& buffer, RpcType::type& elementType, uint32_t& count) {
    readListBegin(buffer, elementType, count);
}

void RpcBinaryProtocol::readSetEnd(RpcMessageBuffer&) {}

void RpcBinaryProtocol::readBool(RpcMessageBuffer& buffer, bool& value) {
    // Accepts any nonzero byte as true, although writeBool sends just 1 or 0.
    value = readBig<int8_t>(buffer) != 0;
}

void RpcBinaryProtocol::readByte(RpcMessageBuffer& buffer, int8_t& value) {
    value = readBig<int8_t>(buffer);
}

void RpcBinaryProtocol::readI16(RpcMessageBuffer& buffer, int16_t& value) {
    value = readBig<int16_t>(buffer);
}

void RpcBinaryProtocol::readI32(RpcMessageBuffer& buffer, int32_t& value) {
    value = readBig<int32_t>(buffer);
}

void RpcBinaryProtocol::readI64(RpcMessageBuffer& buffer, int64_t& value) {
    value = readBig<int64_t>(buffer);
}

void RpcBinaryProtocol::readDouble(RpcMessageBuffer& buffer, double& value) {
    uint64_t bits = readBig<uint64_t>(buffer);
    std::memcpy(&value, &bits, sizeof(value));
}

void RpcBinaryProtocol::readString(RpcMessageBuffer& buffer, std::string& value) {
    // The length has been checked against the bytes left before resize allocates, so a huge false
    // length fails without reserving memory.
    uint32_t length = readLength(buffer);
    value.resize(length);
    buffer.read(value.data(), length);
}

void RpcBinaryProtocol::readBinary(RpcMessageBuffer& buffer, std::vector<uint8_t>& value) {
    uint32_t length = readLength(buffer);
    value.resize(length);
    buffer.read(value.data(), length);
}

void RpcBinaryProtocol::readBinaryPtr(RpcMessageBuffer& buffer,
                                      std::shared_ptr<std::vector<uint8_t>>& value) {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    // The caller's pointer moves to a new vector before the read. Other holders of the old vector
    // keep their data, and if the read throws, value already refers to the new one.
    value = bytes;
    readBinary(buffer, *bytes);
}

RpcType::type RpcBinaryProtocol::readType(RpcMessageBuffer& buffer) {
    // Read as unsigned, so a byte of 0x80 or above doesn't turn into a negative type.
    return static_cast<RpcType::type>(readBig<uint8_t>(buffer));
}

// Container count: sign, limit, then no more elements than the bytes left can hold
// (elements of a type that consumes nothing count as one byte each).
uint32_t RpcBinaryProtocol::readContainerCount(RpcMessageBuffer& buffer, uint32_t elementSize) {
    // Written as uint32_t but read as signed: FF FF FF FF arrives as -1 and is refused below.
    int32_t count = readBig<int32_t>(buffer);
    if (count < 0) {
        throw RpcException(RpcErrorCode::E_PROTOCOL_NEGATIVE_SIZE);
    }
    // The limit itself is allowed: with a limit of 100, a count of 100 passes and 101 throws.
    if (containerLimit != 0 && containerLimit < count) {
        throw RpcException(RpcErrorCode::E_PROTOCOL_SIZE_LIMIT);
    }
    // Dividing avoids the overflow that count * elementSize could cause, and the minimum of 1
    // prevents division by zero. With 10 bytes left and 4-byte elements, 10 / 4 = 2, so a count of
    // 3 is refused.
    if (static_cast<uint32_t>(count) > buffer.remaining() / std::max<uint32_t>(elementSize, 1)) {
        throw RpcException(RpcErrorCode::E_PROTOCOL_INVALID_DATA);
    }
    return static_cast<uint32_t>(count);
}

// String or binary length: sign, limit, then it must fit in the bytes left before anything is reserved.
uint32_t RpcBinaryProtocol::readLength(RpcMessageBuffer& buffer) {
    int32_t length = readBig<int32_t>(buffer);
    // Must come before the cast to unsigned below, which would turn a negative length into a large
    // positive one.
    if (length < 0) {
        throw RpcException(RpcErrorCode::E_PROTOCOL_NEGATIVE_SIZE);
    }
    if (stringLimit > 0 && stringLimit < length) {
        throw RpcException(RpcErrorCode::E_PROTOCOL_SIZE_LIMIT);
    }
    // Exactly filling the buffer is fine: with 6 bytes left, a length of 6 passes and 7 throws.
    if (static_cast<uint32_t>(length) > buffer.remaining()) {
        throw RpcException(RpcErrorCode::E_BUFFER_END_OF_FILE);
    }
    return static_cast<uint32_t>(length);
}

}  // namespace protocol
}  // namespace quorlane
