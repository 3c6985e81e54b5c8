// The remote log service: wire form of a log call, field tables, the descriptor call, and log
// lines of one broker arriving at another through remote logging over TCP.
#include <gtest/gtest.h>

#include <mutex>

#include "quorlane/logging/RpcLogService.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcMessageBuffer.h"
#include "rpc/test/BrokerFixture.h"

using namespace quorlane;
using namespace testing_rpc;
using logging::RpcLogLevel;
using logging::RpcLogServiceClient;
using logging::RpcLogServiceProcessor;
namespace params = logging::RpcLogServiceParameters;

namespace {

// Collects what arrives at the log service.
class LogSink : public RpcLogServiceProcessor {
public:
    using RpcLogServiceProcessor::RpcLogServiceProcessor;
    // Calls can arrive while the test polls has(), so each access to the vector in these methods
    // takes m_mutex.
    void logString(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                   const std::string& message, const RpcCallContext&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.push_back(std::to_string(level) + "|" + tag + "|" + message);
        lastTimestamp = timestamp;
    }
    // The bytes are taken over as characters, so {'a', 'b'} under the tag bin is stored as
    // "binary|bin|ab".
    void logBinary(const std::string&, const RpcLogLevel::type&, const std::string& tag,
                   const std::vector<uint8_t>& data, const RpcCallContext&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.push_back("binary|" + tag + "|" + std::string(data.begin(), data.end()));
    }
    // Compares whole lines and ignores their order, so other log lines that arrive in between do
    // no harm.
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::vector<std::string> lines;
    std::string lastTimestamp;

private:
    // Guards lines and lastTimestamp.
    std::mutex m_mutex;
};

// Gives two hex digits for each byte from index from on. The caller must keep from + count within
// the buffer, as nothing is checked here.
std::string hex(const transport::RpcMessageBuffer& buffer, uint32_t from, uint32_t count) {
    std::string out;
    // Two digits and the terminating zero need three characters, so snprintf never cuts the text
    // short.
    char text[4];
    for (uint32_t i = from; i < from + count; ++i) {
        std::snprintf(text, sizeof text, "%02x", buffer.data[i]);
        out += text;
    }
    return out;
}

}  // namespace

TEST(LogServiceParametersTest, FieldOrderAndPresence) {
    protocol::RpcBinaryProtocol protocol;
    params::logString_args args;
    args.timestamp = "t";
    args.level = RpcLogLevel::LOG_INFO;
    args.tag = "g";
    args.message = "m";
    // The flags decide which fields are written. Assigning a member directly does not set its
    // flag, so it has to be done by hand.
    args.__isset.timestamp = args.__isset.level = args.__isset.tag = args.__isset.message = true;
    transport::RpcMessageBuffer buffer;
    // The body starts at byte 16, behind the header room, so its length is position - 16. A string
    // field is a type byte, a two-byte id, a four-byte length and the characters: timestamp "t"
    // gives 0b, 0004, 00000001 and 74.
    args.write(buffer, &protocol);
    // 4 timestamp, 1 level, 2 tag, 3 message, stop.
    EXPECT_EQ(hex(buffer, 16, buffer.position - 16),
              "0b000400000001"
              "74"
              "08000100000004"
              "0b000200000001"
              "67"
              "0b000300000001"
              "6d"
              "00");

    // Read back from fields 1 and 2 only: just those flags; writing again emits just those.
    transport::RpcMessageBuffer partial;
    params::logString_args two;
    two.level = RpcLogLevel::LOG_ERROR;
    two.tag = "x";
    two.__isset.level = two.__isset.tag = true;
    two.write(partial, &protocol);
    // Writing moves position but leaves size alone. The size has to be set from position before
    // position goes back to the start of the body, or the end of the data would be lost.
    partial.size = partial.position;
    partial.position = 16;
    params::logString_args read;
    read.read(partial, &protocol);
    EXPECT_TRUE(read.__isset.level && read.__isset.tag);
    EXPECT_FALSE(read.__isset.message || read.__isset.timestamp);
    EXPECT_EQ(read.level, RpcLogLevel::LOG_ERROR);

    // A field 3 of type string in logBinary_args is skipped: the byte vector stays unset.
    partial.position = 16;
    transport::RpcMessageBuffer withString;
    args.write(withString, &protocol);
    withString.size = withString.position;
    withString.position = 16;
    // Reads the bytes of the other struct. Fields 4, 1 and 2 have the same types in both and are
    // taken over, while field 3 is a string where this struct wants a list of bytes.
    params::logBinary_args binary;
    binary.read(withString, &protocol);
    EXPECT_FALSE(binary.__isset.binaryStream);
    EXPECT_TRUE(binary.__isset.tag);
    EXPECT_EQ(binary.timestamp, "t");
}

