/*
 * Converts the arguments and results of the log service to and from a message buffer, through
 * whichever RpcProtocol the caller passes in. Writing emits the flagged fields followed by a stop
 * marker. Reading runs the shared loop in readFields, which offers each field to a callback of the
 * structure and skips what the callback declines. Both log calls share the handling of level, tag
 * and timestamp and differ in field 3, the payload.
 */
#include "quorlane/logging/RpcLogServiceParameters.h"

#include <functional>

#include "quorlane/protocol/RpcProtocol.h"

namespace quorlane {
namespace logging {

// The extern declarations in the header give these const arrays external linkage; without that
// include they would be local to this source file.
const char kLogServiceType[] = "logging.RpcLogService";
const char kLogServiceVersion[] = "1.0";

namespace RpcLogServiceParameters {

using protocol::RpcProtocol;
using protocol::RpcType;
using transport::RpcMessageBuffer;

namespace {

// Reads a struct: take(id, type) reads a field it knows and returns true; others are skipped.
void readFields(RpcMessageBuffer& buffer, RpcProtocol* protocol,
                const std::function<bool(int16_t, RpcType::type)>& take) {
    // Filled by the protocol but not consulted: fields are recognised by id and type alone.
    std::string name;
    protocol->readStructBegin(buffer, name);
    for (;;) {
        RpcType::type type;
        int16_t id = 0;
        protocol->readFieldBegin(buffer, name, type, id);
        // Tested before take, because a stop marker has neither a value to skip nor a field end to
        // read.
        if (type == RpcType::T_STOP) {
            break;
        }
        // A callback must consume the whole value when it returns true and nothing when it returns
        // false. If level arrives under id 1 as a string, for example, the callback declines and
        // skip removes the string, leaving the buffer at the next field.
        if (!take(id, type)) {
            protocol->skip(buffer, type);
        }
        protocol->readFieldEnd(buffer);
    }
    protocol->readStructEnd(buffer);
}

// The name is passed on for the protocol to use or drop; RpcBinaryProtocol drops it.
void writeString(RpcMessageBuffer& buffer, RpcProtocol* protocol, const char* name, int16_t id,
                 const std::string& value) {
    protocol->writeFieldBegin(buffer, name, RpcType::T_STRING, id);
    protocol->writeString(buffer, value);
    protocol->writeFieldEnd(buffer);
}

void writeLevel(RpcMessageBuffer& buffer, RpcProtocol* protocol, RpcLogLevel::type level) {
    protocol->writeFieldBegin(buffer, "level", RpcType::T_I32, 1);
    protocol->writeI32(buffer, level);
    protocol->writeFieldEnd(buffer);
}

// Fields common to both log calls: 1 level, 2 tag, 4 timestamp.
template <typename Args>
bool takeCommon(Args& args, RpcMessageBuffer& buffer, RpcProtocol* protocol, int16_t id, RpcType::type type) {
    // Id and type must both match, since reading a value as the wrong type would leave the buffer
    // in the middle of a field.
    if (id == 1 && type == RpcType::T_I32) {
        // readI32 needs an int32_t reference, which an enum can't bind to, hence the local
        // variable and the cast.
        int32_t level = 0;
        protocol->readI32(buffer, level);
        args.level = static_cast<RpcLogLevel::type>(level);
        args.__isset.level = true;
        return true;
    }
    if (id == 2 && type == RpcType::T_STRING) {
        protocol->readString(buffer, args.tag);
        // Set after the read has returned, so an exception leaves the flag false. The other fields
        // follow the same order.
        args.__isset.tag = true;
        return true;
    }
    if (id == 4 && type == RpcType::T_STRING) {
        protocol->readString(buffer, args.timestamp);
        args.__isset.timestamp = true;
        return true;
    }
    // Nothing has been consumed here, so the calling lambda can still try the payload field.
    return false;
}

}  // namespace

// Expects no fields but must still read up to the stop marker, so that the structure is consumed;
// extra fields are skipped.
void getServiceDescriptor_args::read(RpcMessageBuffer& buffer, RpcProtocol* protocol) {
    readFields(buffer, protocol, [](int16_t, RpcType::type) { return false; });
}

void getServiceDescriptor_args::write(RpcMessageBuffer& buffer, RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "getServiceDescriptor_args");
    // Needed even with no arguments, as the reading loop ends at nothing else.
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

void getServiceDescriptor_result::read(RpcMessageBuffer& buffer, RpcProtocol* protocol) {
    readFields(buffer, protocol, [&](int16_t id, RpcType::type type) {
        // Id 0 is the slot of the return value, which here is a nested structure.
        if (id != 0 || type != RpcType::T_STRUCT) {
            return false;
        }
        success.read(buffer, protocol);
        __isset.success = true;
        return true;
    });
}

void getServiceDescriptor_result::write(RpcMessageBuffer& buffer, RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "getServiceDescriptor_result");
    // With the flag unset just the stop marker goes out, and the reader sees success still flagged
    // false.
    if (__isset.success) {
        protocol->writeFieldBegin(buffer, "success", RpcType::T_STRUCT, 0);
        success.write(buffer, protocol);
        protocol->writeFieldEnd(buffer);
    }
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

void logString_args::read(RpcMessageBuffer& buffer, RpcProtocol* protocol) {
    readFields(buffer, protocol, [&](int16_t id, RpcType::type type) {
        if (takeCommon(*this, buffer, protocol, id, type)) {
            return true;
        }
        // Id 3 is also the payload id in logBinary_args, where the type has to be T_BINARY
        // instead.
        if (id == 3 && type == RpcType::T_STRING) {
            protocol->readString(buffer, message);
            __isset.message = true;
            return true;
        }
        return false;
    });
}

void logString_args::write(RpcMessageBuffer& buffer, RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "logString_args");
    // Fields go out in the order 4, 1, 2, 3. The reader selects by id, so the order has no effect
    // on decoding.
    if (__isset.timestamp) {
        writeString(buffer, protocol, "timestamp", 4, timestamp);
    }
    if (__isset.level) {
        writeLevel(buffer, protocol, level);
    }
    // The flag decides, not the content: in RpcBinaryProtocol a flagged empty tag takes 1 + 2 + 4
    // = 7 bytes and an unflagged one takes none. A two-character tag takes 9.
    if (__isset.tag) {
        writeString(buffer, protocol, "tag", 2, tag);
    }
    if (__isset.message) {
        writeString(buffer, protocol, "message", 3, message);
    }
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

void logBinary_args::read(RpcMessageBuffer& buffer, RpcProtocol* protocol) {
    readFields(buffer, protocol, [&](int16_t id, RpcType::type type) {
        // The common fields are tried first; the payload test below is reached for whatever they
        // decline.
        if (takeCommon(*this, buffer, protocol, id, type)) {
            return true;
        }
        if (id == 3 && type == RpcType::T_BINARY) {
            protocol->readBinary(buffer, binaryStream);
            __isset.binaryStream = true;
            return true;
        }
        return false;
    });
}

void logBinary_args::write(RpcMessageBuffer& buffer, RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "logBinary_args");
    if (__isset.timestamp) {
        writeString(buffer, protocol, "timestamp", 4, timestamp);
    }
    if (__isset.level) {
        writeLevel(buffer, protocol, level);
    }
    if (__isset.tag) {
        writeString(buffer, protocol, "tag", 2, tag);
    }
    // Written out here because the writeString helper is tied to T_STRING. An empty vector with
    // its flag set is still sent, with length 0.
    if (__isset.binaryStream) {
        protocol->writeFieldBegin(buffer, "binaryStream", RpcType::T_BINARY, 3);
        protocol->writeBinary(buffer, binaryStream);
        protocol->writeFieldEnd(buffer);
    }
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

}  // namespace RpcLogServiceParameters
}  // namespace logging
}  // namespace quorlane
