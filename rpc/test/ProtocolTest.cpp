// Byte tables of the binary protocol, the message buffer and the exception struct.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcMessageBuffer.h"
#include "quorlane/utility/Fnv1a.h"

using namespace quorlane;
using exceptions::RpcErrorCode;
using exceptions::RpcException;
using protocol::RpcBinaryProtocol;
using protocol::RpcMessageHeader;
using protocol::RpcMessageType;
using protocol::RpcType;
using transport::RpcMessageBuffer;
using Bytes = std::vector<uint8_t>;

namespace {

// A received message holding exactly these body bytes.
std::unique_ptr<RpcMessageBuffer> received(const Bytes& body) {
    // The first 16 bytes are room for a header, so the body is copied behind them and reading
    // starts at position 16.
    auto buffer = std::make_unique<RpcMessageBuffer>(static_cast<uint32_t>(body.size()));
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!body.empty()) {
        std::memcpy(buffer->data.get() + 16, body.data(), body.size());
    }
    return buffer;
}

// Gives the body from byte 16 up to position. It cannot use size, which writing leaves unchanged.
Bytes written(const RpcMessageBuffer& buffer) {
    return Bytes(buffer.data.get() + 16, buffer.data.get() + buffer.position);
}

// Returns 0 when nothing is thrown, so a table can use 0 for success. Exceptions of other types
// pass through and fail the test.
int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RpcException& e) {
        return e.errorCode;
    }
    return 0;
}

}  // namespace

TEST(BinaryProtocol, OneWayLogStringHeaderBytes) {
    RpcBinaryProtocol p;
    RpcMessageBuffer buffer;
    RpcMessageHeader header;
    header.serviceId = 5;
    // The function id is the hash of the method name. It appears in the expected bytes behind
    // service id 5, high byte first.
    header.functionId = static_cast<int32_t>(utility::fnv1a32("logString"));
    header.messageType = RpcMessageType::ONEWAY;
    header.sequenceId = 7;
    p.writeMessageBegin(buffer, header);
    EXPECT_EQ(written(buffer),
              (Bytes{0x80, 0x01, 0x00, 0x04, 0, 0, 0, 5, 0x78, 0xE2, 0x57, 0x8C, 0, 0, 0, 7}));
    EXPECT_EQ(buffer.size, 16u) << "writing never changes size";
}