TEST(LogServiceTest, CallsEndToEndAndRemoteLogging) {
    // Declared before sender, so sender and its broker are destroyed first.
    BrokerHandle server;
    auto sink = std::make_shared<LogSink>(server.broker, nullptr);
    // The id must match the #5 at the end of the URI, because that part picks the service behind
    // the port.
    sink->registerService(5);
    uint16_t port = server.addTcpServer(false, 0);
    std::string uri = "tcp://127.0.0.1:" + std::to_string(port) + "/#5";

    BrokerHandle sender;
    auto client = RpcLogServiceClient::createClient(sender.broker, uri, nullptr);
    // verifyClient answers false on a transport that is not connected, so the test has to wait
    // before it can expect true.
    client->getTransport()->waitForConnection();
    EXPECT_TRUE(client->verifyClient());
    RpcServiceDescriptor descriptor = client->getServiceDescriptor();
    EXPECT_EQ(descriptor.serviceType, "logging.RpcLogService");
    EXPECT_EQ(descriptor.serviceVersion, "1.0");
    client->logString("12:00:00.000", RpcLogLevel::LOG_WARNING, "tag", "direct");
    client->logBinary("12:00:00.000", RpcLogLevel::LOG_INFO, "bin", {'a', 'b'});
    // Polled, because the log calls may return before the sink has recorded them. Level WARNING
    // shows up as the number 5.
    EXPECT_TRUE(eventually([&] { return sink->has("5|tag|direct") && sink->has("binary|bin|ab"); }));

    // A service id this processor does not serve: the descriptor call is refused with 512.
    auto stranger = RpcLogServiceClient::createClient(
        sender.broker, "tcp://127.0.0.1:" + std::to_string(port) + "/#6", nullptr);
    // Same port as before but service id 6, which nobody registered. verifyClient turns the
    // refusal into false, while getServiceDescriptor lets the exception through with its code.
    EXPECT_FALSE(stranger->verifyClient());
    try {
        stranger->getServiceDescriptor();
        FAIL();
    } catch (const exceptions::RpcException& e) {
        EXPECT_EQ(e.errorCode, exceptions::RpcErrorCode::E_CALLRESULT_UNKOWN_SERVICE);
    }

    // Remote logging: the sender's library log lines reach the sink.
    sender.broker->getLogModule().enableRemoteLogging(sender.broker, uri, true, 500);
    // The settings are read from the transport of the client created earlier, so remote logging to
    // the same endpoint shares that connection and changes its reconnect behaviour.
    EXPECT_EQ(client->getTransport()->getAutoReconnectRetries(), -1);
    EXPECT_EQ(client->getTransport()->getAutoReconnectInterval(), 2000u);
    sender.broker->getLogModule().logString(RpcLogLevel::LOG_INFO, "Test", "over the wire");
    EXPECT_TRUE(eventually([&] { return sink->has("4|Test|over the wire"); }));
    // Removed before the client is disposed, so later library lines are no longer sent to the
    // sink.
    sender.broker->getLogModule().disableRemoteLogging(uri);

    // Disposed: every call refused with 2; not connected: verifyClient is false without sending.
    client->dispose();
    // Checks the exception type only, not the code.
    EXPECT_THROW(client->logString("", RpcLogLevel::LOG_INFO, "t", "m"), exceptions::RpcException);
    // Creating a client for an endpoint that does not answer must not throw. The failure shows
    // only in verifyClient.
    auto nowhere = RpcLogServiceClient::createClient(sender.broker, "tcp://127.0.0.1:1/#5", nullptr);
    EXPECT_FALSE(nowhere->verifyClient());
}
