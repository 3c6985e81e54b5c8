/*
 * Gives the two declared exceptions their text form, wire form and ordering. Both have the same
 * shape, a message plus one field of their own, so the work sits in four templates and each class
 * passes in its names, its field and that field's isset flag. The message has no flag: being empty
 * is what marks it as absent, both in the text and on the wire.
 */
#include "telsg/runtime/Exceptions.h"

#include "telsg/runtime/FieldCodec.h"
#include "telsg/runtime/FieldCompare.h"
#include "telsg/runtime/FieldText.h"

namespace exceptions {

namespace {

using quorlane::exceptions::RpcException;
using telsg::codec::orderField;
using telsg::codec::orderValue;

// Fields of both exceptions: message (2, no flag) and the own field (3).
template <class T>
void writeException(const RpcException& e, const char* name, const char* ownName, const T& own, bool ownSet,
                    quorlane::transport::RpcMessageBuffer& buffer,
                    quorlane::protocol::RpcProtocol* protocol) {
    // A non-null name makes the writer put struct begin and end around the fields, matching the
    // true that readException passes to readFields.
    telsg::codec::FieldWriter w(buffer, protocol, name);
    w.field("message", 2, e.message, !e.message.empty());
    // Here the flag decides, not the content, so a reason that is set but empty is still sent,
    // unlike an empty message.
    w.field(ownName, 3, own, ownSet);
    w.finish();
}

// Fields missing from the input leave the object untouched: an old message stays, and a flag that
// was already true stays true. Read into a fresh object to get only what was received.
template <class T>
void readException(RpcException& e, T& own, bool& ownSet, quorlane::transport::RpcMessageBuffer& buffer,
                   quorlane::protocol::RpcProtocol* protocol) {
    // Exists only because take() needs a flag to set; its value is dropped.
    bool messageSet = false;
    telsg::codec::readFields(buffer, protocol, true, [&](telsg::codec::FieldReader& r) {
        switch (r.id) {
            case 2:
                // take() returns false on a wire type other than the member's, and readFields then
                // skips the field, so a mistyped message does not stop the read.
                return r.take(e.message, messageSet);
            case 3:
                return r.take(own, ownSet);
            default:
                return false;
        }
    });
}

// Absent parts are left out instead of shown as unset. With message "busy" and no reason the
// result is "OperationNotSupported(message: busy)"; with neither it is "OperationNotSupported()".
template <class T>
std::string exceptionText(const RpcException& e, const char* name, const char* ownName, const T& own,
                          bool ownSet) {
    std::string out = std::string(name) + "(";
    if (!e.message.empty()) {
        out += "message: " + e.message;
    }
    if (ownSet) {
        // The comma is needed only when a message came before the own field.
        if (!e.message.empty()) {
            out += ", ";
        }
        out += ownName;
        out += ": ";
        telsg::text::appendValue(out, own);
    }
    return out + ")";
}

// Own field, then error code, then message.
template <class T>
int exceptionOrder(const RpcException& a, const T& ownA, bool setA, const RpcException& b, const T& ownB,
                   bool setB) {
    // A non-zero result settles the order at once, so the message counts only between exceptions
    // whose own field and error code are equal.
    if (int c = orderField(setA, ownA, setB, ownB)) {
        return c;
    }
    if (int c = orderValue(static_cast<int32_t>(a.errorCode), static_cast<int32_t>(b.errorCode))) {
        return c;
    }
    return orderValue(a.message, b.message);
}

}  // namespace

std::string InvalidValueException::toString() const {
    return exceptionText(*this, "InvalidValueException", "value", value, isset.value);
}

void InvalidValueException::read(quorlane::transport::RpcMessageBuffer& buffer,
                                 quorlane::protocol::RpcProtocol* protocol) {
    // Value and flag are passed by reference, so one received field 3 updates both.
    readException(*this, value, isset.value, buffer, protocol);
}

void InvalidValueException::write(quorlane::transport::RpcMessageBuffer& buffer,
                                  quorlane::protocol::RpcProtocol* protocol) const {
    writeException(*this, "InvalidValueException", "value", value, isset.value, buffer, protocol);
}

int InvalidValueException::order(const InvalidValueException& other) const {
    return exceptionOrder(*this, value, isset.value, other, other.value, other.isset.value);
}

// All three operators test the sign of the same order() result, so for one pair exactly one of
// them holds. A new field must enter order() to affect any of them.
bool InvalidValueException::operator==(const InvalidValueException& other) const {
    return order(other) == 0;
}

bool InvalidValueException::operator<(const InvalidValueException& other) const {
    return order(other) < 0;
}

bool InvalidValueException::operator>(const InvalidValueException& other) const {
    return order(other) > 0;
}

std::string OperationNotSupported::toString() const {
    return exceptionText(*this, "OperationNotSupported", "reason", reason, isset.reason);
}

void OperationNotSupported::read(quorlane::transport::RpcMessageBuffer& buffer,
                                 quorlane::protocol::RpcProtocol* protocol) {
    // The type of reason selects the codec, so field 3 must arrive as a string here, whereas
    // InvalidValueException expects an i32 under the same id.
    readException(*this, reason, isset.reason, buffer, protocol);
}

void OperationNotSupported::write(quorlane::transport::RpcMessageBuffer& buffer,
                                  quorlane::protocol::RpcProtocol* protocol) const {
    writeException(*this, "OperationNotSupported", "reason", reason, isset.reason, buffer, protocol);
}

// Exceptions with the same reason but different messages are not equal, since the message is the
// last tie-break.
int OperationNotSupported::order(const OperationNotSupported& other) const {
    return exceptionOrder(*this, reason, isset.reason, other, other.reason, other.isset.reason);
}

bool OperationNotSupported::operator==(const OperationNotSupported& other) const {
    return order(other) == 0;
}

bool OperationNotSupported::operator<(const OperationNotSupported& other) const {
    return order(other) < 0;
}

bool OperationNotSupported::operator>(const OperationNotSupported& other) const {
    return order(other) > 0;
}

}  // namespace exceptions
