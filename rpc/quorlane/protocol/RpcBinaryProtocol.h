#pragma once

#include <cstdint>

#include "quorlane/protocol/RpcProtocol.h"
#include "quorlane/protocol/RpcProtocolFactory.h"

namespace quorlane {
namespace protocol {

// Big-endian, fixed-width integers, length-prefixed strings, numbered fields with a type byte.
// Stateless apart from its limits, so one instance serves many threads.
class RpcBinaryProtocol : public RpcProtocol {
public:
    // A limit of 0 means none.
    explicit RpcBinaryProtocol(int32_t stringLimit = 0, int32_t containerLimit = 0);

    void writeMessageBegin(transport::RpcMessageBuffer& buffer, const RpcMessageHeader& header) override;
    void writeMessageEnd(transport::RpcMessageBuffer& buffer) override;
    void writeStructBegin(transport::RpcMessageBuffer& buffer, const char* name) override;
    void writeStructEnd(transport::RpcMessageBuffer& buffer) override;
    void writeFieldBegin(transport::RpcMessageBuffer& buffer, const char* name, RpcType::type type,
                         int16_t id) override;
    void writeFieldEnd(transport::RpcMessageBuffer& buffer) override;
    void writeFieldStop(transport::RpcMessageBuffer& buffer) override;
    void writeMapBegin(transport::RpcMessageBuffer& buffer, RpcType::type keyType, RpcType::type valueType,
                       uint32_t count) override;
    void writeMapEnd(transport::RpcMessageBuffer& buffer) override;
    void writeListBegin(transport::RpcMessageBuffer& buffer, RpcType::type elementType,
                        uint32_t count) override;
    void writeListEnd(transport::RpcMessageBuffer& buffer) override;
    void writeSetBegin(transport::RpcMessageBuffer& buffer, RpcType::type elementType,
                       uint32_t count) override;
    void writeSetEnd(transport::RpcMessageBuffer& buffer) override;
    void writeBool(transport::RpcMessageBuffer& buffer, bool value) override;
    void writeByte(transport::RpcMessageBuffer& buffer, int8_t value) override;
    void writeI16(transport::RpcMessageBuffer& buffer, int16_t value) override;
    void writeI32(transport::RpcMessageBuffer& buffer, int32_t value) override;
    void writeI64(transport::RpcMessageBuffer& buffer, int64_t value) override;
    void writeDouble(transport::RpcMessageBuffer& buffer, double value) override;
    void writeString(transport::RpcMessageBuffer& buffer, const std::string& value) override;
    void writeBinary(transport::RpcMessageBuffer& buffer, const std::vector<uint8_t>& value) override;
    void writeBinaryPtr(transport::RpcMessageBuffer& buffer,
                        const std::shared_ptr<std::vector<uint8_t>>& value) override;

    void readMessageBegin(transport::RpcMessageBuffer& buffer, RpcMessageHeader& header) override;
    void readMessageEnd(transport::RpcMessageBuffer& buffer) override;
    void readStructBegin(transport::RpcMessageBuffer& buffer, std::string& name) override;
    void readStructEnd(transport::RpcMessageBuffer& buffer) override;
    void readFieldBegin(transport::RpcMessageBuffer& buffer, std::string& name, RpcType::type& type,
                        int16_t& id) override;
    void readFieldEnd(transport::RpcMessageBuffer& buffer) override;
    void readMapBegin(transport::RpcMessageBuffer& buffer, RpcType::type& keyType, RpcType::type& valueType,
                      uint32_t& count) override;
    void readMapEnd(transport::RpcMessageBuffer& buffer) override;
    void readListBegin(transport::RpcMessageBuffer& buffer, RpcType::type& elementType,
                       uint32_t& count) override;
    void readListEnd(transport::RpcMessageBuffer& buffer) override;
    void readSetBegin(transport::RpcMessageBuffer& buffer, RpcType::type& elementType,
                      uint32_t& count) override;
    void readSetEnd(transport::RpcMessageBuffer& buffer) override;
    void readBool(transport::RpcMessageBuffer& buffer, bool& value) override;
    void readByte(transport::RpcMessageBuffer& buffer, int8_t& value) override;
    void readI16(transport::RpcMessageBuffer& buffer, int16_t& value) override;
    void readI32(transport::RpcMessageBuffer& buffer, int32_t& value) override;
    void readI64(transport::RpcMessageBuffer& buffer, int64_t& value) override;
    void readDouble(transport::RpcMessageBuffer& buffer, double& value) override;
    void readString(transport::RpcMessageBuffer& buffer, std::string& value) override;
    void readBinary(transport::RpcMessageBuffer& buffer, std::vector<uint8_t>& value) override;
    void readBinaryPtr(transport::RpcMessageBuffer& buffer,
                       std::shared_ptr<std::vector<uint8_t>>& value) override;

    const int32_t stringLimit;
    const int32_t containerLimit;

private:
    uint32_t readContainerCount(transport::RpcMessageBuffer& buffer, uint32_t elementSize);
    uint32_t readLength(transport::RpcMessageBuffer& buffer);
    RpcType::type readType(transport::RpcMessageBuffer& buffer);
};

class RpcBinaryProtocolFactory : public RpcProtocolFactory {
public:
    explicit RpcBinaryProtocolFactory(int32_t stringLimit = 0, int32_t containerLimit = 0)
        : stringLimit(stringLimit), containerLimit(containerLimit) {}
    std::shared_ptr<RpcProtocol> getProtocol() override {
        return std::make_shared<RpcBinaryProtocol>(stringLimit, containerLimit);
    }

    const int32_t stringLimit;
    const int32_t containerLimit;
};

}  // namespace protocol
}  // namespace quorlane
