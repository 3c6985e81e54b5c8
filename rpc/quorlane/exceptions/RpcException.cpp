/*
 * Implements the library's exception and its wire form, a struct with an I32 error code and an
 * optional message string. A failure stored with write() on one side can be rebuilt with read() on
 * the other. Both directions use the same two field ids, and reading steps over fields it does not
 * know.
 */
#include "quorlane/exceptions/RpcException.h"

#include "quorlane/protocol/RpcProtocol.h"

namespace quorlane {
namespace exceptions {

namespace {
constexpr int16_t kFieldErrorCode = 1;
constexpr int16_t kFieldMessage = 2;
}  // namespace

RpcException::RpcException(RpcErrorCode::type code, const std::string& text)
    : errorCode(code), message(text) {}

RpcException::RpcException(const RpcException& other)
    : std::exception(other), protocol::RpcBase(other), errorCode(other.errorCode), message(other.message) {}

RpcException& RpcException::operator=(const RpcException& other) {
    errorCode = other.errorCode;
    message = other.message;
    return *this;
}

RpcException::~RpcException() = default;

// Gives only the name of the code; the message text appears in toString().
const char* RpcException::what() const noexcept {
    return errorCodeName(errorCode);
}

std::string RpcException::toString() const {
    // Code E_TRANSPORT_CLOSED with message "peer gone" gives "RpcException(E_TRANSPORT_CLOSED,
    // peer gone)"; without a message the comma is left out too.
    std::string text = std::string("RpcException(") + errorCodeName(errorCode);
    if (!message.empty()) {
        text += ", " + message;
    }
    return text + ")";
}

void RpcException::read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) {
    std::string name;
    protocol->readStructBegin(buffer, name);
    for (;;) {
        protocol::RpcType::type type;
        int16_t id = 0;
        protocol->readFieldBegin(buffer, name, type, id);
        if (type == protocol::RpcType::T_STOP) {
            break;
        }
        // Id and type must both match. A known id with another type goes to skip(), so that
        // reading can go on at the next field. A field that does not arrive leaves its member at
        // the earlier value.
        if (id == kFieldErrorCode && type == protocol::RpcType::T_I32) {
            int32_t code = 0;
            protocol->readI32(buffer, code);
            errorCode = static_cast<RpcErrorCode::type>(code);
        } else if (id == kFieldMessage && type == protocol::RpcType::T_STRING) {
            protocol->readString(buffer, message);
        } else {
            protocol->skip(buffer, type);
        }
        protocol->readFieldEnd(buffer);
    }
    protocol->readStructEnd(buffer);
}

void RpcException::write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "RpcException");
    protocol->writeFieldBegin(buffer, "errorCode", protocol::RpcType::T_I32, kFieldErrorCode);
    protocol->writeI32(buffer, errorCode);
    protocol->writeFieldEnd(buffer);
    // An empty message is not sent, so the reading object keeps the message it already had.
    if (!message.empty()) {
        protocol->writeFieldBegin(buffer, "message", protocol::RpcType::T_STRING, kFieldMessage);
        protocol->writeString(buffer, message);
        protocol->writeFieldEnd(buffer);
    }
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

}  // namespace exceptions
}  // namespace quorlane
