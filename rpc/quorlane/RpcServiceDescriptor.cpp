/*
 * Reads and writes service descriptors and references through whichever protocol object is passed
 * in, and renders them as text. A reference nests a descriptor as its first field and delegates to
 * it on the same buffer, so both must consume and produce exactly their own bytes. Readers accept
 * fields in any order and skip what they don't recognise, while writers emit every field in a
 * fixed order. URIs travel as strings and are parsed again on reading.
 */
#include "quorlane/RpcServiceDescriptor.h"

#include "quorlane/protocol/RpcProtocol.h"

namespace quorlane {

using protocol::RpcType;

// A field that is absent from the input leaves its member at the previous value, so reading into a
// used object can mix old and new data.
void RpcServiceDescriptor::read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) {
    std::string name;
    protocol->readStructBegin(buffer, name);
    for (;;) {
        RpcType::type type;
        int16_t id = 0;
        protocol->readFieldBegin(buffer, name, type, id);
        // The stop marker has no value and no field end, so the loop leaves before readFieldEnd.
        if (type == RpcType::T_STOP) {
            break;
        }
        // Both id and type must match; id 1 with a type other than string falls through to skip.
        if (id == 1 && type == RpcType::T_STRING) {
            protocol->readString(buffer, serviceType);
        } else if (id == 2 && type == RpcType::T_STRING) {
            protocol->readString(buffer, serviceVersion);
        } else {
            // The value must still be consumed, or the next readFieldBegin would start in the
            // middle of it.
            protocol->skip(buffer, type);
        }
        protocol->readFieldEnd(buffer);
    }
    protocol->readStructEnd(buffer);
}

void RpcServiceDescriptor::write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "RpcServiceDescriptor");
    protocol->writeFieldBegin(buffer, "serviceType", RpcType::T_STRING, 1);
    protocol->writeString(buffer, serviceType);
    protocol->writeFieldEnd(buffer);
    protocol->writeFieldBegin(buffer, "serviceVersion", RpcType::T_STRING, 2);
    protocol->writeString(buffer, serviceVersion);
    protocol->writeFieldEnd(buffer);
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

// The version is left out, so two versions of one service give the same text.
std::string RpcServiceDescriptor::toString() const {
    return "RpcServiceDescriptor(Type=\"" + serviceType + "\")";
}

void RpcServiceReference::read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) {
    std::string name;
    protocol->readStructBegin(buffer, name);
    for (;;) {
        RpcType::type type;
        int16_t id = 0;
        protocol->readFieldBegin(buffer, name, type, id);
        if (type == RpcType::T_STOP) {
            break;
        }
        if (id == 1 && type == RpcType::T_STRUCT) {
            serviceDescriptor.read(buffer, protocol);
        } else if (id == 2 && type == RpcType::T_LIST) {
            RpcType::type elementType;
            uint32_t count = 0;
            protocol->readListBegin(buffer, elementType, count);
            // The list replaces earlier URIs instead of adding to them, even when its elements
            // turn out to have the wrong type.
            serviceUris.clear();
            if (elementType == RpcType::T_STRING) {
                serviceUris.resize(count);
                for (auto& uri : serviceUris) {
                    std::string text;
                    protocol->readString(buffer, text);
                    uri = utility::RpcUri(text);
                }
            } else {
                // Elements of another type are skipped one by one to reach the list end, leaving
                // serviceUris empty.
                for (uint32_t i = 0; i < count; ++i) {
                    protocol->skip(buffer, elementType);
                }
            }
            protocol->readListEnd(buffer);
        } else {
            protocol->skip(buffer, type);
        }
        protocol->readFieldEnd(buffer);
    }
    protocol->readStructEnd(buffer);
}

void RpcServiceReference::write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const {
    protocol->writeStructBegin(buffer, "RpcServiceReference");
    protocol->writeFieldBegin(buffer, "serviceDescriptor", RpcType::T_STRUCT, 1);
    serviceDescriptor.write(buffer, protocol);
    protocol->writeFieldEnd(buffer);
    protocol->writeFieldBegin(buffer, "serviceUris", RpcType::T_LIST, 2);
    // The announced count must equal the number of strings that follow, because the reader relies
    // on it to find the list end.
    protocol->writeListBegin(buffer, RpcType::T_STRING, static_cast<uint32_t>(serviceUris.size()));
    for (const auto& uri : serviceUris) {
        protocol->writeString(buffer, uri.toString());
    }
    protocol->writeListEnd(buffer);
    protocol->writeFieldEnd(buffer);
    protocol->writeFieldStop(buffer);
    protocol->writeStructEnd(buffer);
}

std::string RpcServiceReference::toString() const {
    std::string text = "RpcServiceReference(" + serviceDescriptor.toString() + ", Uris=[";
    for (size_t i = 0; i < serviceUris.size(); ++i) {
        text += (i == 0 ? "\"" : ",\"") + serviceUris[i].toString() + "\"";
    }
    return text + "])";
}

// With a server at tcp, host h, port 9000, an entry "same" with fragment 5 becomes tcp, h, 9000
// and still has fragment 5. Entries with another scheme are untouched, so once completed with a
// real scheme they ignore later calls.
void RpcServiceReference::completeServerUris(const utility::RpcUri& serverUri) {
    for (auto& uri : serviceUris) {
        if (uri.scheme == "same") {
            uri.scheme = serverUri.scheme;
            uri.host = serverUri.host;
            uri.port = serverUri.port;
            uri.path = serverUri.path;
        }
    }
}

}  // namespace quorlane
