#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/protocol/RpcMessageHeader.h"
#include "quorlane/protocol/RpcType.h"

namespace quorlane {
namespace transport {
class RpcMessageBuffer;
}
namespace protocol {

// Deepest nesting of structs and containers that skip follows on received data.
constexpr int kMaxSkipDepth = 64;

class RpcProtocol {
public:
    virtual ~RpcProtocol() = default;

    virtual void writeMessageBegin(transport::RpcMessageBuffer& buffer, const RpcMessageHeader& header) = 0;
    virtual void writeMessageEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void writeStructBegin(transport::RpcMessageBuffer& buffer, const char* name) = 0;
    virtual void writeStructEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void writeFieldBegin(transport::RpcMessageBuffer& buffer, const char* name, RpcType::type type,
                                 int16_t id) = 0;
    virtual void writeFieldEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void writeFieldStop(transport::RpcMessageBuffer& buffer) = 0;
    virtual void writeMapBegin(transport::RpcMessageBuffer& buffer, RpcType::type keyType,
                               RpcType::type valueType, uint32_t count) = 0;
    virtual void writeMapEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void writeListBegin(transport::RpcMessageBuffer& buffer, RpcType::type elementType,
                                uint32_t count) = 0;
    virtual void writeListEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void writeSetBegin(transport::RpcMessageBuffer& buffer, RpcType::type elementType,
                               uint32_t count) = 0;
    virtual void writeSetEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void writeBool(transport::RpcMessageBuffer& buffer, bool value) = 0;
    virtual void writeByte(transport::RpcMessageBuffer& buffer, int8_t value) = 0;
    virtual void writeI16(transport::RpcMessageBuffer& buffer, int16_t value) = 0;
    virtual void writeI32(transport::RpcMessageBuffer& buffer, int32_t value) = 0;
    virtual void writeI64(transport::RpcMessageBuffer& buffer, int64_t value) = 0;
    virtual void writeDouble(transport::RpcMessageBuffer& buffer, double value) = 0;
    virtual void writeString(transport::RpcMessageBuffer& buffer, const std::string& value) = 0;
    virtual void writeBinary(transport::RpcMessageBuffer& buffer, const std::vector<uint8_t>& value) = 0;
    virtual void writeBinaryPtr(transport::RpcMessageBuffer& buffer,
                                const std::shared_ptr<std::vector<uint8_t>>& value) = 0;