// The word's last byte is the message type. In these rows a wrong upper half gives 291 when the
// top bit is set and 292 when it is not, while a body of only two bytes runs into the end with
// 320.
TEST(BinaryProtocol, HeaderWordTable) {
    struct Case {
        Bytes word;
        int code;
        int type;
    } cases[] = {
        {{0x80, 0x01, 0x00, 0x05}, 0, 5},   {{0x80, 0x01, 0x7F, 0x02}, 0, 2},  // third byte ignored
        {{0x80, 0x02, 0x00, 0x01}, 291, 0}, {{0xFF, 0xFF, 0xFF, 0xFF}, 291, 0},
        {{0x00, 0x01, 0x00, 0x01}, 292, 0}, {{0x80, 0x01}, 320, 0},
    };
    RpcBinaryProtocol p;
    for (const auto& c : cases) {
        Bytes body = c.word;
        // Only a complete word is followed by the ids 9, 8 and 7. The short one stays short so
        // that reading fails inside the word.
        if (c.word.size() == 4) {
            body.insert(body.end(), {0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0, 7});
        }
        auto buffer = received(body);
        RpcMessageHeader header;
        EXPECT_EQ(codeOf([&] { p.readMessageBegin(*buffer, header); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(header.messageType, c.type);
            EXPECT_EQ(header.serviceId, 9);
            EXPECT_EQ(header.functionId, 8);
            EXPECT_EQ(header.sequenceId, 7);
        } else if (c.code != 320) {
            // The word is checked after it has been read, so the position is 16 + 4 = 20 although
            // the header is refused.
            EXPECT_EQ(buffer->position, 20u) << "first word consumed";
        }
    }
}

TEST(BinaryProtocol, ValuesRoundTripWithGoldenBytes) {
    RpcBinaryProtocol p;
    RpcMessageBuffer buffer;
    // The name is not sent: the field becomes type byte 6 and the id bytes 0 and 3. That is why
    // the reader below leaves its name argument at "kept".
    p.writeFieldBegin(buffer, "x", RpcType::T_I16, 3);
    p.writeI16(buffer, -2);
    p.writeBool(buffer, true);
    p.writeByte(buffer, -1);
    p.writeI64(buffer, 0x0102030405060708LL);
    p.writeDouble(buffer, 1.0);
    p.writeString(buffer, "");
    p.writeBinary(buffer, Bytes{0xAB});
    // Writes only the two element types and the count. The two announced entries are left out on
    // purpose, so that reading the map header can fail at the end.
    p.writeMapBegin(buffer, RpcType::T_STRING, RpcType::T_I32, 2);
    p.writeFieldStop(buffer);
    EXPECT_EQ(written(buffer),
              (Bytes{6, 0, 3, 0xFF, 0xFE, 1, 0xFF, 1, 2, 3, 4, 5,    6,  7, 8, 0x3F, 0xF0, 0, 0, 0,
                     0, 0, 0, 0,    0,    0, 0,    0, 0, 0, 1, 0xAB, 11, 8, 0, 0,    0,    2, 0}));

    auto in = received(written(buffer));
    std::string name = "kept";
    RpcType::type type;
    int16_t id, i16;
    bool b;
    int8_t byte;
    int64_t i64;
    double d;
    // Starts non-empty so that the read has to replace the old content.
    std::string s = "x";
    Bytes bin;
    RpcType::type k, v;
    uint32_t count;
    // The reads must follow the order of the writes, because plain values carry no type that could
    // reveal a mix-up.
    p.readFieldBegin(*in, name, type, id);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(type, RpcType::T_I16);
    EXPECT_EQ(id, 3);
    p.readI16(*in, i16);
    p.readBool(*in, b);
    p.readByte(*in, byte);
    p.readI64(*in, i64);
    p.readDouble(*in, d);
    p.readString(*in, s);
    p.readBinary(*in, bin);
    EXPECT_EQ(i16, -2);
    EXPECT_TRUE(b);
    EXPECT_EQ(byte, -1);
    EXPECT_EQ(i64, 0x0102030405060708LL);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(s, "");
    EXPECT_EQ(bin, Bytes{0xAB});
    // Two map entries need at least 2 * (4 + 4) bytes; only the stop byte is left.
    EXPECT_EQ(codeOf([&] { p.readMapBegin(*in, k, v, count); }), 288);
}

TEST(BinaryProtocol, BoolAnyNonZeroIsTrue) {
    RpcBinaryProtocol p;
    auto in = received({0x7F});
    bool b = false;
    p.readBool(*in, b);
    EXPECT_TRUE(b);
}

TEST(BinaryProtocol, StringShortByOneLeavesPositionBehindLength) {
    RpcBinaryProtocol p;
    // The length promises three bytes but only two follow.
    auto in = received({0, 0, 0, 3, 'a', 'b'});
    std::string s;
    EXPECT_EQ(codeOf([&] { p.readString(*in, s); }), 320);
    // The length has been consumed, 16 + 4 = 20, but none of the characters.
    EXPECT_EQ(in->position, 20u);
}

TEST(BinaryProtocol, LengthAndCountChecks) {
    // The rows show three checks: a negative count gives 289, one above the limit 290, and one
    // that the remaining bytes cannot hold 288. A limit of 0 means no limit. Two i32 elements need
    // 2 * 4 = 8 bytes, so with 7 left the count is refused before any element is read.
    struct Case {
        const char* what;
        int32_t stringLimit, containerLimit;
        Bytes body;
        int code;
    } cases[] = {
        {"list -1 with a limit", 0, 10, {8, 0xFF, 0xFF, 0xFF, 0xFF}, 289},
        {"list at the limit", 0, 10, {3, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
        {"list above the limit", 0, 10, {3, 0, 0, 0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 290},
        {"list without limit", 0, 0, {3, 0, 0, 0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
        {"list count beyond the bytes left", 0, 0, {8, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 288},
        {"list of i32 one element short", 0, 0, {8, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}, 288},
        {"list of unknown type counts a byte each", 0, 0, {5, 0, 0, 0, 2, 0}, 288},
    };
    for (const auto& c : cases) {
        RpcBinaryProtocol p(c.stringLimit, c.containerLimit);
        auto in = received(c.body);
        RpcType::type t;
        uint32_t count = 0;
        EXPECT_EQ(codeOf([&] { p.readListBegin(*in, t, count); }), c.code) << c.what;
        if (c.code != 0) {
            // One byte of element type and four of count put the position at 16 + 5 = 21 whichever
            // check refuses.
            EXPECT_EQ(in->position, 21u) << c.what << ": count consumed";
        }
    }
    // Strings and binary data have their own limit and the same codes for negative and too large
    // lengths. A length beyond the remaining bytes gives 320 here, where a list gives 288.
    struct StringCase {
        int32_t limit;
        Bytes body;
        int code;
    } strings[] = {
        {0, {0xFF, 0xFF, 0xFF, 0xFE}, 289},
        {2, {0, 0, 0, 3, 'a', 'b', 'c'}, 290},
        {3, {0, 0, 0, 3, 'a', 'b', 'c'}, 0},
        {0, {0x7F, 0xFF, 0xFF, 0xFF}, 320},
    };
    for (const auto& c : strings) {
        RpcBinaryProtocol p(c.limit, 0);
        auto in = received(c.body);
        std::shared_ptr<Bytes> bytes;
        EXPECT_EQ(codeOf([&] { p.readBinaryPtr(*in, bytes); }), c.code);
        // Holds for the failing rows too, so the vector is created before the length is checked.
        EXPECT_TRUE(bytes != nullptr) << "readBinaryPtr always stores a new vector";
    }
}

TEST(BinaryProtocol, SkipConsumesExactlyOneNestedStruct) {
    // struct { 1: map<string, list<i16>> {"k": [1, 2]}, 2: struct { 1: double } } then a trailing byte.
    Bytes body{13, 0, 1, 11, 15, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 6, 0, 0, 0, 2, 0,
               1,  0, 2, 12, 0,  2, 4, 0, 1, 0, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0x55};
    RpcBinaryProtocol p;
    auto in = received(body);
    p.skip(*in, RpcType::T_STRUCT);
    // The final byte 0x55 does not belong to the struct and must be left unread. This catches a
    // skip that takes one byte too many.
    EXPECT_EQ(in->position, 16u + body.size() - 1);
    // For these type numbers skip neither moves nor throws, so code that loops over elements
    // cannot rely on it to make progress.
    for (int type : {0, 1, 5, 7, 9, 16, 17, 19, 200}) {
        uint32_t before = in->position;
        p.skip(*in, static_cast<RpcType::type>(type));
        EXPECT_EQ(in->position, before) << type;
    }
}

TEST(BinaryProtocol, SkipRefusesDeepNestingAndEmptyElementTypes) {
    RpcBinaryProtocol p;
    Bytes deep;
    for (int i = 0; i < 100; ++i) {
        // Each triple opens field 1 of type struct inside the struct before it, so every round
        // nests one level deeper.
        deep.insert(deep.end(), {12, 0, 1});
    }
    deep.insert(deep.end(), 100, 0);
    auto in = received(deep);
    // Running out of data would give 320, so 288 shows that the nesting itself is refused.
    EXPECT_EQ(codeOf([&] { p.skip(*in, RpcType::T_STRUCT); }), 288);

    Bytes shallow;
    for (int i = 0; i < 10; ++i) {
        shallow.insert(shallow.end(), {12, 0, 1});
    }
    // Ten inner structs and the outer one need eleven stop bytes.
    shallow.insert(shallow.end(), 11, 0);
    in = received(shallow);
    EXPECT_EQ(codeOf([&] { p.skip(*in, RpcType::T_STRUCT); }), 0);

    in = received({5, 0, 0, 0, 3, 0, 0, 0});
    // Three bytes follow for three elements, so the count alone would be accepted. The element
    // type is refused because skipping it consumes nothing, and a large count would loop without
    // moving.
    EXPECT_EQ(codeOf([&] { p.skip(*in, RpcType::T_LIST); }), 288);
    in = received({5, 8, 0, 0, 0, 0});
    EXPECT_EQ(codeOf([&] { p.skip(*in, RpcType::T_MAP); }), 0) << "empty map of any types";
}

TEST(MessageBuffer, GrowthKeepsHeaderRoom) {
    RpcMessageBuffer buffer;
    EXPECT_EQ(buffer.capacity, 1024u);
    // A pattern in the header room shows whether growing copies those bytes too and not just the
    // body.
    std::memset(buffer.data.get(), 0xA5, 16);
    Bytes block(1500, 7);
    buffer.write(block.data(), 1500);
    // The data ends at 16 + 1500 = 1516, which does not fit into 1024, so the capacity doubles
    // once.
    EXPECT_EQ(buffer.capacity, 2048u);
    EXPECT_EQ(buffer.position, 1516u);
    EXPECT_EQ(buffer.data[15], 0xA5);
    EXPECT_EQ(buffer.data[1515], 7);

    // Three MiB on top of the 1516 bytes go past 2 MiB, so the growth has to take one further step
    // to 4 MiB.
    Bytes big(3u << 20, 1);
    buffer.write(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(buffer.capacity, 0x200000u + 0x200000u) << "doubling up to 2 MiB, then 2 MiB steps";
}

TEST(MessageBuffer, ReadPastSizeFailsWithoutMoving) {
    auto in = received({1, 2, 3});
    uint8_t out[4];
    EXPECT_EQ(codeOf([&] { in->read(out, 4); }), 320);
    EXPECT_EQ(in->position, 16u);
    // The refused read took nothing, so the same three bytes are still there for a smaller
    // request.
    EXPECT_EQ(in->read(out, 3), 3u);
}

TEST(RpcExceptionTest, NamesAndText) {
    EXPECT_STREQ(RpcException(static_cast<RpcErrorCode::type>(320)).what(), "E_BUFFER_END_OF_FILE");
    // 42 is not in the table and gives the fallback text E_UNKNOWN. That differs from E_UNKOWN,
    // the name of a real code, so the two spellings must not be merged.
    EXPECT_STREQ(RpcException(static_cast<RpcErrorCode::type>(42)).what(), "E_UNKNOWN");
    EXPECT_STREQ(RpcException(RpcErrorCode::E_UNKOWN).what(), "E_UNKOWN");
    EXPECT_EQ(RpcException(RpcErrorCode::E_OBJECT_DISPOSED).toString(), "RpcException(E_OBJECT_DISPOSED)");
    // The message is added behind the name only when there is one.
    EXPECT_EQ(RpcException(RpcErrorCode::E_UNKOWN, "Broken pipe").toString(),
              "RpcException(E_UNKOWN, Broken pipe)");
    // Pins the number of named codes, so adding or removing one means changing this line too.
    EXPECT_EQ(exceptions::_TErrorCode_VALUES_TO_NAMES.size(), 48u);
}

TEST(RpcExceptionTest, WireForm) {
    RpcBinaryProtocol p;
    RpcMessageBuffer buffer;
    // No message was given, so only field 1 is written: type 8, id 1, the value 0x0201 = 513 and
    // the stop byte.
    RpcException(RpcErrorCode::E_CALLRESULT_UNKNOWN_METHOD).write(buffer, &p);
    EXPECT_EQ(written(buffer), (Bytes{0x08, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x00}));

    RpcException back(RpcErrorCode::E_UNKOWN, "old");
    auto in = received(written(buffer));
    back.read(*in, &p);
    EXPECT_EQ(back.errorCode, 513);
    EXPECT_EQ(back.message, "old") << "a missing field leaves the member";

    // Field 1 with type 11 is skipped, field 2 taken, in any order.
    in = received({11, 0, 2, 0, 0, 0, 2, 'h', 'i', 11, 0, 1, 0, 0, 0, 1, 'x', 0});
    RpcException other(RpcErrorCode::E_UNKOWN);
    // Field 1 arrives as a string instead of an i32, so its value is skipped and errorCode keeps
    // -1 from the constructor. The message was already taken from field 2 ahead of it.
    other.read(*in, &p);
    EXPECT_EQ(other.errorCode, -1);
    EXPECT_EQ(other.message, "hi");
}

TEST(Fnv1a, PublishedVectorsAndFunctionIds) {
    EXPECT_EQ(utility::fnv1a32(""), 0x811c9dc5u);
    EXPECT_EQ(utility::fnv1a32("a"), 0xe40c292cu);
    EXPECT_EQ(utility::fnv1a32("foobar"), 0xbf9cf968u);
    // These hashes travel as function ids, so a change to the hash or to a method name would break
    // calls between peers.
    EXPECT_EQ(utility::fnv1a32("logString"), 0x78E2578Cu);
    EXPECT_EQ(utility::fnv1a32("getServiceDescriptor"), 0x90D7731Fu);
}
