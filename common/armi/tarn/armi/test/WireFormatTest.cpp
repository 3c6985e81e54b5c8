/*
 * Pins the exact bytes of messages and of the values in them, so that a change of the wire format
 * fails here. Values pass through a cereal binary archive into a string and come back through
 * MessageInput, and expectWire checks both directions against bytes written out by hand. Whole
 * messages go through framed, which catches in memory what MessageReader would send. The remaining
 * tests cover refused input: numbers out of range, lengths beyond the message and bytes that are
 * no bool.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tarn/armi/MessageReader.h"
#include "tarn/armi/Serialization.h"
#include "tarn/armi/test/Bytes.h"
#include "tarn/armi/test/MemoryTransport.h"

using armitest::Bytes;
using armitest::hex;
using tarn::armi::MessageReader;
using tarn::armi::detail::MessageInput;
using tarn::armi::detail::serializeMethodCall;
using tarn::armi::detail::serializeResult;

namespace {

// 34 characters, the 0x22 in the examples below.
const std::string kName = "HuAdapterInterface::getBthPresence";

// A built message begins with four bytes kept free for the length; what is written out has the
// length of the rest in them.
std::string framed(std::string buffer) {
    armitest::MemoryTransport t;
    MessageReader::writeMessageWithHeader(t, buffer);
    return t.written();
}

template <class... T>
std::string encode(const T&... values) {
    std::ostringstream os;
    {
        // The inner block destroys the archive before the stream is read, since a cereal archive
        // may finish its output only in its destructor.
        cereal::BinaryOutputArchive ar(os);
        ar(values...);
    }
    return os.str();
}

// Bytes left over after the value are not noticed here, so a successful decode does not prove the
// length. In expectWire the encoding half does that.
template <class T>
T decode(const std::string& bytes) {
    MessageInput in(bytes);
    return in.read<T>();
}

// Both sides are compared as hex, which keeps a failure readable when the bytes are not printable.
template <class T>
void expectWire(const T& value, const std::string& expected) {
    EXPECT_EQ(hex(encode(value)), hex(expected));
    EXPECT_EQ(decode<T>(expected), value);
}

TEST(WireFormat, WorkedExamples) {
    // Call without arguments, its reply with true, and a reply with error value 115.
    EXPECT_EQ(hex(framed(serializeMethodCall<cereal::BinaryOutputArchive>(kName))),
              hex(Bytes().u32(0x2a).u64(0x22).raw(kName)));
    // The length counts everything after itself: 8 + 34 for the name is 0x2a, then 4 for the error
    // and 1 for the bool give 0x2f.
    EXPECT_EQ(hex(framed(serializeResult(kName, true, std::error_code()))),
              hex(Bytes().u32(0x2f).u64(34).raw(kName).u32(0).u8(1)));
    std::error_code busy(115, std::system_category());
    // With an error set the value is left out although one was passed: 8 + 34 + 4 = 0x2e.
    EXPECT_EQ(hex(framed(serializeResult(kName, true, busy))),
              hex(Bytes().u32(0x2e).u64(34).raw(kName).u32(115)));
    // The form without a value gives the same bytes, so a reader must look at the error before it
    // expects a value.
    EXPECT_EQ(hex(framed(serializeResult(kName, busy))), hex(Bytes().u32(0x2e).u64(34).raw(kName).u32(115)));
}

TEST(WireFormat, CallCarriesArgumentsInOrderAndEventCarriesZeroError) {
    EXPECT_EQ(hex(framed(serializeMethodCall<cereal::BinaryOutputArchive>("I::m", uint8_t{7},
                                                                          std::string("ab"), true))),
              hex(Bytes().str("I::m").u8(7).str("ab").u8(1).framed()));
    // An event has the layout of a result, so its error field is present and zero before the
    // value.
    EXPECT_EQ(hex(framed(serializeResult("I::broadcastEvent", int32_t{5}, std::error_code()))),
              hex(Bytes().str("I::broadcastEvent").u32(0).u32(5).framed()));
}

TEST(WireFormat, ReadingAMessageGivesNameThenFields) {
    std::string buffer = serializeResult(kName, std::string("text"), std::error_code());
    // MessageInput starts at the name, so the four bytes for the length are cut off first.
    std::string body = buffer.substr(4);
    MessageInput in(body);
    EXPECT_EQ(in.readMethodName(), kName);
    std::error_code ec = in.read<std::error_code>();
    EXPECT_EQ(ec, std::error_code(0, std::system_category()));
    EXPECT_EQ(in.read<std::string>(), "text");
    // Reading past the end throws instead of giving a default value.
    EXPECT_THROW(in.read<uint8_t>(), cereal::Exception);
}

// An enumeration travels in the width of its underlying type. The four different bytes of kPlainB
// would show a wrong byte order.
enum Plain { kPlainA = 1, kPlainB = 0x01020304 };
enum class Narrow : uint8_t { kValue = 0xab };
enum class Medium : uint16_t { kValue = 0x1234 };

TEST(WireFormat, NumbersAndEnumerations) {
    expectWire(true, Bytes().u8(1));
    expectWire(uint8_t{0xfe}, Bytes().u8(0xfe));
    expectWire(int16_t{-2}, Bytes().u16(0xfffe));
    expectWire(int32_t{-2}, Bytes().u32(0xfffffffe));
    // A long takes 4 bytes on the wire even where it has 8 in memory, and reading must restore the
    // sign. The unsigned case below must not be sign-extended; long long keeps its 8 bytes.
    expectWire(long{-2}, Bytes().u32(0xfffffffe));
    expectWire(static_cast<unsigned long>(0xfffffffful), Bytes().u32(0xffffffff));
    expectWire(static_cast<long long>(-2), Bytes().u64(0xfffffffffffffffeull));
    expectWire(static_cast<unsigned long long>(1) << 40, Bytes().u64(1ull << 40));
    expectWire(1.0f, Bytes().u32(0x3f800000));
    expectWire(1.0, Bytes().u64(0x3ff0000000000000ull));
    expectWire(kPlainB, Bytes().u32(0x01020304));
    expectWire(Narrow::kValue, Bytes().u8(0xab));
    expectWire(Medium::kValue, Bytes().u16(0x1234));
    expectWire(std::error_code(115, std::system_category()), Bytes().u32(115));
}

TEST(WireFormat, LongOutsideThirtyTwoBitsIsRefused) {
    EXPECT_THROW(encode(long{1} << 40), cereal::Exception);
    EXPECT_THROW(encode(static_cast<unsigned long>(1) << 32), cereal::Exception);
    // The range is checked for each element too, so a vector of long cannot be copied as one block
    // of memory.
    EXPECT_THROW(encode(std::vector<long>{long{1} << 40}), cereal::Exception);
}

TEST(WireFormat, ErrorCodeIsReadInTheSystemCategory) {
    // make_error_code gives the generic category, which does not travel. The codes would compare
    // unequal, so value and category are checked apart.
    std::error_code sent = std::make_error_code(std::errc::connection_aborted);
    std::error_code got = decode<std::error_code>(encode(sent));
    EXPECT_EQ(got.value(), sent.value());
    EXPECT_EQ(&got.category(), &std::system_category());
}

TEST(WireFormat, TextsAndContainers) {
    expectWire(std::string(), Bytes().u64(0));
    expectWire(std::string("abc"), Bytes().str("abc"));
    expectWire(std::vector<uint8_t>{1, 2, 3}, Bytes().u64(3).u8(1).u8(2).u8(3));
    expectWire(std::vector<int16_t>{1, -1}, Bytes().u64(2).u16(1).u16(0xffff));
    expectWire(std::vector<long>{1, -1}, Bytes().u64(2).u32(1).u32(0xffffffff));
    expectWire(std::vector<unsigned long>{7}, Bytes().u64(1).u32(7));
    expectWire(std::vector<bool>{true, false}, Bytes().u64(2).u8(1).u8(0));
    expectWire(std::vector<std::string>{"a", ""}, Bytes().u64(2).str("a").str(""));
    // An array has no length in front, as its size is part of the type; the same holds for pairs
    // and tuples.
    expectWire(std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}, Bytes().raw("\x01\x02\x03\x04\x05\x06"));
    expectWire(std::array<long, 2>{-1, 2}, Bytes().u32(0xffffffff).u32(2));
    // A map is written in key order, so "a" comes first although "b" was listed first.
    expectWire(std::map<std::string, int32_t>{{"b", 2}, {"a", 1}},
               Bytes().u64(2).str("a").u32(1).str("b").u32(2));
    expectWire(std::make_pair(uint8_t{1}, std::string("x")), Bytes().u8(1).str("x"));
    expectWire(std::make_tuple(true, int32_t{3}, std::string("y")), Bytes().u8(1).u32(3).str("y"));
}

TEST(WireFormat, StringLengthKeepsOnlyItsLowThirtyTwoBits) {
    // 0x100000002 is cut to 2, which matches the two characters that follow.
    EXPECT_EQ(decode<std::string>(Bytes().u64(0x100000002ull).raw("ab")), "ab");
}

TEST(WireFormat, LengthsBeyondTheMessageFailWithoutHugeAllocations) {
    // This length fits in 32 bits and so survives the cut. 1 << 60 would become zero and read as
    // an empty text.
    EXPECT_THROW(decode<std::string>(Bytes().u64(0xfffffff0ull).raw("short")), cereal::Exception);
    EXPECT_THROW(decode<std::vector<uint8_t>>(Bytes().u64(1ull << 60).raw("short")), cereal::Exception);
    // One complete element is present, so reading it must not hide that the others are missing.
    EXPECT_THROW(decode<std::vector<std::string>>(Bytes().u64(1ull << 60).str("one")), cereal::Exception);
    EXPECT_THROW(decode<std::vector<long>>(Bytes().u64(1ull << 60).u32(1)), cereal::Exception);
    EXPECT_THROW(decode<std::vector<bool>>(Bytes().u64(1ull << 60).u8(1)), cereal::Exception);
}

TEST(WireFormat, BoolIsZeroOrOneAndAnyOtherByteIsRefused) {
    EXPECT_EQ(decode<bool>(Bytes().u8(0)), false);
    EXPECT_EQ(decode<bool>(Bytes().u8(1)), true);
    const std::string refused[] = {
        Bytes().u8(2),
        Bytes().u8(0xff),
    };
    for (const std::string& bytes : refused) {
        EXPECT_THROW(decode<bool>(bytes), cereal::Exception) << hex(bytes);
        // The refused byte is the second element, after a valid one.
        EXPECT_THROW(decode<std::vector<bool>>(Bytes().u64(2).u8(1).raw(bytes)), cereal::Exception)
            << hex(bytes);
        // The extra parentheses keep the commas of the template arguments from splitting the
        // macro's arguments.
        EXPECT_THROW((decode<std::pair<bool, int32_t>>(Bytes().raw(bytes).u32(1))), cereal::Exception)
            << hex(bytes);
        EXPECT_THROW((decode<std::tuple<std::string, bool>>(Bytes().str("a").raw(bytes))), cereal::Exception)
            << hex(bytes);
    }
    EXPECT_EQ(hex(encode(std::vector<bool>{true, false})), hex(Bytes().u64(2).u8(1).u8(0)));
}

TEST(WireFormat, BuildingOnSeveralThreadsKeepsMessagesApart) {
    // Sized before the threads start and never resized, so each thread writes only its own element
    // and needs no lock.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i, &results] {
            for (int n = 0; n < 200; ++n) {
                results[i] = serializeMethodCall<cereal::BinaryOutputArchive>("I::m", int32_t{i});
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int i = 0; i < 4; ++i) {
        // The message has not been through framed, so its length field is still zero.
        EXPECT_EQ(hex(results[i]), hex(Bytes().u32(0).str("I::m").u32(i)));
    }
}

}  // namespace
