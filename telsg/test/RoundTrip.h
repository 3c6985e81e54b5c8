/*
 * Fills objects with reproducible random values and checks that encoding and decoding preserve
 * them. RandomFiller handles plain values and lists itself and passes other types to Filler, whose
 * fill calls back into RandomFiller for each member, so nested records fill recursively. RoundTrip
 * draws all samples from one generator, which makes them depend on the order in which types are
 * checked.
 */
#pragma once

// Random values for every generated type and the write-read-compare check over them.
// The per-type Filler specialisations are generated (gen/test/TypeSamples.cpp).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "quorlane/RpcServiceDescriptor.h"
#include "telsg/runtime/Exceptions.h"
#include "telsg/test/TestBytes.h"

namespace telsg {
namespace test {

class RandomFiller;

template <class T>
struct Filler {
    // Declared without a general body: a type that has no specialisation still compiles and fails
    // only at link time.
    static void fill(RandomFiller& r, T& v);
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

class RandomFiller {
public:
    explicit RandomFiller(uint32_t seed) : m_rng(seed) {}

    // Always a value, and a random is-set flag: unset fields keep their values.
    template <class T>
    void field(T& member, bool& isSet) {
        value(member);
        isSet = (m_rng() & 1) != 0;
    }

    template <class T>
    void value(T& v) {
        // bool has to be tested before the integral branch, because it is an integral type too.
        if constexpr (std::is_same<T, bool>::value) {
            v = (m_rng() & 1) != 0;
        } else if constexpr (std::is_enum<T>::value) {
            // Mostly small numbers with names, sometimes any 32-bit number.
            v = static_cast<T>(m_rng() % 4 == 0 ? static_cast<int32_t>(m_rng())
                                                : static_cast<int32_t>(m_rng() % 8));
        } else if constexpr (std::is_integral<T>::value) {
            // A draw has 32 bits: narrower types keep the low ones, wider ones get at most
            // 4294967295.
            v = static_cast<T>(m_rng());
        } else if constexpr (std::is_same<T, double>::value) {
            // Dividing by 64 is exact in a double, for example 100 becomes 1.5625, and gives no
            // NaN, which would break the == check in record.
            v = static_cast<int32_t>(m_rng()) / 64.0;
        } else if constexpr (std::is_same<T, std::string>::value) {
            v.resize(m_rng() % 12);
            for (char& c : v) {
                c = static_cast<char>(m_rng());
            }
        } else if constexpr (IsVector<T>::value) {
            v.resize(m_rng() % 4);
            for (auto& element : v) {
                value(element);
            }
        } else {
            Filler<T>::fill(*this, v);
        }
    }

private:
    std::mt19937 m_rng;
};

template <>
inline void Filler<exceptions::InvalidValueException>::fill(RandomFiller& r,
                                                            exceptions::InvalidValueException& v) {
    // The message has no is-set flag. errorCode is left alone because reading does not restore it,
    // so a random one would make the comparison fail.
    r.value(v.message);
    r.field(v.value, v.isset.value);
}

template <>
inline void Filler<exceptions::OperationNotSupported>::fill(RandomFiller& r,
                                                            exceptions::OperationNotSupported& v) {
    r.value(v.message);
    r.field(v.reason, v.isset.reason);
}

template <>
inline void Filler<quorlane::RpcServiceDescriptor>::fill(RandomFiller& r, quorlane::RpcServiceDescriptor& v) {
    r.value(v.serviceType);
    r.value(v.serviceVersion);
}

// Write, read into a fresh value, compare; the read consumes exactly what was written and
// writing the read value gives the same bytes.
class RoundTrip {
public:
    static constexpr int kRounds = 40;

    // For types that have comparison operators and toString. Bytes are compared in addition to
    // values, as == ignores what unset fields hold.
    template <class T>
    void record(const char* name) {
        for (int round = 0; round < kRounds; ++round) {
            T original;
            Filler<T>::fill(m_random, original);
            T back;
            Bytes bytes = encode(original);
            EXPECT_EQ(decodeInto(back, bytes), 0u) << name;
            EXPECT_TRUE(back == original)
                << name << ": " << original.toString() << " read as " << back.toString();
            EXPECT_FALSE(back < original || back > original) << name;
            EXPECT_EQ(encode(back), bytes) << name;
            T copy(original);
            EXPECT_TRUE(copy == original) << name;
            ++m_checked;
        }
    }

    // For types checked through their bytes alone; T needs no operators here. Hex text keeps a
    // failure readable.
    template <class T>
    void structure(const char* name) {
        for (int round = 0; round < kRounds; ++round) {
            T original;
            Filler<T>::fill(m_random, original);
            T back;
            Bytes bytes = encode(original);
            EXPECT_EQ(decodeInto(back, bytes), 0u) << name;
            EXPECT_EQ(hexText(encode(back)), hexText(bytes)) << name;
            ++m_checked;
        }
    }

    int checked() const { return m_checked; }

private:
    // The fixed seed repeats the same samples in each run, so a failure can be reproduced.
    RandomFiller m_random{20261214};
    int m_checked = 0;
};

// Has to pass each generated type once to record or structure: the test expects 145 types times 40
// rounds, 5800 in checked().
void roundTripEveryType(RoundTrip& check);

}  // namespace test
}  // namespace telsg
