#pragma once

// Wire rules shared by every generated record, argument, result and event structure.
// Included by the generated .cpp files only.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/protocol/RpcProtocol.h"
#include "quorlane/protocol/RpcType.h"

namespace telsg {
namespace codec {

using Buffer = quorlane::transport::RpcMessageBuffer;
using Protocol = quorlane::protocol::RpcProtocol;
using quorlane::protocol::RpcType;

// Structs: records, exceptions and the service descriptor, through their own read and write.
template <class T, class Enable = void>
struct Codec {
    static constexpr RpcType::type wire = RpcType::T_STRUCT;
    static void write(Buffer& b, Protocol* p, const T& v) { v.write(b, p); }
    static void read(Buffer& b, Protocol* p, T& v) { v.read(b, p); }
};

template <>
struct Codec<bool> {
    static constexpr RpcType::type wire = RpcType::T_BOOL;
    static void write(Buffer& b, Protocol* p, bool v) { p->writeBool(b, v); }
    static void read(Buffer& b, Protocol* p, bool& v) { p->readBool(b, v); }
};

template <>
struct Codec<int8_t> {
    static constexpr RpcType::type wire = RpcType::T_BYTE;
    static void write(Buffer& b, Protocol* p, int8_t v) { p->writeByte(b, v); }
    static void read(Buffer& b, Protocol* p, int8_t& v) { p->readByte(b, v); }
};

template <>
struct Codec<int16_t> {
    static constexpr RpcType::type wire = RpcType::T_I16;
    static void write(Buffer& b, Protocol* p, int16_t v) { p->writeI16(b, v); }
    static void read(Buffer& b, Protocol* p, int16_t& v) { p->readI16(b, v); }
};

template <>
struct Codec<int32_t> {
    static constexpr RpcType::type wire = RpcType::T_I32;
    static void write(Buffer& b, Protocol* p, int32_t v) { p->writeI32(b, v); }
    static void read(Buffer& b, Protocol* p, int32_t& v) { p->readI32(b, v); }
};

// Enumerations travel as i32 and are stored without a range check.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum<E>::value>> {
    static constexpr RpcType::type wire = RpcType::T_I32;
    static void write(Buffer& b, Protocol* p, E v) { p->writeI32(b, static_cast<int32_t>(v)); }
    static void read(Buffer& b, Protocol* p, E& v) {
        int32_t raw = 0;
        p->readI32(b, raw);
        v = static_cast<E>(raw);
    }
};

template <>
struct Codec<double> {
    static constexpr RpcType::type wire = RpcType::T_DOUBLE;
    static void write(Buffer& b, Protocol* p, double v) { p->writeDouble(b, v); }
    static void read(Buffer& b, Protocol* p, double& v) { p->readDouble(b, v); }
};

template <>
struct Codec<std::string> {
    static constexpr RpcType::type wire = RpcType::T_STRING;
    static void write(Buffer& b, Protocol* p, const std::string& v) { p->writeString(b, v); }
    static void read(Buffer& b, Protocol* p, std::string& v) { p->readString(b, v); }
};

// Lists: emptied before reading; elements of another wire type are consumed and dropped.
// Elements are appended one by one as they arrive, never reserved from the received count.
template <class E>
struct Codec<std::vector<E>> {
    static constexpr RpcType::type wire = RpcType::T_LIST;
    static void write(Buffer& b, Protocol* p, const std::vector<E>& v) {
        p->writeListBegin(b, Codec<E>::wire, static_cast<uint32_t>(v.size()));
        for (const E& element : v) {
            Codec<E>::write(b, p, element);
        }
        p->writeListEnd(b);
    }
    static void read(Buffer& b, Protocol* p, std::vector<E>& v) {
        v.clear();
        RpcType::type elementType = RpcType::T_STOP;
        uint32_t count = 0;
        p->readListBegin(b, elementType, count);
        if (elementType == Codec<E>::wire) {
            for (uint32_t i = 0; i < count; ++i) {
                v.emplace_back();
                Codec<E>::read(b, p, v.back());
            }
        } else {
            if (count > 0 && quorlane::protocol::minimumWireSize(elementType) == 0) {
                throw quorlane::exceptions::RpcException(
                    quorlane::exceptions::RpcErrorCode::E_PROTOCOL_INVALID_DATA);
            }
            for (uint32_t i = 0; i < count; ++i) {
                p->skip(b, elementType);
            }
        }
        p->readListEnd(b);
    }
};

// Writes the set fields of one structure; structName nullptr writes a bare field sequence
// (argument, result and event structures), otherwise struct begin and end around it.
class FieldWriter {
public:
    FieldWriter(Buffer& buffer, Protocol* protocol, const char* structName)
        : m_buffer(buffer), m_protocol(protocol), m_isStruct(structName != nullptr) {
        if (m_isStruct) {
            m_protocol->writeStructBegin(m_buffer, structName);
        }
    }

    template <class T>
    void field(const char* name, int16_t id, const T& value, bool isSet) {
        if (!isSet) {
            return;
        }
        m_protocol->writeFieldBegin(m_buffer, name, Codec<T>::wire, id);
        Codec<T>::write(m_buffer, m_protocol, value);
        m_protocol->writeFieldEnd(m_buffer);
    }

    void finish() {
        m_protocol->writeFieldStop(m_buffer);
        if (m_isStruct) {
            m_protocol->writeStructEnd(m_buffer);
        }
    }

private:
    Buffer& m_buffer;
    Protocol* m_protocol;
    bool m_isStruct;
};

// One received field header; take() reads the value when the wire type is the member's.
class FieldReader {
public:
    FieldReader(Buffer& buffer, Protocol* protocol) : m_buffer(buffer), m_protocol(protocol) {}

    template <class T>
    bool take(T& member, bool& isSet) {
        if (type != Codec<T>::wire) {
            return false;
        }
        Codec<T>::read(m_buffer, m_protocol, member);
        isSet = true;
        return true;
    }

    RpcType::type type = RpcType::T_STOP;
    int16_t id = 0;

private:
    Buffer& m_buffer;
    Protocol* m_protocol;
};

// The read loop: every field up to the stop goes to dispatch(FieldReader&), which returns
// false for an unknown id or a mistyped field; those are skipped.
template <class Dispatch>
void readFields(Buffer& buffer, Protocol* protocol, bool isStruct, Dispatch&& dispatch) {
    std::string name;
    if (isStruct) {
        protocol->readStructBegin(buffer, name);
    }
    for (;;) {
        FieldReader reader(buffer, protocol);
        protocol->readFieldBegin(buffer, name, reader.type, reader.id);
        if (reader.type == RpcType::T_STOP) {
            break;
        }
        if (!dispatch(reader)) {
            protocol->skip(buffer, reader.type);
        }
        protocol->readFieldEnd(buffer);
    }
    if (isStruct) {
        protocol->readStructEnd(buffer);
    }
}

}  // namespace codec
}  // namespace telsg
