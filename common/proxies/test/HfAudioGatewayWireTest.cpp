// The hands-free gateway stub's bytes on an in-memory transport.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "proxies/HfAudioGatewayProxy.h"
#include "tarn/armi/test/Bytes.h"
#include "tarn/armi/test/MemoryTransport.h"

using armitest::Bytes;
using armitest::hex;
using tarn::armi::ErrorCode;

namespace {

// Runs the stub without a socket: calls leave their bytes in the transport, and reply() plays the
// service. The proxy is declared last because it is built from the transport and the listener and
// must be destroyed before them.
class HfAudioGatewayWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.open()); }

    // Frames the body, buffers it and calls the transport's listener directly, so the completion
    // has run by the time this returns and tests can check results on the next line.
    void reply(const std::string& body) {
        transport.feed(Bytes().raw(body).framed());
        transport.m_listener->onIncomingData(transport, transport.buffered());
    }

    armitest::MemoryTransport transport;
    HfAudioGatewayProxy::ConnectionListener listener{"HfAudioGateway"};
    HfAudioGatewayProxy proxy{transport, listener};
};

TEST_F(HfAudioGatewayWire, DialNumberCallAndReplyAreTheGoldenFrames) {
    HfAudioGatewayInterface::CmeResult result{};
    // Starts as an error, so the check for no error below also proves that the completion ran.
    ErrorCode error = tarn::armi::wireError(1);
    proxy.dialNumber("0123456", [&](const HfAudioGatewayInterface::CmeResult& r, const ErrorCode& ec) {
        result = r;
        error = ec;
    });

    const std::string name = "HfAudioGatewayInterface::dialNumber";
    // The frame length 0x3a is 58: 8 bytes of name length, 35 (0x23) of name, 8 of argument length
    // and 7 of digits.
    EXPECT_EQ(hex(transport.written()), "3a 00 00 00 23 00 00 00 00 00 00 00 " + hex(name) +
                                            " 07 00 00 00 00 00 00 00 " + hex("0123456"));

    // After the name come the error, the status and a one-byte CmeError: 8 + 35 + 4 + 4 + 1 = 52,
    // or 0x34.
    Bytes body = Bytes().str(name).u32(0).u32(0).u8(22);
    EXPECT_EQ(hex(body.framed().str().substr(0, 4)), "34 00 00 00");
    reply(body);
    EXPECT_FALSE(error);
    EXPECT_EQ(result.first, util::Status::success);
    EXPECT_EQ(result.second, hf::CmeError::no);
}

TEST_F(HfAudioGatewayWire, HfIndicatorMapTravelsInKeyOrder) {
    proxy.sendHfIndicators({{2, true}, {1, false}},
                           [](const HfAudioGatewayInterface::CmeResult&, const ErrorCode&) {});
    // A 64-bit entry count, then a two-byte key and a one-byte value per entry. Key 1 goes first
    // although the call lists 2 first.
    Bytes expected =
        Bytes().str("HfAudioGatewayInterface::sendHfIndicators").u64(2).u16(1).u8(0).u16(2).u8(1);
    EXPECT_EQ(hex(transport.written()), hex(expected.framed()));
}

TEST_F(HfAudioGatewayWire, SecondCallOfAPendingMethodIsRefusedAndTheFirstCompletes) {
    int answered = 0;
    auto done = [&](const HfAudioGatewayInterface::CmeResult&, const ErrorCode& ec) {
        EXPECT_FALSE(ec);
        ++answered;
    };
    proxy.answerCall(done);
    proxy.hangUp(done);
    try {
        proxy.answerCall(done);
        FAIL() << "second answerCall was sent";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "armi::Proxy: method call queueing limit exceeded");
    }
    // The replies come in the opposite order to the calls and find their completions by name.
    // Status 1 in the second one is part of the result, so its ec stays clear.
    reply(Bytes().str("HfAudioGatewayInterface::hangUp").u32(0).u32(0).u8(22));
    reply(Bytes().str("HfAudioGatewayInterface::answerCall").u32(0).u32(1).u8(21));
    EXPECT_EQ(answered, 2);
}

TEST_F(HfAudioGatewayWire, IndicatorValuesAreTakenAsReceived) {
    HfAudioGatewayInterface::IndicatorsResult result;
    proxy.getGatewayIndicators(
        [&](const HfAudioGatewayInterface::IndicatorsResult& r, const ErrorCode&) { result = r; });
    // Error and status, a count of 3, then pairs of indicator and value: (0, 1), (1, 9), (5, 3).
    reply(Bytes()
              .str("HfAudioGatewayInterface::getGatewayIndicators")
              .u32(0)
              .u32(0)
              .u64(3)
              .u8(0)
              .u8(1)
              .u8(1)
              .u8(9)
              .u8(5)
              .u8(3));
    ASSERT_EQ(result.second.size(), 3u);
    EXPECT_EQ(result.second[1].getIndicator(), hf::HfGwIndicator::signal);
    EXPECT_EQ(result.second[1].getValue(), 9);
    EXPECT_EQ(result.second[2].getValue(), 3);
}

}  // namespace