    virtual void readMessageBegin(transport::RpcMessageBuffer& buffer, RpcMessageHeader& header) = 0;
    virtual void readMessageEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void readStructBegin(transport::RpcMessageBuffer& buffer, std::string& name) = 0;
    virtual void readStructEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void readFieldBegin(transport::RpcMessageBuffer& buffer, std::string& name, RpcType::type& type,
                                int16_t& id) = 0;
    virtual void readFieldEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void readMapBegin(transport::RpcMessageBuffer& buffer, RpcType::type& keyType,
                              RpcType::type& valueType, uint32_t& count) = 0;
    virtual void readMapEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void readListBegin(transport::RpcMessageBuffer& buffer, RpcType::type& elementType,
                               uint32_t& count) = 0;
    virtual void readListEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void readSetBegin(transport::RpcMessageBuffer& buffer, RpcType::type& elementType,
                              uint32_t& count) = 0;
    virtual void readSetEnd(transport::RpcMessageBuffer& buffer) = 0;
    virtual void readBool(transport::RpcMessageBuffer& buffer, bool& value) = 0;
    virtual void readByte(transport::RpcMessageBuffer& buffer, int8_t& value) = 0;
    virtual void readI16(transport::RpcMessageBuffer& buffer, int16_t& value) = 0;
    virtual void readI32(transport::RpcMessageBuffer& buffer, int32_t& value) = 0;
    virtual void readI64(transport::RpcMessageBuffer& buffer, int64_t& value) = 0;
    virtual void readDouble(transport::RpcMessageBuffer& buffer, double& value) = 0;
    virtual void readString(transport::RpcMessageBuffer& buffer, std::string& value) = 0;
    virtual void readBinary(transport::RpcMessageBuffer& buffer, std::vector<uint8_t>& value) = 0;
    virtual void readBinaryPtr(transport::RpcMessageBuffer& buffer,
                               std::shared_ptr<std::vector<uint8_t>>& value) = 0;
    virtual void skip(transport::RpcMessageBuffer& buffer, RpcType::type type);
};

// Smallest number of wire bytes one value of the type can take; 0 for codes that consume nothing.
uint32_t minimumWireSize(RpcType::type type);

// Consumes one value of the given type through the protocol's reads. Refuses nesting deeper than
// kMaxSkipDepth and containers of a type that consumes nothing (E_PROTOCOL_INVALID_DATA).
template <typename Protocol>
void skip(transport::RpcMessageBuffer& buffer, Protocol& protocol, RpcType::type type, int depth = 0) {
    using exceptions::RpcErrorCode;
    using exceptions::RpcException;
    switch (type) {
        case RpcType::T_BOOL: {
            bool v;
            protocol.readBool(buffer, v);
            return;
        }
        case RpcType::T_BYTE: {
            int8_t v;
            protocol.readByte(buffer, v);
            return;
        }
        case RpcType::T_DOUBLE: {
            double v;
            protocol.readDouble(buffer, v);
            return;
        }
        case RpcType::T_I16: {
            int16_t v;
            protocol.readI16(buffer, v);
            return;
        }
        case RpcType::T_I32: {
            int32_t v;
            protocol.readI32(buffer, v);
            return;
        }
        case RpcType::T_I64: {
            int64_t v;
            protocol.readI64(buffer, v);
            return;
        }
        case RpcType::T_STRING: {
            std::string v;
            protocol.readString(buffer, v);
            return;
        }
        case RpcType::T_BINARY: {
            std::vector<uint8_t> v;
            protocol.readBinary(buffer, v);
            return;
        }
        default:
            break;
    }
    if (type != RpcType::T_STRUCT && type != RpcType::T_MAP && type != RpcType::T_SET &&
        type != RpcType::T_LIST) {
        return;
    }
    if (depth >= kMaxSkipDepth) {
        throw RpcException(RpcErrorCode::E_PROTOCOL_INVALID_DATA);
    }
    if (type == RpcType::T_STRUCT) {
        std::string name;
        protocol.readStructBegin(buffer, name);
        for (;;) {
            RpcType::type fieldType;
            int16_t id;
            protocol.readFieldBegin(buffer, name, fieldType, id);
            if (fieldType == RpcType::T_STOP) {
                break;
            }
            skip(buffer, protocol, fieldType, depth + 1);
            protocol.readFieldEnd(buffer);
        }
        protocol.readStructEnd(buffer);
    } else if (type == RpcType::T_MAP) {
        RpcType::type keyType, valueType;
        uint32_t count;
        protocol.readMapBegin(buffer, keyType, valueType, count);
        if (count > 0 && minimumWireSize(keyType) + minimumWireSize(valueType) == 0) {
            throw RpcException(RpcErrorCode::E_PROTOCOL_INVALID_DATA);
        }
        for (uint32_t i = 0; i < count; ++i) {
            skip(buffer, protocol, keyType, depth + 1);
            skip(buffer, protocol, valueType, depth + 1);
        }
        protocol.readMapEnd(buffer);
    } else {
        RpcType::type elementType;
        uint32_t count;
        if (type == RpcType::T_SET) {
            protocol.readSetBegin(buffer, elementType, count);
        } else {
            protocol.readListBegin(buffer, elementType, count);
        }
        if (count > 0 && minimumWireSize(elementType) == 0) {
            throw RpcException(RpcErrorCode::E_PROTOCOL_INVALID_DATA);
        }
        for (uint32_t i = 0; i < count; ++i) {
            skip(buffer, protocol, elementType, depth + 1);
        }
        if (type == RpcType::T_SET) {
            protocol.readSetEnd(buffer);
        } else {
            protocol.readListEnd(buffer);
        }
    }
}

}  // namespace protocol
}  // namespace quorlane
