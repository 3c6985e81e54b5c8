#pragma once

#include <cstdint>
#include <string>

#include "quorlane/exceptions/RpcUserException.h"

namespace exceptions {

// Declared exception: a value the service rejected. Error code always E_USER_DEFINED;
// travels as a struct of message (2) and value (3), never the error code.
class InvalidValueException : public quorlane::exceptions::RpcUserException {
public:
    InvalidValueException() = default;
    explicit InvalidValueException(const std::string& text) : RpcUserException(text) {}

    std::string toString() const override;
    void read(quorlane::transport::RpcMessageBuffer& buffer,
              quorlane::protocol::RpcProtocol* protocol) override;
    void write(quorlane::transport::RpcMessageBuffer& buffer,
               quorlane::protocol::RpcProtocol* protocol) const override;

    bool operator==(const InvalidValueException& other) const;
    bool operator<(const InvalidValueException& other) const;
    bool operator>(const InvalidValueException& other) const;

    int32_t value = 0;
    struct Isset {
        bool value = false;
    } isset;

private:
    int order(const InvalidValueException& other) const;
};

// Declared exception: the operation cannot be done now. Travels as message (2) and reason (3).
class OperationNotSupported : public quorlane::exceptions::RpcUserException {
public:
    OperationNotSupported() = default;
    explicit OperationNotSupported(const std::string& text) : RpcUserException(text) {}

    std::string toString() const override;
    void read(quorlane::transport::RpcMessageBuffer& buffer,
              quorlane::protocol::RpcProtocol* protocol) override;
    void write(quorlane::transport::RpcMessageBuffer& buffer,
               quorlane::protocol::RpcProtocol* protocol) const override;

    bool operator==(const OperationNotSupported& other) const;
    bool operator<(const OperationNotSupported& other) const;
    bool operator>(const OperationNotSupported& other) const;

    std::string reason;
    struct Isset {
        bool reason = false;
    } isset;

private:
    int order(const OperationNotSupported& other) const;
};

}  // namespace exceptions
